// The one fixture of the library's tests: the library's real code on the simulated chip
// behind the driver seam. Every test starts and ends with the library as loaded (every
// index closed, no claim, no interrupt thread, no notification window) and an empty
// simulator; Open puts a fresh chip at index 0.
#ifndef KT750A_TESTS_SIM_FIXTURE_H
#define KT750A_TESTS_SIM_FIXTURE_H

#include "bus/bus.h"
#include "library.h"
#include "library_reset.h"
#include "request_bytes.h"
#include "sim/KT750A_sim.h"
#include "sim/KT750A_sim_bus.h"

#include <gtest/gtest.h>

// Stops the interrupt threads and removes both families' notification registrations of
// every index.
void StopAllEvents();

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLibraryAndSim();
    }
    void TearDown() override {
        StopAllEvents();
        ResetLibraryAndSim();
    }
    // Opens index 0 on a fresh chip of the version and clears the log.
    void Open(unsigned version) {
        dev = ksim_add_device(nullptr, version);
        ASSERT_GE(dev, 0);
        ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(0));
        ASSERT_EQ(version & 0xFF, dllUSBIO_VerIC[0]);
        ksim_log_clear();
    }
    int dev = -1;
};

#endif
