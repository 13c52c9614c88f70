# Bus operations of the library (I2C and EEPROMs, SPI, parallel port and pins, bulk
# transfers and serial setup), the simulated chip's buses, their tests, the command-line
# tool and the benchmark.
kt750a_library_sources(bus/transfer.cpp bus/i2c.cpp bus/spi.cpp bus/parallel.cpp)
kt750a_sim_sources(sim/sim_bus.cpp sim/sim_i2c.cpp sim/sim_spi.cpp)
kt750a_provides(TRANSFER I2C SPI PARALLEL)

if(BUILD_TESTING)
    kt750a_add_test(bridge_bus_tests tests/bus_transfer_test.cpp tests/bus_i2c_test.cpp
        tests/bus_spi_test.cpp tests/bus_parallel_test.cpp)
endif()
