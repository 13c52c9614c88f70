# The product library. On Linux KT750A is complete in core.cmake. On Windows it becomes the
# DLL that ships: no C runtime (it imports only KERNEL32, USER32 and SETUPAPI), the 64
# exports by ordinal from the architecture's definition file, and on 32-bit an import
# library for __stdcall callers built from the decorated definition file.
if(NOT WIN32)
    return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(kt750a_def ${CMAKE_CURRENT_SOURCE_DIR}/KT750A_x86.def)
    set(kt750a_entry _DLLMain@12)
else()
    set(kt750a_def ${CMAKE_CURRENT_SOURCE_DIR}/KT750A_x64.def)
    set(kt750a_entry DLLMain)
endif()

set_target_properties(KT750A KT750A_sim PROPERTIES PREFIX "")
target_sources(KT750A PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/runtime.cpp ${kt750a_def})
target_compile_options(KT750A PRIVATE -ffreestanding -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-threadsafe-statics)
target_link_options(KT750A PRIVATE -nostdlib -Wl,-e,${kt750a_entry} -Wl,--enable-stdcall-fixup)
target_link_libraries(KT750A PRIVATE kernel32 user32 setupapi)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # ld's import library would name the undecorated exports, which __stdcall callers (who
    # reference name@bytes) cannot resolve: replace it with one built from the decorated file.
    string(REGEX REPLACE "gcc(-posix)?$" "dlltool" kt750a_dlltool "${CMAKE_C_COMPILER}")
    add_custom_command(TARGET KT750A POST_BUILD
        COMMAND ${kt750a_dlltool} -d ${CMAKE_CURRENT_SOURCE_DIR}/KT750A_x86_decorated.def
                -D KT750A.dll -k -l $<TARGET_LINKER_FILE:KT750A>
        COMMENT "Import library of KT750A.dll for __stdcall callers")
endif()

if(BUILD_TESTING)
    string(REGEX REPLACE "gcc(-posix)?$" "objdump" kt750a_objdump "${CMAKE_C_COMPILER}")
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME bridge_dll_exports_and_imports
        COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_dll.py
                ${kt750a_objdump} $<TARGET_FILE:KT750A> ${CMAKE_CURRENT_SOURCE_DIR}/KT750A.h)
    set_tests_properties(bridge_dll_exports_and_imports PROPERTIES TIMEOUT 60)

    add_executable(bridge_dll_load_test tests/dll_load_test.cpp)
    target_link_libraries(bridge_dll_load_test PRIVATE KT750A GTest::gtest_main)
    target_link_options(bridge_dll_load_test PRIVATE -static)
    project_warnings(bridge_dll_load_test)
    gtest_discover_tests(bridge_dll_load_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)
endif()
