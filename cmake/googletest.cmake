# GoogleTest for the unit tests: provides GTest::gtest and GTest::gtest_main, and CMake's
# GoogleTest module (gtest_discover_tests).
#
# Where the framework comes from depends on the build:
#  - A native build without sanitizers uses the installed package, found the usual way
#    (find_package(GTest); Debian's libgtest-dev ships its CMake package configuration).
#  - Cross builds (MIPS, Windows) and sanitizer builds compile the framework from its sources
#    (GOOGLETEST_SOURCE_DIR, the googletest package's /usr/src/googletest by default), with the
#    same compiler, flags and runtime as our code. An installed library was built for the build
#    machine, so it cannot link into a cross build (a package found under the host's prefixes
#    would be the wrong architecture, hence no search at all there); and in a sanitizer build it
#    would be the one uninstrumented part of every test program: ThreadSanitizer does not see
#    the framework's own locking and reports its bookkeeping of our threads' failures as races,
#    and AddressSanitizer's checks stop at its boundary. One test program, one runtime.
#  - A native build that does not find the package falls back to the sources as well.

set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built where the installed package cannot serve the build")

set(googletest_from_source OFF)
if(CMAKE_CROSSCOMPILING)
    set(googletest_from_source ON)
    set(googletest_why "cross build")
elseif(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    set(googletest_from_source ON)
    set(googletest_why "sanitizer build")
else()
    find_package(GTest)
    if(NOT GTest_FOUND)
        set(googletest_from_source ON)
        set(googletest_why "no installed package")
    endif()
endif()

if(googletest_from_source)
    if(NOT EXISTS ${GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
        message(FATAL_ERROR "GoogleTest: ${googletest_why} needs the sources, not found in "
                            "GOOGLETEST_SOURCE_DIR=${GOOGLETEST_SOURCE_DIR} (Debian: googletest)")
    endif()
    message(STATUS "GoogleTest: built from ${GOOGLETEST_SOURCE_DIR} (${googletest_why})")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    # SYSTEM: its headers are not held to our warnings.
    add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
    message(STATUS "GoogleTest: the installed package (${GTest_DIR})")
endif()

include(GoogleTest)
