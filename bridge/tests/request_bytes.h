// The one helper of the library's tests for request bytes: the requests the simulated chip
// logged, their setup packets and data, and expected streams written as byte lists in
// which -1 marks a byte the library may leave unset.
#ifndef KT750A_TESTS_REQUEST_BYTES_H
#define KT750A_TESTS_REQUEST_BYTES_H

#include "sim/KT750A_sim.h"

#include <gtest/gtest.h>

#include <stddef.h>

#include <vector>

// Expected bytes: -1 marks a byte the library may leave unset.
typedef std::vector<int> Bytes;

// Requests logged since the last ksim_log_clear(), oldest first.
std::vector<KSIM_LOG_ENTRY> LoggedRequests();

// The first n data bytes of a logged request.
Bytes DataOf(const KSIM_LOG_ENTRY &e, unsigned n);

// The 8-byte setup packet of a logged control request.
Bytes SetupOf(const KSIM_LOG_ENTRY &e);

// The data bytes of a logged request compared with the expected ones (unset bytes skipped).
::testing::AssertionResult StreamIs(const KSIM_LOG_ENTRY &e, const Bytes &expected);

// Bytes followed by count unset ones.
Bytes Unset(Bytes bytes, size_t count);

Bytes Join(Bytes a, const Bytes &b);

// The chunk size and the chunk count that follow a stream of streamLength bytes in a
// write-read request.
unsigned ChunkOf(const KSIM_LOG_ENTRY &e, unsigned streamLength);
unsigned ChunksOf(const KSIM_LOG_ENTRY &e, unsigned streamLength);

#endif
