// Shared state helpers: the platform command seam, the country setting, the log prefix, the
// signal handlers' error lines and the SIGPIPE handler on real loopback connections.
#include "main.h"
#include "platform.h"

#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace rovendale_test;

namespace {

// Fixture that installs the fake command seam before each test and removes it afterwards, then
// puts country_code back to 1.
class Seam : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_seam::install();
    }
    void TearDown() override {
        fake_seam::remove();
        country_code = 1;
    }
};

TEST_F(Seam, HooksSeeEveryLineAndSupplyTheOutput) {
    // Runs through the fake seam: it returns 0 and records the line, as the check on the recorded
    // lines below confirms.
    EXPECT_EQ(platform_run("wifi down && wifi up"), 0);
    fake_seam::output("uci get wireless.sta.disabled 2>/dev/null",
                      "0123456789abcdefXYZ"); // more than asked for
    char out[9];
    memset(out, '#', sizeof(out));
    // The fake output is 19 bytes, but only the 8 asked for are copied. out[8] keeps its '#',
    // which shows that no terminator is written past the limit.
    EXPECT_EQ(platform_read("uci get wireless.sta.disabled 2>/dev/null", out, 8), 8);
    EXPECT_EQ(std::string(out, 8), "01234567");
    EXPECT_EQ(out[8], '#');
    EXPECT_EQ(fake_seam::lines(),
              (Lines{"wifi down && wifi up", "uci get wireless.sta.disabled 2>/dev/null"}));
}

TEST_F(Seam, ReadAreaIsZeroFilledBeforeTheOutput) {
    fake_seam::output("x", "ab");
    char out[8];
    memset(out, '#', sizeof(out));
    EXPECT_EQ(platform_read("x", out, 6), 2);
    // The first 6 bytes (the requested size) are zeroed and then "ab" is copied over them, so the
    // call returns 2. Bytes 6 and 7 lie outside the area and keep their '#'.
    EXPECT_EQ(std::string(out, 8), std::string("ab\0\0\0\0##", 8));
    fake_seam::unstartable("x");
    memset(out, '#', sizeof(out));
    // A command that cannot be started returns -1, but the area is still zero-filled.
    EXPECT_EQ(platform_read("x", out, 6), -1);
    EXPECT_EQ(std::string(out, 6), std::string(6, '\0'));
}

TEST_F(Seam, CountryCodeFromTheWifiCountrySetting) {
    struct Case {
        const char *output;
        int result;
        int start, code;
    } cases[] = {
        {"CN\n", 0, 1, 0}, {"US\n", 0, 0, 1}, {"EN\n", 0, 1, 2}, {"DE\n", 0, 0, 1},
        {"", 0, 2, 1},     {"C", 0, 0, 1},    {"cn\n", 0, 0, 1}, {"", -1, 2, 2}, // not started
    };
    // Output "CN\n" gives 0 and "EN\n" gives 2. Any other output that was read, including empty,
    // one byte or lowercase, gives 1. A command that fails to start leaves the starting value, for
    // example 2 stays 2.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + std::to_string(c.result));
        const char *query = "uci get wireless.wifi0.country 2>/dev/null";
        // Installing the seam again each iteration clears the recorded lines and read sizes from
        // the previous case.
        fake_seam::install();
        fake_seam::output(query, c.output);
        if (c.result < 0)
            fake_seam::unstartable(query);
        country_code = c.start;
        read_country_code();
        EXPECT_EQ(country_code, c.code);
        EXPECT_EQ(fake_seam::lines(), Lines{query});
        // read_country_code asks for exactly one read of at most 16 bytes.
        EXPECT_EQ(fake_seam::read_sizes(), std::vector<int>{16});
    }
}

TEST(Platform, ShellReadTakesAtMostMaxBytes) {
    char out[12];
    memset(out, '#', sizeof(out));
    // Runs a real shell. printf writes 12 bytes, platform_read keeps the first 8, and out[8] is
    // left alone.
    EXPECT_EQ(platform_read("printf 'US\\nand more'", out, 8), 8);
    EXPECT_EQ(std::string(out, 8), "US\nand m");
    EXPECT_EQ(out[8], '#');
    memset(out, '#', sizeof(out));
    // true prints nothing, so the result is 0 and the whole 8-byte area is zeroed.
    EXPECT_EQ(platform_read("true", out, 8), 0);
    EXPECT_EQ(std::string(out, 8), std::string(8, '\0'));
}

TEST(Platform, ShellRunWaitsForTheCommand) {
    char path[] = "/var/tmp/rovendale-run-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The sleep means the file would still be empty if platform_run returned before the shell
    // command finished.
    std::string line = std::string("sleep 0.2; echo done > ") + path;
    EXPECT_EQ(platform_run(line.c_str()), 0);
    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char text[16] = {0};
    EXPECT_NE(fgets(text, sizeof(text), f), nullptr);
    fclose(f);
    EXPECT_STREQ(text, "done\n");
    unlink(path);
}

int log_line = 0;
void log_value() {
    // Records the number of the DEBUG_LOG line below, so the test can compare it with the line
    // number printed in the prefix.
    log_line = __LINE__ + 1;
    DEBUG_LOG("value %d\n", 42);
}

TEST(DebugLog, PrefixAndGate) {
    debug_enabled = 1;
    std::string out = capture_stdout(log_value);
    debug_enabled = 0;
    unsigned long ms = 0;
    int line = 0, used = 0;
    char func[64] = {0};
    // Parses the prefix "[ms - tessaline_rovendale:line:func()]: ". %63[^(] stops at the
    // parenthesis, and %n is not counted in the result, so a full match returns 3.
    ASSERT_EQ(sscanf(out.c_str(), "[%lu - tessaline_rovendale:%d:%63[^(]()]: %n", &ms, &line, func,
                     &used),
              3)
        << out;
    EXPECT_EQ(line, log_line);
    EXPECT_STREQ(func, "log_value");
    EXPECT_EQ(out.substr(static_cast<size_t>(used)), "value 42\n");
    // Unsigned 32-bit subtraction keeps the difference small even if the millisecond counter
    // wrapped between the log call and this check.
    EXPECT_LT(static_cast<uint32_t>(now_ms()) - static_cast<uint32_t>(ms), 10000u);
    // With logging off, the same call produces no output.
    EXPECT_EQ(capture_stdout(log_value), "");
}

TEST(DebugLog, BytesLine) {
    debug_enabled = 1;
    const char text[] = "B5\r\n";
    std::string out = capture_stdout([&] { DEBUG_LOG_BYTES("write to phone...: ", text, 4); });
    debug_enabled = 0;
    // Each byte is printed as two lowercase hex digits followed by a space: 'B' is 42, '5' is 35,
    // and then 0d 0a, and the line ends with a newline.
    EXPECT_NE(out.find("()]: write to phone...: 42 35 0d 0a \n"), std::string::npos) << out;
}

TEST(Clock, MillisecondsOfTheWallClockIn32Bits) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The millisecond count is computed in 64 bits and then cut to 32, which is the wrap now_ms is
    // expected to share.
    uint32_t expected = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                              static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    uint32_t got = static_cast<uint32_t>(now_ms());
    EXPECT_LT(got - expected, 1000u); // same clock, wrapped the same way
}

// A loopback TCP connection: client side kept by the test, server side closable.
struct Connection {
    int listener = -1, client = -1, server = -1;
    // Binds to loopback with a zeroed port, so the kernel picks one, and getsockname reads it back
    // before the connect. The socket calls' results are not checked here; tests check server
    // instead.
    Connection() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(listener, 1);
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        server = accept(listener, nullptr, nullptr);
    }
    ~Connection() {
        for (int fd : {listener, client, server})
            if (fd >= 0)
                close(fd);
    }
    void close_server() {
        close(server);
        // Setting server to -1 stops the destructor from closing the same number a second time.
        server = -1;
    }
};

class PipeHandler : public ::testing::Test {
  protected:
    // Resets the global sockets and flags so each test starts with nothing connected.
    void TearDown() override {
        phone_sock = -1;
        air_sock_fd = -1;
        phone_connected = 0;
        air_connected = 0;
    }
};

TEST_F(PipeHandler, ClearsTheFlagOfAConnectionThatIsNoLongerEstablished) {
    Connection phone, air;
    ASSERT_GE(phone.server, 0);
    ASSERT_GE(air.server, 0);
    phone_sock = phone.client;
    air_sock_fd = air.client;
    phone_connected = 1;
    air_connected = 1;

#if !defined(__mips__)
    // Under user-mode qemu the TCP state query reads back zeros, so an established
    // connection is only recognised on the native build.
    ASSERT_EQ(sock_established(phone.client), 1);
    // While both connections are established, the handler leaves both flags set and prints
    // nothing.
    std::string out = capture_stdout([] { pipe_handler(SIGPIPE); });
    EXPECT_EQ(phone_connected, 1);
    EXPECT_EQ(air_connected, 1);
    EXPECT_EQ(out, "");
#endif

    // The phone goes away: its side of the connection leaves the ESTABLISHED state.
    phone.close_server();
    // Polls every 10 ms, up to 500 times (5 seconds), for the client socket to see the peer close.
    for (int i = 0; i < 500 && sock_established(phone.client) == 1; i++)
        usleep(10000);
    ASSERT_EQ(sock_established(phone.client), 0);
    std::string out2 = capture_stdout([] { pipe_handler(SIGPIPE); });
    EXPECT_EQ(phone_connected, 0);
#if !defined(__mips__)
    EXPECT_EQ(air_connected, 1);
    EXPECT_EQ(out2, "");

    air.close_server();
    for (int i = 0; i < 500 && sock_established(air.client) == 1; i++)
        usleep(10000);
    std::string out3 = capture_stdout([] { pipe_handler(SIGPIPE); });
    // Losing the air connection prints a line, while losing the phone connection printed nothing.
    EXPECT_EQ(out3, "air sock disconnected\n");
#endif
    EXPECT_EQ(air_connected, 0);
}

// The signal handlers' error line is the very line perror writes, for every errno value a call
// can leave (and a few outside that range), with a prefix and without one.
TEST(SignalSafePerror, WritesWhatPerrorWrites) {
    // Called first, before signal_safe_perror is used below.
    signal_texts_init();
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    // Flushing stderr before the redirect sends earlier buffered output to the real stderr and not
    // into the file.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    // Points descriptor 2 at the temporary file, so perror and signal_safe_perror both write their
    // lines there, one after the other.
    ASSERT_GE(dup2(fileno(file), STDERR_FILENO), 0);
    // Four values outside 0 to 4095 come first, then every value from 0 to 4095.
    std::vector<int> values = {-1, 4096, 4097, 100000};
    for (int err = 0; err <= 4095; err++)
        values.push_back(err);
    for (int err : values) {
        // When err % 7 is 3, the prefix is empty, which also tests the form of the line written
        // without "prefix: ".
        const char *prefix = err % 7 == 3 ? "" : "air sock or phone sock";
        errno = err;
        perror(prefix);
        // Flushing here puts perror's line into the file before signal_safe_perror writes its
        // copy.
        fflush(stderr);
        signal_safe_perror(prefix, err);
    }
    dup2(saved, STDERR_FILENO);
    close(saved);

    rewind(file);
    std::vector<std::string> lines;
    char line[512];
    while (fgets(line, sizeof(line), file) != nullptr)
        lines.push_back(line);
    fclose(file);
    // Each value must produce exactly two lines: perror's, followed by signal_safe_perror's.
    ASSERT_EQ(lines.size(), 2 * values.size());
    for (size_t k = 0; k < values.size(); k++)
        ASSERT_EQ(lines[2 * k + 1], lines[2 * k]) << "errno " << values[k];
    // The copies hold the texts themselves, not numbers.
    const std::string &eacces = lines[2 * (4 + EACCES) + 1];
    EXPECT_NE(eacces.find(strerror(EACCES)), std::string::npos) << eacces;
    EXPECT_EQ(eacces.find("Unknown"), std::string::npos) << eacces;
}

TEST(SockEstablished, NoDescriptorIsNotEstablished) {
    // -1 is no descriptor, and 0 is standard input rather than a socket, so both count as not
    // established.
    EXPECT_EQ(sock_established(-1), 0);
    EXPECT_EQ(sock_established(0), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(sock_established(fds[0]), 0); // not a socket: the query fails
    close(fds[0]);
    close(fds[1]);
}

} // namespace
