// Serial port opening and configuration on a real pseudo-terminal.
#include "links/serial.h"
#include "main.h"

#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

using rovendale_test::capture_stdout;

namespace {

// Fixture that opens a pseudo-terminal master, unlocks its slave side and opens that slave through
// UART_Open. It then sets the slave to 9600 baud, so a later check can tell whether UART_Set
// changed the speed.
class Pty : public ::testing::Test {
  protected:
    void SetUp() override {
        // O_NOCTTY keeps the master from becoming the test process's controlling terminal. grantpt
        // and unlockpt must both succeed before the slave named by ptsname can be opened.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        // ptsname returns a shared static buffer, so the path is copied into the string before
        // anything else can overwrite it.
        path_ = ptsname(master_);
        fd_ = UART_Open(path_.c_str());
        ASSERT_GE(fd_, 0);
        // Start from a known speed that differs from the one the daemon asks for.
        struct termios t;
        ASSERT_EQ(tcgetattr(fd_, &t), 0);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    }
    void TearDown() override {
        // Resetting debug_enabled here stops a test that failed while logging was on from making
        // later tests print.
        debug_enabled = 0;
        if (fd_ >= 0)
            close(fd_);
        if (master_ >= 0)
            close(master_);
    }
    // Uses EXPECT rather than ASSERT because ASSERT macros can only be used in functions that
    // return void.
    struct termios attrs() {
        struct termios t;
        EXPECT_EQ(tcgetattr(fd_, &t), 0);
        return t;
    }
    int master_ = -1;
    int fd_ = -1;
    std::string path_;
};

TEST_F(Pty, OpenGivesABlockingDescriptor) {
    // The descriptor UART_Open returns must have O_NONBLOCK cleared, so reads on it wait for data.
    EXPECT_EQ(fcntl(fd_, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(Pty, DaemonSettingsGiveRaw8N1At115200) {
    // The arguments are speed 115200, flow 0, 8 data bits, 1 stop bit and parity 'N'.
    ASSERT_EQ(UART_Set(fd_, 115200, 0, 8, 1, 'N'), 0);
    struct termios t = attrs();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INPCK), 0u);
    // With both VMIN and VTIME at 1, a read waits for at least one byte and then stops once the
    // line stays idle for a tenth of a second.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 1);
}

TEST_F(Pty, SpeedNotInTheTableLeavesTheSpeed) {
    // 57600 is not one of the speeds UART_Set maps, yet the call still returns 0 and the 9600 set
    // in SetUp stays in place.
    EXPECT_EQ(UART_Set(fd_, 57600, 0, 8, 1, 'N'), 0);
    struct termios t = attrs();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)); // the rest is still applied
}

TEST_F(Pty, TableSpeedsAreApplied) {
    struct Case {
        int speed;
        speed_t constant;
    } cases[] = {{38400, B38400}, {19200, B19200}, {4800, B4800},
                 {2400, B2400},   {1200, B1200},   {300, B300}};
    // The cases share one descriptor and each expects a different constant, so a speed that was
    // not applied shows up as the previous case's value.
    for (const Case &c : cases) {
        ASSERT_EQ(UART_Set(fd_, c.speed, 0, 8, 1, 'N'), 0) << c.speed;
        struct termios t = attrs();
        EXPECT_EQ(cfgetospeed(&t), c.constant) << c.speed;
    }
}

// The pseudo-terminal driver always reports 8 data bits without parity enable (it forces CS8
// and clears PARENB), so data size and PARENB cannot be seen here; the other flags can.
TEST_F(Pty, FieldSettings) {
    struct Case {
        int flow, databits, stopbits, parity;
        tcflag_t cflag_set, cflag_clear, iflag_set, iflag_clear;
    } cases[] = {
        {1, 7, 1, 'E', CRTSCTS | CS7 | PARENB, PARODD | CSTOPB, INPCK, 0},
        {0, 6, 2, 'o', CS6 | PARENB | PARODD | CSTOPB, CRTSCTS, INPCK, 0},
        {0, 5, 1, 'n', CS5, PARENB | CSTOPB, 0, INPCK},
        // Stop bits are applied after parity: 'S' clears CSTOPB, 2 stop bits set it again.
        {0, 8, 2, 'S', CS8 | CSTOPB, PARENB, 0, 0},
        {0, 8, 1, 's', CS8, PARENB | CSTOPB, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.parity)) + std::to_string(c.databits) +
                     std::to_string(c.stopbits));
        ASSERT_EQ(UART_Set(fd_, 115200, c.flow, c.databits, c.stopbits, c.parity), 0);
        struct termios t = attrs();
        // Masks out CSIZE and PARENB before both comparisons. For example, the first case's set
        // list CRTSCTS|CS7|PARENB is reduced to CRTSCTS.
        const tcflag_t seen = ~(CSIZE | PARENB);
        EXPECT_EQ(t.c_cflag & (c.cflag_set & seen), c.cflag_set & seen);
        EXPECT_EQ(t.c_cflag & (c.cflag_clear & seen), 0u);
        EXPECT_EQ(t.c_iflag & c.iflag_set, c.iflag_set);
        EXPECT_EQ(t.c_iflag & c.iflag_clear, 0u);
    }
}

TEST_F(Pty, UnsupportedFieldsFailAfterTheSpeedWasApplied) {
    struct Case {
        int databits, stopbits, parity;
        const char *message;
    } cases[] = {{9, 1, 'N', "Unsupported data size\n"},
                 {8, 1, 'X', "Unsupported parity\n"},
                 {8, 3, 'N', "Unsupported stop bits\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Each case goes back to 9600 first, so finding B115200 afterwards proves the speed was
        // written before the bad field was rejected.
        struct termios t = attrs();
        cfsetospeed(&t, B9600);
        cfsetispeed(&t, B9600);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
        // Logging is switched on only around the call, so the rejection message goes to stdout,
        // where it is captured.
        debug_enabled = 1;
        int result = 0;
        std::string out = capture_stdout(
            [&] { result = UART_Set(fd_, 115200, 0, c.databits, c.stopbits, c.parity); });
        debug_enabled = 0;
        EXPECT_EQ(result, -1);
        EXPECT_NE(out.find(":UART_Set()]: " + std::string(c.message)), std::string::npos) << out;
        // The assignment inside the call re-reads the settings into t before the output speed is
        // taken from it.
        EXPECT_EQ(cfgetospeed(&(t = attrs())), static_cast<speed_t>(B115200));
    }
}

// The lowest free descriptor number: what the next open would get.
int next_fd() {
    // dup returns the lowest free descriptor; closing it right away leaves that number free again.
    // This relies on descriptor 0 being open.
    int fd = dup(0);
    close(fd);
    return fd;
}

TEST(UartOpen, RegularFileIsRefusedWithoutLeakingADescriptor) {
    char path[] = "/var/tmp/rovendale-uart-XXXXXX";
    // mkstemp replaces the XXXXXX in the path and creates an empty regular file there.
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    close(tmp);
    int before = next_fd();
    debug_enabled = 1;
    int fd = 0;
    std::string out = capture_stdout([&] { fd = UART_Open(path); });
    debug_enabled = 0;
    EXPECT_EQ(fd, -1);
    // An unchanged lowest free descriptor shows that UART_Open closed whatever it had opened
    // before refusing the file.
    EXPECT_EQ(next_fd(), before);
    EXPECT_NE(out.find(":UART_Open()]: standard input is not a terminal device\n"),
              std::string::npos)
        << out;
    unlink(path);
}

TEST(UartOpen, MissingDeviceIsRefusedWithAMessageWithoutLineEnd) {
    debug_enabled = 1;
    int fd = 0;
    std::string out = capture_stdout([&] { fd = UART_Open("/dev/no-such-serial-port"); });
    debug_enabled = 0;
    EXPECT_EQ(fd, -1);
    const std::string tail = ":UART_Open()]: Can't Open Serial Port";
    ASSERT_GE(out.size(), tail.size()) << out;
    // The failure message must end the output exactly, with no newline after it.
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(UartOpen, NothingIsLoggedWithoutDebug) {
    std::string out = capture_stdout([] { EXPECT_EQ(UART_Open("/dev/no-such-serial-port"), -1); });
    // debug_enabled is 0 here, so a failed open prints nothing at all.
    EXPECT_EQ(out, "");
}

} // namespace
