// What every unit test of the daemon shares: frames built independently of the daemon's codec,
// the one fake of the platform command seam, the daemon's peers on real descriptors, and the
// capture of what the daemon prints.
#ifndef ROVENDALE_TESTS_SUPPORT_H
#define ROVENDALE_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace rovendale_test {

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

// ---- Frames ----------------------------------------------------------------------------------
// Built from the frame layout alone (B5, route, length = size - 2, type, payload, checksum, AA;
// the checksum a running sum of running sums over bytes 2 to size - 3), never with the daemon's
// own codec, so that a fault there cannot hide in an expected value.

unsigned char checksum(const Bytes &frame);
void refresh_checksum(Bytes &frame);
Bytes make_frame(unsigned char route, unsigned char type, const Bytes &payload);
// A frame of n bytes whose payload bytes are 0x40 + offset (never a marker byte).
Bytes sized_frame(unsigned char route, unsigned char type, int n);

// Frames of route 'n': a request of the phone (its byte at offset 4, echo, followed by the
// payload), which is also the shape of the replies; the value frame B5 6E 06 type echo value
// sum AA; the command frame B5 6E 05 type 00 sum AA.
Bytes request(int type, int echo, const Bytes &payload);
Bytes request_text(int type, int echo, const std::string &payload);
Bytes value_frame(int type, int echo, int value);
Bytes command_frame(int type);

// Text forms: the uppercase hex digits of some bytes; a frame as the TCP links carry it (the
// digits, CR, LF); the bytes of hex digits of either case; bytes as a string, as the serial
// link carries them.
std::string hex_of(const Bytes &bytes);
std::string text_of(const Bytes &frame);
Bytes hex_bytes(const std::string &hex);
std::string as_string(const Bytes &bytes);

// Reply texts of the phone's local commands.
std::string reply_text(int type, int echo, const Bytes &payload);
std::string value_text(int type, int echo, int value);

// ---- The platform command seam ----------------------------------------------------------------
// In place of the shell: every command line run or read is recorded, in order (with the size
// each read asks for); a read gets the output given for its line, nothing for a line without one,
// and fails (-1) for a line marked unstartable. With through_shell, lines also go to the real
// shell, except runs that begin with one of the held prefixes (the tools a test must not run).
// May be used from several threads.
namespace fake_seam {
void install();
void remove();
void output(const std::string &line, const std::string &text);
void unstartable(const std::string &line);
void through_shell(const Lines &held_prefixes);
Lines lines();
std::vector<int> read_sizes();
void clear_lines();
} // namespace fake_seam

// ---- Peers -----------------------------------------------------------------------------------
// One end of a socket pair stands in for a peer's descriptor in the daemon; the test reads at the
// other end what the daemon wrote. SOCK_SEQPACKET keeps write boundaries: each message read is
// one write of the daemon.
struct Peer {
    int fds[2] = {-1, -1};
    void open();
    int daemon_end() const {
        return fds[0];
    }
    // Every write that has arrived, in order; none is pending afterwards.
    Lines writes();
    // What arrived, all writes in one text: waits up to timeout_ms for the first byte, then
    // reads until the peer has been quiet for quiet_ms.
    std::string drain(int timeout_ms = 0, int quiet_ms = 50);
    void close_both();
};

// The phone (phone_sock, phone_connected 1), the aircraft (air_sock_fd, air_connected 1) and the
// MCU (uart_fd) on peers; close_all leaves every descriptor -1 and both flags 0.
struct Peers {
    Peer phone, air, mcu;
    void open_all();
    void close_all();
};

// The base of the tests that drive the daemon's code with its peers: the peers on socket pairs,
// the platform seam faked, the Wi-Fi flags at their start values (wifi_mode 0, vap_mode_set 0,
// txpower_raised 0), SIGPIPE ignored; the seam and every descriptor put back afterwards.
class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    Peers peers_;
};

// ---- Files and output ------------------------------------------------------------------------
// A directory of the test's own, /tmp/<prefix>XXXXXX, removed with all it holds at the end.
class TempDir {
  public:
    explicit TempDir(const char *prefix);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const {
        return path_;
    }
    // Writes (replaces) the file name in the directory.
    void write(const std::string &name, const std::string &content) const;

  private:
    std::string path_;
};

// Runs fn with the process's standard output captured; returns what was written.
std::string capture_stdout(const std::function<void()> &fn);
// Standard output of a shell command line.
std::string shell_output(const std::string &line);

} // namespace rovendale_test

#endif
