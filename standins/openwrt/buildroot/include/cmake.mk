# Stand-in for the buildroot's include/cmake.mk, written from its documented use: a package
# that includes it after package.mk is configured with CMake (install prefix /usr, Release,
# libraries and headers looked up only in STAGING_DIR, the target compilers, then the
# package's CMAKE_OPTIONS), built, and installed with DESTDIR=$(PKG_INSTALL_DIR).

CMAKE_SOURCE_DIR ?= $(PKG_BUILD_DIR)
CMAKE_BINARY_DIR ?= $(PKG_BUILD_DIR)/standin-build
CMAKE_OPTIONS ?=

define Build/Configure/Default
	cmake -S $(CMAKE_SOURCE_DIR) -B $(CMAKE_BINARY_DIR) -G Ninja \
		-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DCMAKE_C_COMPILER=$(TARGET_CC) -DCMAKE_CXX_COMPILER=$(TARGET_CXX) \
		-DCMAKE_FIND_ROOT_PATH=$(STAGING_DIR) \
		-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
		$(CMAKE_OPTIONS)
endef

define Build/Compile/Default
	cmake --build $(CMAKE_BINARY_DIR) -j2
endef

define Build/Install/Default
	DESTDIR=$(PKG_INSTALL_DIR) cmake --install $(CMAKE_BINARY_DIR)
endef
