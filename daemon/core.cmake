# Relay core of tessaline_rovendale: frame codec, shared state and log, platform command seam,
# serial link and stream reassembly, plus the program itself.
#
# Targets:
#   rovendale_base       OBJECT library: everything but main() and the peer message handlers.
#                        Its include directory is daemon/ ("main.h", "frame.h", "links/serial.h").
#   tessaline_rovendale  the daemon: main.cpp + rovendale_base + the libraries below when built.
#
# Other fragments (relay.cmake, commands.cmake) are included after this one and define the
# OBJECT libraries rovendale_relay (phone and aircraft links, peer message handlers) and
# rovendale_commands (phone's local commands, Wi-Fi monitor). They do not link themselves into
# the program: a deferred call at the end of this directory (rovendale_link_optional below)
# links whichever of them exists and tells main.cpp which threads it can start. Without
# rovendale_relay the program uses main_no_relay.cpp, whose frame handlers only drop frames.

find_package(Threads REQUIRED)

add_library(rovendale_base OBJECT
    frame.cpp
    main_state.cpp
    platform.cpp
    links/serial.cpp
    reassembly.cpp)
target_include_directories(rovendale_base PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(rovendale_base PUBLIC Threads::Threads)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
    # 64-bit atomics on 32-bit MIPS come from libatomic.
    target_link_libraries(rovendale_base PUBLIC atomic)
endif()
project_warnings(rovendale_base)

add_executable(tessaline_rovendale main.cpp)
target_link_libraries(tessaline_rovendale PRIVATE rovendale_base)
project_warnings(tessaline_rovendale)

function(rovendale_link_optional)
    if(TARGET rovendale_relay)
        target_link_libraries(tessaline_rovendale PRIVATE rovendale_relay)
        target_compile_definitions(tessaline_rovendale PRIVATE ROVENDALE_HAVE_RELAY=1)
    else()
        target_sources(tessaline_rovendale PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/main_no_relay.cpp)
    endif()
    if(TARGET rovendale_commands)
        target_link_libraries(tessaline_rovendale PRIVATE rovendale_commands)
        target_compile_definitions(tessaline_rovendale PRIVATE ROVENDALE_HAVE_COMMANDS=1)
    endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL rovendale_link_optional)

if(BUILD_TESTING)
    # Unit tests of the relay core, linked with frame handlers that record what the
    # reassembly hands on.
    add_executable(rovendale_core_test
        tests/core_test_support.cpp
        tests/core_frame_test.cpp
        tests/core_reassembly_test.cpp
        tests/core_serial_test.cpp
        tests/core_state_test.cpp)
    target_link_libraries(rovendale_core_test PRIVATE rovendale_base GTest::gtest_main)
    project_warnings(rovendale_core_test)
    gtest_discover_tests(rovendale_core_test TEST_PREFIX "core." DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120)

    # The real program as a whole process, through the simulation rig (rig/): private /tmp,
    # platform tool stand-ins, the MCU on a pseudo-terminal. Cross builds run the binary
    # through the same emulator as the unit tests.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    string(REPLACE ";" " " rovendale_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    foreach(group OneShot Running Country)
        add_test(NAME core.process.${group}
                 COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_process_test.py
                         --daemon $<TARGET_FILE:tessaline_rovendale>
                         --emulator "${rovendale_emulator}" ${group})
        set_tests_properties(core.process.${group} PROPERTIES TIMEOUT 300)
    endforeach()
endif()
