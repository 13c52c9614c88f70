// Helpers shared by the relay core's unit tests.
#ifndef ROVENDALE_CORE_TEST_SUPPORT_H
#define ROVENDALE_CORE_TEST_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

// A frame as one of the test frame handlers received it.
struct HandledFrame {
    char link; // 'p' phone, 'a' aircraft, 'u' serial
    int first;
    std::vector<unsigned char> bytes; // buf[first..last]
};

// Frames received by the test handlers since the last clear (thread-safe).
std::vector<HandledFrame> handled_frames();
void clear_handled_frames();

// Runs fn with the process's standard output captured; returns what was written.
std::string capture_stdout(const std::function<void()> &fn);

// Bytes of a hex text ("B56E05E000CFAA", either case).
std::vector<unsigned char> hex_bytes(const std::string &text);

#endif
