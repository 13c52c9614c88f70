// One connection attempt to the aircraft against a loopback listener: socket options, flags and
// what happens to the socket of a failed attempt.
#include "link.h"
#include "links/air.h"
#include "main.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback listener on a port of the system's choosing.
int listen_loopback(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 5) != 0)
        return -1;
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(fd, level, name, &value, &len);
    return value;
}

class AirLink : public ::testing::Test {
  protected:
    void SetUp() override {
        strcpy(airplane_ip, "127.0.0.1");
        air_connected = 0;
        air_sock_fd = -1;
    }
    void TearDown() override {
        air_connected = 0;
        if (air_sock_fd > 0)
            close(air_sock_fd);
        air_sock_fd = -1;
    }
};

TEST_F(AirLink, ConnectsWithLowDelayTosAndPriority5AndGoesNonBlocking) {
    uint16_t port = 0;
    int server = listen_loopback(&port);
    ASSERT_GE(server, 0);
    airplane_serve_port = port;

    EXPECT_EQ(0, connect_to_air());
    EXPECT_EQ(1, air_connected.load());
    int fd = air_sock_fd.load();
    ASSERT_GT(fd, 0);
    EXPECT_EQ(0x10, int_option(fd, IPPROTO_IP, IP_TOS));
    EXPECT_EQ(5, int_option(fd, SOL_SOCKET, SO_PRIORITY));
    EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);

    // What air_write sends arrives at the aircraft.
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(4, air_write("AB\r\n", 4));
    char got[8] = {};
    EXPECT_EQ(4, read(peer, got, sizeof(got)));
    EXPECT_STREQ("AB\r\n", got);
    close(peer);
    close(server);
}

TEST_F(AirLink, FailedAttemptKeepsItsSocketUntilTheNextAttemptClosesIt) {
    uint16_t port = 0;
    int server = listen_loopback(&port);
    ASSERT_GE(server, 0);
    close(server); // nothing listens there any more: the connect is refused
    airplane_serve_port = port;

    EXPECT_EQ(-1, connect_to_air());
    EXPECT_EQ(0, air_connected.load());
    int first = air_sock_fd.load();
    ASSERT_GT(first, 0);
    EXPECT_NE(-1, fcntl(first, F_GETFD)); // still open
    EXPECT_EQ(0, air_write("AB\r\n", 4)); // nothing is written while disconnected

    EXPECT_EQ(-1, connect_to_air());
    int second = air_sock_fd.load();
    ASSERT_GT(second, 0);
    // The first socket was closed before the second was made: a new socket takes the lowest
    // free descriptor number, which is the one just closed.
    EXPECT_EQ(first, second);
}

} // namespace
