// Test support for the library's tests: a fixture that starts every test with no device,
// every index closed and an empty claim table, and helpers to read the request log.
#ifndef KT750A_TESTS_SIM_FIXTURE_H
#define KT750A_TESTS_SIM_FIXTURE_H

#include "library.h"
#include "sim/KT750A_sim.h"

#include <gtest/gtest.h>

#include <vector>

// Returns every index of the library to its load-time state (closed, no version, no claim)
// and empties the simulator.
void ResetLibraryAndSim();

// Requests logged since the last ksim_log_clear(), oldest first.
std::vector<KSIM_LOG_ENTRY> LoggedRequests();

// The 8-byte setup packet of a logged control request, as an integer list for comparison.
std::vector<int> SetupOf(const KSIM_LOG_ENTRY &e);

// The first n data bytes of a logged request.
std::vector<int> DataOf(const KSIM_LOG_ENTRY &e, unsigned n);

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLibraryAndSim();
    }
    void TearDown() override {
        ResetLibraryAndSim();
    }
};

#endif
