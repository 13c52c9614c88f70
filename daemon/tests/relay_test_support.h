// Test support for the relay handlers: frames built independently of the product code, peers
// on real socket pairs, and a recorder of the platform command lines the handlers run.
#ifndef ROVENDALE_TESTS_RELAY_TEST_SUPPORT_H
#define ROVENDALE_TESTS_RELAY_TEST_SUPPORT_H

#include "main.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace relay_test {

using Bytes = std::vector<unsigned char>;

// Running sum of running sums over bytes 2 .. n-3.
inline unsigned char checksum(const Bytes &f) {
    unsigned a = 0, b = 0;
    for (size_t i = 2; i + 2 < f.size(); ++i) {
        a = (a + f[i]) & 0xFF;
        b = (b + a) & 0xFF;
    }
    return static_cast<unsigned char>(b);
}

// A well-formed frame: B5 route len type payload... sum AA.
inline Bytes make_frame(unsigned char route, unsigned char type, const Bytes &payload) {
    Bytes f(payload.size() + 6, 0);
    f[0] = 0xB5;
    f[1] = route;
    f[2] = static_cast<unsigned char>(f.size() - 2);
    f[3] = type;
    for (size_t k = 0; k < payload.size(); ++k)
        f[4 + k] = payload[k];
    f[f.size() - 2] = checksum(f);
    f[f.size() - 1] = 0xAA;
    return f;
}

// A frame of total size n whose payload bytes are 0x40 + offset (never a marker byte).
inline Bytes sized_frame(unsigned char route, unsigned char type, int n) {
    Bytes payload;
    for (int k = 4; k < n - 2; ++k)
        payload.push_back(static_cast<unsigned char>(0x40 + (k & 0x3F)));
    return make_frame(route, type, payload);
}

inline void refresh_checksum(Bytes &f) {
    f[f.size() - 2] = checksum(f);
}

// Uppercase hex digits plus CR LF.
inline std::string text_of(const Bytes &f) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : f) {
        s += digits[c >> 4];
        s += digits[c & 0xF];
    }
    return s + "\r\n";
}

inline std::string as_string(const Bytes &f) {
    return std::string(f.begin(), f.end());
}

// One end of a peer the handlers write to; the test reads what arrived at the other end.
// SOCK_SEQPACKET keeps write boundaries, so each message read is one write of the handler.
struct Peer {
    int fds[2] = {-1, -1};
    void open() {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds));
    }
    int daemon_end() const {
        return fds[0];
    }
    // Every write that has arrived, in order (none pending afterwards).
    std::vector<std::string> writes() {
        std::vector<std::string> got;
        char buf[8192];
        for (;;) {
            ssize_t n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        return got;
    }
    void close_both() {
        for (int &fd : fds) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
};

// Command lines run through the platform seam, in order.
inline std::vector<std::string> &commands_run() {
    static std::vector<std::string> lines;
    return lines;
}
inline int record_run(const char *line) {
    commands_run().emplace_back(line);
    return 0;
}

// Phone, aircraft and controller on socket pairs, every flag and handler state at its start
// value, and platform commands recorded instead of run.
class RelayFixture : public ::testing::Test {
  protected:
    Peer phone, air, mcu;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        phone.open();
        air.open();
        mcu.open();
        phone_sock = phone.daemon_end();
        air_sock_fd = air.daemon_end();
        uart_fd = mcu.daemon_end();
        phone_connected = 1;
        air_connected = 1;
        txpower_raised = 0;
        c6_sent_to_air = 0;
        wifi_restart_time = 0;
        wifi_mode = 0;
        vap_mode_set = 0;
        country_code = 1;
        last_phone_seq = 0;
        memset(phone_c7_bytes, 0, sizeof(phone_c7_bytes));
        srv_sock_buf_index = phone_last_finished = phone_begin_found = phone_begin_index = 0;
        air_sock_buf_index = air_last_finished = air_begin_found = air_begin_index = 0;
        commands_run().clear();
        platform_set_hooks(record_run, nullptr);
    }
    void TearDown() override {
        platform_set_hooks(nullptr, nullptr);
        phone_connected = 0;
        air_connected = 0;
        phone_sock = -1;
        air_sock_fd = -1;
        uart_fd = -1;
        phone.close_both();
        air.close_both();
        mcu.close_both();
    }
};

} // namespace relay_test

#endif
