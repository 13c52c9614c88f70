# Bus operations of the library (I2C and EEPROMs, SPI, parallel port and pins, bulk
# transfers and serial setup), the simulated chip's buses, their tests, the command-line
# tool and the benchmark.
kt750a_library_sources(bus/transfer.cpp bus/i2c.cpp bus/spi.cpp bus/parallel.cpp)
kt750a_sim_sources(sim/sim_bus.cpp sim/sim_i2c.cpp sim/sim_spi.cpp)

if(BUILD_TESTING)
    kt750a_add_test(bridge_bus_tests tests/bus_transfer_test.cpp tests/bus_i2c_test.cpp
        tests/bus_spi_test.cpp tests/bus_parallel_test.cpp)
endif()

# The command-line tool: over the product library on Windows, over the test library (and so
# the simulated chip) elsewhere.
add_executable(kt750a-tool tool/kt750a_tool.cpp)
if(WIN32)
    target_link_libraries(kt750a-tool PRIVATE KT750A)
    target_link_options(kt750a-tool PRIVATE -static)
else()
    target_link_libraries(kt750a-tool PRIVATE KT750A_sim)
endif()
project_warnings(kt750a-tool)

if(BUILD_TESTING AND NOT WIN32)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME bridge_tool_test
        COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tests/tool_test.py
                $<TARGET_FILE:kt750a-tool>)
    set_tests_properties(bridge_tool_test PROPERTIES TIMEOUT 120)
endif()

if(BUILD_BENCHMARKS AND NOT WIN32)
    find_package(benchmark REQUIRED)
    add_executable(bridge_bus_bench bench/bus_bench.cpp)
    target_link_libraries(bridge_bus_bench PRIVATE KT750A_sim benchmark::benchmark)
    project_warnings(bridge_bus_bench)
endif()
