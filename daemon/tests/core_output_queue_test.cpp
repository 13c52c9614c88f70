// The output queue of a TCP link: a peer that reads far slower than thousands of frames are
// sent to it, then reads everything. Writers must never wait, and what the peer finally reads must
// be whole frames only, in the order sent, the newest ones kept and every other one counted as
// dropped. Driven through the real write path and the link thread's wait step, on a socket pair
// with small buffers so that writes are cut short inside frames and the queue's ring wraps.
#include "link.h"
#include "main.h"

#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using namespace rovendale_test;

namespace {

class OutputQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
        int small = 4096;
        setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        set_nonblocking(fds_[0], 1);
        link_set_fd(phone_link, fds_[0]);
        link_set_connected(phone_link);
    }
    void TearDown() override {
        phone_connected = 0;
        link_close(phone_link);
        close(fds_[1]);
    }
    // Reads what has arrived at the peer.
    void drain(std::string &got) {
        char buf[65536];
        ssize_t n;
        while ((n = recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    int fds_[2] = {-1, -1};
};

TEST_F(OutputQueue, StalledPeerGetsWholeFramesOnlyOldestDroppedAndCounted) {
    // Frames of varying length with random payloads, so that no write boundary lines up.
    std::mt19937 rnd(11);
    std::vector<std::string> sent;
    for (int k = 0; k < 4000; k++) {
        Bytes payload(static_cast<size_t>(5 + k % 30));
        payload[0] = static_cast<unsigned char>(k >> 8);
        payload[1] = static_cast<unsigned char>(k);
        for (size_t j = 2; j < payload.size(); j++)
            payload[j] = static_cast<unsigned char>(rnd());
        sent.push_back(text_of(make_frame(0x61, 0x10, payload)));
    }
    unsigned dropped_before = phone_out_queue.dropped;

    debug_enabled = 1;
    auto start = std::chrono::steady_clock::now();
    std::string got;
    std::string log = capture_stdout([&] {
        for (size_t k = 0; k < sent.size(); k++) {
            const std::string &text = sent[k];
            ASSERT_EQ(static_cast<int>(text.size()),
                      phone_write(text.data(), static_cast<int>(text.size())));
            // A slow reader: now and then a little room, so that later writes are cut short
            // inside a frame while the queue is full.
            if (k % 97 == 96) {
                char some[1000];
                ssize_t n = recv(fds_[1], some, sizeof(some), MSG_DONTWAIT);
                if (n > 0)
                    got.append(some, static_cast<size_t>(n));
            }
        }
    });
    debug_enabled = 0;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
        << "writers must not wait for the peer";
    unsigned dropped = phone_out_queue.dropped - dropped_before;
    EXPECT_GT(dropped, 0u);
    EXPECT_NE(log.find(":phone_handler()]: phone output queue full, "), std::string::npos) << log;

    // The peer reads again; the link's thread writes the rest as the socket takes it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (phone_out_queue.used > 0 && std::chrono::steady_clock::now() < deadline) {
        drain(got);
        link_wait(phone_link, fds_[0]);
    }
    drain(got);
    ASSERT_EQ(phone_out_queue.used, 0);

    // Whole frames, in order, each at most once; together with the dropped ones, all of them.
    size_t next = 0, lines = 0, pos = 0;
    while (pos < got.size()) {
        size_t end = got.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "a frame cut short at the end";
        std::string line = got.substr(pos, end + 2 - pos);
        while (next < sent.size() && sent[next] != line)
            next++;
        ASSERT_LT(next, sent.size()) << "not a whole frame, or out of order: " << line;
        next++;
        lines++;
        pos = end + 2;
    }
    EXPECT_EQ(lines + dropped, sent.size());
    EXPECT_EQ(got.substr(got.size() - sent.back().size()), sent.back()) << "the newest is kept";
    EXPECT_EQ(got.substr(0, sent[0].size()), sent[0]) << "the first went out before the stall";
}

// The queue holds nothing for a connection that ended: the next one starts clean.
TEST_F(OutputQueue, NewConnectionGetsNothingMeantForTheEarlierOne) {
    std::string text = text_of(make_frame(0x61, 0x10, Bytes(32, 0x41)));
    for (int k = 0; k < 2000; k++)
        phone_write(text.data(), static_cast<int>(text.size()));
    ASSERT_GT(phone_out_queue.used, 0);
    int other[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, other));
    link_set_fd(phone_link, other[0]);
    EXPECT_EQ(phone_out_queue.used, 0);
    std::string fresh = text_of(make_frame(0x61, 0x11, Bytes(4, 0x42)));
    phone_write(fresh.data(), static_cast<int>(fresh.size()));
    char buf[256] = {};
    EXPECT_EQ(static_cast<ssize_t>(fresh.size()), recv(other[1], buf, sizeof(buf), MSG_DONTWAIT));
    EXPECT_EQ(fresh, std::string(buf, fresh.size()));
    close(other[1]);
    link_close(phone_link);
    link_set_fd(phone_link, fds_[0]);
    fds_[0] = -1;
}

} // namespace
