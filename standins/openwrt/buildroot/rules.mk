# Stand-in for the buildroot's rules.mk, written from the documented package Makefile
# interface: the directories and install commands a package Makefile uses. A package build on
# this machine sets TOPDIR to this directory and STANDIN_WORK_DIR to a scratch directory, and
# may set TARGET_CC and TARGET_CXX (the "target" compilers; the host's by default).

INCLUDE_DIR := $(TOPDIR)/include
BUILD_DIR := $(STANDIN_WORK_DIR)/build_dir
STAGING_DIR := $(STANDIN_WORK_DIR)/staging_dir

TARGET_CC ?= cc
TARGET_CXX ?= c++

INSTALL_DIR := install -d -m0755
INSTALL_BIN := install -m0755
INSTALL_DATA := install -m0644
INSTALL_CONF := install -m0600
CP := cp -fpR
