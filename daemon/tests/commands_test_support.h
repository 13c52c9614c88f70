// Shared pieces of the command and monitor tests: the platform seam recorder, the phone and
// serial peers on real descriptors, and request frames.
#ifndef ROVENDALE_TESTS_COMMANDS_TEST_SUPPORT_H
#define ROVENDALE_TESTS_COMMANDS_TEST_SUPPORT_H

#include "frame.h"
#include "main.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace cmdtest {

// Every command line the code runs or reads, in order; outputs of read lines come from the
// test (an unknown line prints nothing; one mapped to nullptr output cannot be started).
struct Seam {
    std::mutex lock;
    std::vector<std::string> lines;
    std::map<std::string, std::string> outputs;
    std::map<std::string, bool> unstartable;
};
inline Seam &seam() {
    static Seam s;
    return s;
}
inline int record_run(const char *line) {
    std::lock_guard<std::mutex> g(seam().lock);
    seam().lines.push_back(line);
    return 0;
}
inline int record_read(const char *line, char *out, int max) {
    std::lock_guard<std::mutex> g(seam().lock);
    seam().lines.push_back(line);
    if (seam().unstartable.count(line))
        return -1;
    auto it = seam().outputs.find(line);
    if (it == seam().outputs.end())
        return 0;
    int n = static_cast<int>(it->second.size()) < max ? static_cast<int>(it->second.size()) : max;
    memcpy(out, it->second.data(), static_cast<size_t>(n));
    return n;
}
inline void seam_install() {
    std::lock_guard<std::mutex> g(seam().lock);
    seam().lines.clear();
    seam().outputs.clear();
    seam().unstartable.clear();
    platform_set_hooks(record_run, record_read);
}
inline void seam_output(const std::string &line, const std::string &out) {
    std::lock_guard<std::mutex> g(seam().lock);
    seam().outputs[line] = out;
}
inline std::vector<std::string> seam_lines() {
    std::lock_guard<std::mutex> g(seam().lock);
    return seam().lines;
}

// Reads what arrived on fd within timeout_ms after the first byte, until the peer is quiet
// for quiet_ms.
inline std::string drain(int fd, int timeout_ms = 0, int quiet_ms = 50) {
    std::string got;
    int wait = timeout_ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, got.empty() ? wait : quiet_ms) <= 0)
            break;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The phone on one end of a connected socket pair, the daemon's phone_sock on the other; the
// controller's serial line as a pipe whose write end is uart_fd.
struct Peers {
    int phone = -1;
    int mcu = -1;
    void open_all() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        phone = sv[1];
        phone_sock = sv[0];
        phone_connected = 1;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        mcu = p[0];
        uart_fd = p[1];
    }
    void close_all() {
        phone_connected = 0;
        int s = phone_sock.exchange(-1);
        if (s >= 0)
            close(s);
        int u = uart_fd.exchange(-1);
        if (u >= 0)
            close(u);
        if (phone >= 0)
            close(phone);
        if (mcu >= 0)
            close(mcu);
        phone = mcu = -1;
    }
};

// A request frame from the phone: B5 6E L type echo payload checksum AA with L = size - 2.
inline std::vector<unsigned char> request(int type, int echo,
                                          const std::vector<unsigned char> &payload) {
    std::vector<unsigned char> f(payload.size() + 7, 0);
    f[0] = 0xB5;
    f[1] = 0x6E;
    f[2] = static_cast<unsigned char>(f.size() - 2);
    f[3] = static_cast<unsigned char>(type);
    f[4] = static_cast<unsigned char>(echo);
    for (size_t i = 0; i < payload.size(); ++i)
        f[5 + i] = payload[i];
    f[f.size() - 2] = frame_checksum(f.data(), static_cast<int>(f.size()));
    f[f.size() - 1] = 0xAA;
    return f;
}
inline std::vector<unsigned char> request_text(int type, int echo, const std::string &payload) {
    return request(type, echo, std::vector<unsigned char>(payload.begin(), payload.end()));
}

// Text form of the reply a command sends: B5 6E n+5 type echo payload checksum AA, CR LF.
inline std::string reply_text(int type, int echo, const std::vector<unsigned char> &payload) {
    std::vector<unsigned char> f = request(type, echo, payload);
    char text[FRAME_TEXT_BUF_SIZE];
    int n = frame_to_hex(f.data(), text, static_cast<int>(f.size()));
    return std::string(text, static_cast<size_t>(n));
}
inline std::string value_text(int type, int echo, int value) {
    return reply_text(type, echo, {static_cast<unsigned char>(value)});
}

} // namespace cmdtest

#endif
