// Frame handlers that record what the reassembly hands on.
#include "recording_handlers.h"

#include "reassembly.h"

#include <mutex>

namespace {

// The lock covers every access to frames, and handled_frames copies under it.
std::mutex frames_lock;
std::vector<HandledFrame> frames;

int record(char link, const unsigned char *buf, int first, int last) {
    std::lock_guard<std::mutex> guard(frames_lock);
    // Stores buf[first..last] inclusive along with first; returns 0 whatever the input.
    frames.push_back({link, first, std::vector<unsigned char>(buf + first, buf + last + 1)});
    return 0;
}

} // namespace

// Each handler differs only in the link letter it records, matching HandledFrame's 'p', 'a' and
// 'u'.
int handle_phone_msg(unsigned char *buf, int first, int last) {
    return record('p', buf, first, last);
}

int handle_air_msg(unsigned char *buf, int first, int last) {
    return record('a', buf, first, last);
}

int handle_uart_msg(unsigned char *buf, int first, int last) {
    return record('u', buf, first, last);
}

std::vector<HandledFrame> handled_frames() {
    std::lock_guard<std::mutex> guard(frames_lock);
    return frames;
}

void clear_handled_frames() {
    std::lock_guard<std::mutex> guard(frames_lock);
    frames.clear();
}
