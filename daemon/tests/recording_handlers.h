// Frame handlers for the relay core's own tests: linked in place of the daemon's handlers
// (handlers/), they record every frame the reassembly hands on.
#ifndef ROVENDALE_TESTS_RECORDING_HANDLERS_H
#define ROVENDALE_TESTS_RECORDING_HANDLERS_H

#include <vector>

// A frame as one of the recording handlers received it.
struct HandledFrame {
    char link; // 'p' phone, 'a' aircraft, 'u' serial
    int first;
    std::vector<unsigned char> bytes; // buf[first..last]
};

// Frames received by the recording handlers since the last clear (thread-safe).
std::vector<HandledFrame> handled_frames();
void clear_handled_frames();

#endif
