# Relay of tessaline_rovendale: the phone and aircraft links and the handlers of the frames
# from the phone, the controller and the aircraft.
#
# rovendale_relay is an OBJECT library; core.cmake links it into the program. Tests link it
# with rovendale_base and drive the handlers and links through real descriptors.

add_library(rovendale_relay OBJECT
    links/phone.cpp
    links/air.cpp
    handlers/phone.cpp
    handlers/controller.cpp
    handlers/aircraft.cpp)
target_link_libraries(rovendale_relay PUBLIC rovendale_base)
project_warnings(rovendale_relay)

if(BUILD_TESTING)
    # Handlers driven with frames, the peers on socket pairs.
    add_executable(relay_handlers_test
        tests/relay_controller_test.cpp
        tests/relay_aircraft_test.cpp
        tests/relay_phone_test.cpp
        tests/relay_air_link_test.cpp)
    target_link_libraries(relay_handlers_test PRIVATE rovendale_relay rovendale_base GTest::gtest_main)
    project_warnings(relay_handlers_test)
    gtest_discover_tests(relay_handlers_test TEST_PREFIX relay_handlers. DISCOVERY_TIMEOUT 60)
endif()

if(BUILD_TESTING)
    # The real program in the simulation rig (rig/rovendale_rig.py): phone and aircraft on
    # loopback, the MCU on a pseudo-terminal, a private /tmp. One ctest per case.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " relay_emulator)
    set(relay_rig_env
        "ROVENDALE_DAEMON=$<TARGET_FILE:tessaline_rovendale>"
        "ROVENDALE_EMULATOR=${relay_emulator}")
    function(relay_python_tests script timeout)
        foreach(case IN LISTS ARGN)
            add_test(NAME relay_e2e.${case}
                     COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/${script} -v
                             ${case})
            set_tests_properties(relay_e2e.${case} PROPERTIES
                                 ENVIRONMENT "${relay_rig_env}" TIMEOUT ${timeout})
        endforeach()
    endfunction()
    relay_python_tests(relay_e2e_test.py 120
        Directions.test_phone_queries_versions
        Directions.test_frames_in_every_direction
        Directions.test_controller_c7_carries_the_phone_fields
        Directions.test_frame_split_over_two_segments
        Links.test_phone_reconnects
        Links.test_second_phone_waits_until_first_leaves
        Links.test_aircraft_server_closes_and_daemon_reconnects
        NoPhone.test_frames_for_the_phone_are_dropped_without_one)
endif()

if(BUILD_TESTING)
    # Random bytes and malformed frames on all three links for a bounded time (12 s), then the
    # daemon must still answer and relay.
    relay_python_tests(relay_robustness_test.py 180
        Robustness.test_storm_on_all_links_then_daemon_still_relays)
endif()

if(BUILD_BENCHMARKS AND NOT CMAKE_CROSSCOMPILING)
    # Relay benchmark (never run by ctest): cmake --build <dir> --target relay_bench
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_custom_target(relay_bench
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/rig/bench_relay.py
                --daemon $<TARGET_FILE:tessaline_rovendale>
        DEPENDS tessaline_rovendale
        USES_TERMINAL
        COMMENT "Relay benchmark: daemon against a plain byte relay")
endif()
