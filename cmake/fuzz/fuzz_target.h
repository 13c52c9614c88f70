// The entry points of a fuzz target, as libFuzzer and the plain replay driver call them.
#ifndef FUZZ_TARGET_H
#define FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>

// Runs one input; returns 0. A failed oracle aborts with a message naming it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Called once before the first input (optional in a target).
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

#endif
