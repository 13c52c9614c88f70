#include "request_bytes.h"

namespace {

unsigned U32At(const KSIM_LOG_ENTRY &e, unsigned offset) {
    const unsigned char *p = e.data + offset;
    return (unsigned)p[0] | (unsigned)p[1] << 8 | (unsigned)p[2] << 16 | (unsigned)p[3] << 24;
}

} // namespace

std::vector<KSIM_LOG_ENTRY> LoggedRequests() {
    std::vector<KSIM_LOG_ENTRY> out;
    unsigned n = ksim_log_count();
    for (unsigned i = 0; i < n; i++) {
        KSIM_LOG_ENTRY e;
        if (ksim_log_entry(i, &e) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

Bytes DataOf(const KSIM_LOG_ENTRY &e, unsigned n) {
    Bytes out;
    for (unsigned i = 0; i < n && i < e.data_size; i++) {
        out.push_back(e.data[i]);
    }
    return out;
}

Bytes SetupOf(const KSIM_LOG_ENTRY &e) {
    return DataOf(e, 8);
}

::testing::AssertionResult StreamIs(const KSIM_LOG_ENTRY &e, const Bytes &expected) {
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

Bytes Unset(Bytes bytes, size_t count) {
    bytes.insert(bytes.end(), count, -1);
    return bytes;
}

Bytes Join(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

unsigned ChunkOf(const KSIM_LOG_ENTRY &e, unsigned streamLength) {
    return U32At(e, streamLength);
}

unsigned ChunksOf(const KSIM_LOG_ENTRY &e, unsigned streamLength) {
    return U32At(e, streamLength + 4);
}
