# Interrupt thread and device-change notification: the library's calls, the simulated
# chip's interrupt pipe and device-change broadcasts, what the Win32 layer for Linux needs
# for them (threads, events, overlapped completion, windows and messages), the tests and
# the benchmark of interrupt delivery.

kt750a_library_sources(notify.cpp)
kt750a_sim_sources(sim/sim_events.cpp)

if(NOT WIN32)
    target_sources(kt750a_win32 PRIVATE ${KT750A_STANDINS}/threads.cpp ${KT750A_STANDINS}/user.cpp)
endif()

if(BUILD_TESTING)
    kt750a_add_test(bridge_notify_tests tests/notify_interrupt_test.cpp
        tests/notify_device_test.cpp tests/notify_fixture.cpp)
endif()

if(BUILD_BENCHMARKS AND NOT WIN32)
    find_package(benchmark REQUIRED)
    add_executable(bridge_notify_bench bench/notify_bench.cpp)
    target_link_libraries(bridge_notify_bench PRIVATE KT750A_sim benchmark::benchmark)
    project_warnings(bridge_notify_bench)
endif()

if(BUILD_TESTING AND WIN32)
    # The product DLL as an application meets it, with a second process that sends
    # device-change broadcasts to the windows it finds by class name.
    add_executable(bridge_notify_sender tests/notify_sender.cpp)
    target_link_options(bridge_notify_sender PRIVATE -static)
    project_warnings(bridge_notify_sender)
    add_executable(bridge_notify_dll_test tests/notify_dll_test.cpp)
    target_link_libraries(bridge_notify_dll_test PRIVATE KT750A GTest::gtest_main)
    target_link_options(bridge_notify_dll_test PRIVATE -static)
    project_warnings(bridge_notify_dll_test)
    add_dependencies(bridge_notify_dll_test bridge_notify_sender)
    gtest_discover_tests(bridge_notify_dll_test DISCOVERY_TIMEOUT 120
        PROPERTIES RUN_SERIAL TRUE TIMEOUT 120)
endif()
