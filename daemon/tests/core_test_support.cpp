// Frame handlers that record what the reassembly hands on, and small test helpers.
#include "core_test_support.h"

#include "reassembly.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

// frames_lock guards frames for every access. Handlers may run on more than one thread, and
// handled_frames returns a copy taken under the lock, so a caller never sees the vector while a
// push is in progress.
static std::mutex frames_lock;
static std::vector<HandledFrame> frames;

// record keeps buf[first..last] inclusive, which is why the end pointer is buf + last + 1; with
// first == last one byte is kept. It also stores first so tests can check the offset handed on. It
// always returns 0.
static int record(char link, const unsigned char *buf, int first, int last) {
    std::lock_guard<std::mutex> guard(frames_lock);
    frames.push_back({link, first, std::vector<unsigned char>(buf + first, buf + last + 1)});
    return 0;
}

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

// stdout is flushed before the redirect so output buffered earlier stays out of the capture. It is
// flushed again after fn so fn's buffered output reaches the temporary file before the saved
// descriptor is put back.
std::string capture_stdout(const std::function<void()> &fn) {
    fflush(stdout);
    FILE *tmp = tmpfile();
    if (tmp == nullptr)
        abort();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    rewind(tmp);
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), tmp)) > 0)
        out.append(chunk, n);
    fclose(tmp);
    return out;
}

std::vector<unsigned char> hex_bytes(const std::string &text) {
    std::vector<unsigned char> out;
    // Pairs are read from the start, and an odd trailing character is dropped by the i + 1 < size
    // bound. For example, "B56E" gives {0xB5, 0x6E}, and std::stoul throws on a pair that does not
    // begin with a hex digit.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}
