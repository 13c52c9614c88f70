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
        tests/relay_phone_test.cpp)
    target_link_libraries(relay_handlers_test PRIVATE rovendale_relay rovendale_base GTest::gtest_main)
    project_warnings(relay_handlers_test)
    gtest_discover_tests(relay_handlers_test TEST_PREFIX relay_handlers. DISCOVERY_TIMEOUT 60)
endif()
