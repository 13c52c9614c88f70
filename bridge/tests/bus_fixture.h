// Test support for the bus tests: a fixture with one open simulated chip of a given
// version and helpers that compare logged stream bytes.
#ifndef KT750A_TESTS_BUS_FIXTURE_H
#define KT750A_TESTS_BUS_FIXTURE_H

#include "bus/bus.h"
#include "sim/KT750A_sim_bus.h"
#include "sim_fixture.h"

#include <vector>

// Expected stream bytes: -1 marks a byte the library may leave unset.
typedef std::vector<int> Bytes;

class BusTest : public SimTest {
  protected:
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

// The data bytes of a logged request compared with the expected ones (unset bytes skipped).
inline ::testing::AssertionResult StreamIs(const KSIM_LOG_ENTRY &e, const Bytes &expected) {
    if (e.data_size < expected.size()) {
        return ::testing::AssertionFailure()
               << "request carries " << e.data_size << " bytes, expected " << expected.size();
    }
    for (size_t i = 0; i < expected.size(); i++) {
        if (expected[i] >= 0 && e.data[i] != expected[i]) {
            return ::testing::AssertionFailure()
                   << "byte " << i << " is " << (int)e.data[i] << ", expected " << expected[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Bytes followed by count unset ones.
inline Bytes Unset(Bytes bytes, size_t count) {
    bytes.insert(bytes.end(), count, -1);
    return bytes;
}

inline Bytes Join(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The write-read request of a stream of n bytes: the stream, then chunk size and count.
inline unsigned ChunkOf(const KSIM_LOG_ENTRY &e, unsigned streamLength) {
    return dllGetU32(e.data + streamLength);
}
inline unsigned ChunksOf(const KSIM_LOG_ENTRY &e, unsigned streamLength) {
    return dllGetU32(e.data + streamLength + 4);
}

#endif
