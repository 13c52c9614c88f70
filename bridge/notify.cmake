# Interrupt thread and device-change notification: the library's calls, the simulated
# chip's interrupt pipe and device-change broadcasts, what the Win32 layer for Linux needs
# for them (threads, events, overlapped completion, windows and messages), the tests and
# the benchmark of interrupt delivery.

kt750a_library_sources(notify.cpp)
kt750a_sim_sources(sim/sim_events.cpp)
kt750a_provides(NOTIFY)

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
