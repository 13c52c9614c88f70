# The phone's local commands (Wi-Fi settings, firmware upgrade) and the Wi-Fi status monitor.
#
# rovendale_commands is an OBJECT library; core.cmake links it into the program. The phone
# dispatch (rovendale_relay) calls these commands and they answer through its reply helpers,
# so every target that links the one also needs the other (see the end of this file).
#
# Wireless information: the monitor asks the station interface's BSSID through the platform's
# wireless information library. -DROVENDALE_IWINFO=system links the platform's libiwinfo (the
# board's SDK provides iwinfo.h and libiwinfo); the default, standin, links our own small
# library in standins/iwinfo, which reads the BSSID from $IWINFO_STANDIN_DIR/<ifname>.bssid
# when that variable is set and asks the kernel's wireless extensions otherwise.

set(ROVENDALE_IWINFO "standin" CACHE STRING
    "Wireless information library: standin (our own, for hosts and tests) or system (libiwinfo)")
set_property(CACHE ROVENDALE_IWINFO PROPERTY STRINGS standin system)

if(ROVENDALE_IWINFO STREQUAL "system")
    find_path(IWINFO_INCLUDE_DIR iwinfo.h REQUIRED)
    find_library(IWINFO_LIBRARY iwinfo REQUIRED)
    add_library(rovendale_iwinfo INTERFACE)
    target_include_directories(rovendale_iwinfo INTERFACE ${IWINFO_INCLUDE_DIR})
    target_link_libraries(rovendale_iwinfo INTERFACE ${IWINFO_LIBRARY})
elseif(ROVENDALE_IWINFO STREQUAL "standin")
    add_library(rovendale_iwinfo STATIC ${PROJECT_SOURCE_DIR}/standins/iwinfo/iwinfo_standin.c)
    target_include_directories(rovendale_iwinfo PUBLIC ${PROJECT_SOURCE_DIR}/standins/iwinfo/include)
    project_warnings(rovendale_iwinfo)
else()
    message(FATAL_ERROR "ROVENDALE_IWINFO must be standin or system, not '${ROVENDALE_IWINFO}'")
endif()

add_library(rovendale_commands OBJECT
    commands/wifi_settings.cpp
    commands/upgrade.cpp
    monitor.cpp)
target_link_libraries(rovendale_commands PUBLIC rovendale_base rovendale_iwinfo)
project_warnings(rovendale_commands)

# Whatever links the phone dispatch links the commands it calls, and the other way round.
function(rovendale_commands_pair_with_relay)
    get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
        get_target_property(type ${t} TYPE)
        if(NOT type STREQUAL "EXECUTABLE")
            continue()
        endif()
        get_target_property(libs ${t} LINK_LIBRARIES)
        if(NOT libs)
            continue()
        endif()
        if("rovendale_relay" IN_LIST libs AND NOT "rovendale_commands" IN_LIST libs)
            target_link_libraries(${t} PRIVATE rovendale_commands)
        elseif("rovendale_commands" IN_LIST libs AND NOT "rovendale_relay" IN_LIST libs)
            target_link_libraries(${t} PRIVATE rovendale_relay)
        endif()
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL rovendale_commands_pair_with_relay)

if(BUILD_TESTING)
    function(rovendale_commands_test name)
        add_executable(${name} tests/${name}.cpp)
        target_link_libraries(${name} PRIVATE rovendale_base rovendale_relay rovendale_commands
                              GTest::gtest_main)
        project_warnings(${name})
    endfunction()

    rovendale_commands_test(commands_wifi_settings_test)
    gtest_discover_tests(commands_wifi_settings_test DISCOVERY_TIMEOUT 60)

    # The phone's texts through the real shell into the configuration tool stand-in.
    rovendale_commands_test(commands_shell_quoting_test)
    target_compile_definitions(commands_shell_quoting_test PRIVATE
                               STANDINS_DIR="${PROJECT_SOURCE_DIR}/standins")
    gtest_discover_tests(commands_shell_quoting_test DISCOVERY_TIMEOUT 60)

    rovendale_commands_test(monitor_status_test)
    gtest_discover_tests(monitor_status_test DISCOVERY_TIMEOUT 60)

    # The upgrade works on fixed paths in /tmp: its tests run in a private, empty /tmp of their
    # own (a mount namespace; needs root), each test in its own process.
    rovendale_commands_test(commands_upgrade_test)
    set_property(TARGET commands_upgrade_test PROPERTY CROSSCOMPILING_EMULATOR
                 ${CMAKE_CURRENT_SOURCE_DIR}/tests/commands_private_tmp.sh
                 ${CMAKE_CROSSCOMPILING_EMULATOR})
    gtest_discover_tests(commands_upgrade_test DISCOVERY_TIMEOUT 60)

    # The whole daemon in the simulation rig: the commands from the simulated phone, the monitor
    # with the simulated station, upgrades with the tool stand-ins. One ctest per case.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " commands_emulator)
    foreach(case IN ITEMS
            Settings.test_settings_are_stored_and_answered
            Settings.test_wifi_mode_switches
            Monitor.test_led_frames_and_vap_mode
            Upgrade.test_with_phone
            Upgrade.test_refused_then_completed_without_phone)
        add_test(NAME commands_e2e.${case}
                 COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/commands_rig_test.py
                         -v ${case})
        set_tests_properties(commands_e2e.${case} PROPERTIES TIMEOUT 180 ENVIRONMENT
            "ROVENDALE_DAEMON=$<TARGET_FILE:tessaline_rovendale>;ROVENDALE_EMULATOR=${commands_emulator}")
    endforeach()

    if(ROVENDALE_IWINFO STREQUAL "standin")
        add_executable(monitor_iwinfo_test tests/monitor_iwinfo_test.cpp)
        target_link_libraries(monitor_iwinfo_test PRIVATE rovendale_iwinfo GTest::gtest_main)
        project_warnings(monitor_iwinfo_test)
        gtest_discover_tests(monitor_iwinfo_test DISCOVERY_TIMEOUT 60)
    endif()
endif()
