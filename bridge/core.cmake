# Core of the library: device table, claim table, driver requests; the simulated chip;
# the Win32 layer for Linux; the core's tests and benchmark.

set(KT750A_STANDINS ${PROJECT_SOURCE_DIR}/standins/win32)

if(NOT WIN32)
    # Our own small Win32 layer, linked into each Linux variant of the library.
    add_library(kt750a_win32 STATIC ${KT750A_STANDINS}/win32.cpp)
    set_target_properties(kt750a_win32 PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(kt750a_win32 PUBLIC ${KT750A_STANDINS})
    target_link_libraries(kt750a_win32 PUBLIC pthread rt)
    project_warnings(kt750a_win32)
endif()

# The two variants. On Windows the product is set up in product.cmake.
add_library(KT750A SHARED)
add_library(KT750A_sim SHARED)
foreach(lib KT750A KT750A_sim)
    target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_options(${lib} PRIVATE -fno-exceptions -fno-rtti)
    project_warnings(${lib})
    if(NOT WIN32)
        target_link_libraries(${lib} PUBLIC kt750a_win32)
    endif()
endforeach()
target_compile_definitions(KT750A_sim PUBLIC KT750A_SIMULATED_DRIVER)
if(WIN32)
    # The test build keeps the C runtime but carries it inside, like the test programs.
    # Everything of our own is exported (the tests reach the internals); nothing of the
    # static runtime libraries is.
    target_link_options(KT750A_sim PRIVATE -static -static-libgcc -static-libstdc++
        -Wl,--export-all-symbols -Wl,--exclude-libs,ALL)
    target_link_libraries(KT750A_sim PRIVATE setupapi)
endif()

function(kt750a_library_sources)
    list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
    target_sources(KT750A PRIVATE ${files})
    target_sources(KT750A_sim PRIVATE ${files})
endfunction()

function(kt750a_sim_sources)
    list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
    target_sources(KT750A_sim PRIVATE ${files})
endfunction()

# A GoogleTest program on the test build of the library, discovered test by test. Each test
# process gets a claim table of its own (the name carries its process id) and removes it.
function(kt750a_add_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE KT750A_sim kt750a_test_support GTest::gtest)
    project_warnings(${name})
    if(WIN32)
        target_link_options(${name} PRIVATE -static)
        # The claim table of the Windows build is one shared section for all processes that
        # load the DLL: its tests must not run beside each other.
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES RUN_SERIAL TRUE TIMEOUT 120)
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
            PROPERTIES TIMEOUT 120 ENVIRONMENT "KT750A_SHARE_NAME=/kt750a-test-%p")
    endif()
endfunction()

kt750a_library_sources(device.cpp transport.cpp)
kt750a_sim_sources(sim/sim.cpp sim/sim_chip.cpp)

if(BUILD_TESTING)
    # Test main and helpers shared by the library's test programs.
    add_library(kt750a_test_support STATIC tests/test_main.cpp tests/sim_fixture.cpp)
    target_link_libraries(kt750a_test_support PUBLIC KT750A_sim GTest::gtest)
    project_warnings(kt750a_test_support)

    kt750a_add_test(bridge_core_tests tests/device_test.cpp tests/transport_test.cpp)

    # The second process of the claim-table test.
    add_executable(bridge_claim_peer tests/claim_peer.cpp)
    target_link_libraries(bridge_claim_peer PRIVATE KT750A_sim)
    project_warnings(bridge_claim_peer)
    if(WIN32)
        target_link_options(bridge_claim_peer PRIVATE -static)
    endif()
    kt750a_add_test(bridge_claim_tests tests/claim_test.cpp)
    add_dependencies(bridge_claim_tests bridge_claim_peer)
endif()

if(BUILD_BENCHMARKS AND NOT WIN32)
    find_package(benchmark REQUIRED)
    add_executable(bridge_core_bench bench/request_bench.cpp)
    target_link_libraries(bridge_core_bench PRIVATE KT750A_sim benchmark::benchmark)
    project_warnings(bridge_core_bench)
endif()
