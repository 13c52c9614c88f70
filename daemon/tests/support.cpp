// Shared pieces of the daemon's unit tests.
#include "support.h"

#include "link.h"
#include "main.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

namespace rovendale_test {

// ---- Frames ----------------------------------------------------------------------------------

unsigned char checksum(const Bytes &frame) {
    // Each byte from offset 2 is added to a, and each new a is added to b, both mod 256; only b is
    // returned. Worked example: for B5 6E 05 06 01 sum AA, bytes 05, 06, 01 give a = 5, 11, 12 and
    // b = 5, 16, 28, so the sum is 0x1C, as in the reply table.
    unsigned a = 0, b = 0;
    // The bound i + 2 < size skips the checksum and end byte and never underflows; a frame under
    // five bytes gives 0.
    for (size_t i = 2; i + 2 < frame.size(); ++i) {
        a = (a + frame[i]) & 0xFF;
        b = (b + a) & 0xFF;
    }
    return static_cast<unsigned char>(b);
}

void refresh_checksum(Bytes &frame) {
    // The frame needs at least two bytes. The checksum slot is outside its own sum, so its old
    // value does not matter.
    frame[frame.size() - 2] = checksum(frame);
}

Bytes make_frame(unsigned char route, unsigned char type, const Bytes &payload) {
    // Six bytes surround the payload: B5, route, length, type, checksum, AA. An 8-byte payload
    // makes a 14-byte frame with length byte 12.
    Bytes f(payload.size() + 6, 0);
    f[0] = 0xB5;
    f[1] = route;
    // The cast keeps only the low byte of size - 2, so frames over 257 bytes get a wrapped length.
    f[2] = static_cast<unsigned char>(f.size() - 2);
    f[3] = type;
    for (size_t k = 0; k < payload.size(); ++k)
        f[4 + k] = payload[k];
    f[f.size() - 1] = 0xAA;
    // This must run after the payload is copied, because the checksum covers it.
    refresh_checksum(f);
    return f;
}

Bytes sized_frame(unsigned char route, unsigned char type, int n) {
    Bytes payload;
    // k runs from 4 to n - 3, so the payload has n - 6 bytes and the frame has n. For n = 38 that
    // is 32 bytes. The values 0x40 to 0x7F never equal B5 or AA. When n is under 6, the frame is
    // the 6-byte empty one.
    for (int k = 4; k < n - 2; ++k)
        payload.push_back(static_cast<unsigned char>(0x40 + (k & 0x3F)));
    return make_frame(route, type, payload);
}

Bytes request(int type, int echo, const Bytes &payload) {
    // The echo byte comes first, at frame offset 4, and the payload follows it.
    Bytes p = {static_cast<unsigned char>(echo)};
    p.insert(p.end(), payload.begin(), payload.end());
    return make_frame(0x6E, static_cast<unsigned char>(type), p);
}

Bytes request_text(int type, int echo, const std::string &payload) {
    return request(type, echo, Bytes(payload.begin(), payload.end()));
}

Bytes value_frame(int type, int echo, int value) {
    return request(type, echo, {static_cast<unsigned char>(value)});
}

Bytes command_frame(int type) {
    return request(type, 0x00, {});
}

std::string hex_of(const Bytes &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        // The high nibble is written first, as an uppercase digit.
        s += digits[c >> 4];
        s += digits[c & 0xF];
    }
    return s;
}

std::string text_of(const Bytes &frame) {
    return hex_of(frame) + "\r\n";
}

Bytes hex_bytes(const std::string &hex) {
    Bytes out;
    // A trailing odd character is ignored; std::stoul throws on a pair that is not hex.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string as_string(const Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string reply_text(int type, int echo, const Bytes &payload) {
    return text_of(request(type, echo, payload));
}

std::string value_text(int type, int echo, int value) {
    return text_of(value_frame(type, echo, value));
}

// ---- The platform command seam ----------------------------------------------------------------

namespace fake_seam {
namespace {

struct State {
    std::mutex lock;
    Lines lines;
    std::vector<int> read_sizes;
    std::map<std::string, std::string> outputs;
    std::set<std::string> unstartable;
    bool shell = false;
    Lines held;
};

State &state() {
    static State s;
    return s;
}

// The decision is copied under the lock and the shell runs after it is released, so a slow command
// does not block other threads that record lines.
int run_hook(const char *line) {
    bool to_shell;
    {
        State &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        s.lines.push_back(line);
        to_shell = s.shell;
        for (const std::string &prefix : s.held)
            if (std::string(line).rfind(prefix, 0) == 0)
                to_shell = false;
    }
    if (to_shell) {
        int ignored = system(line);
        (void)ignored;
    }
    // The result is 0 whether or not the line went to the shell.
    return 0;
}

int read_hook(const char *line, char *out, int max) {
    State &s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.lines.push_back(line);
        s.read_sizes.push_back(max);
        // An unstartable line fails before any given output is looked at.
        if (s.unstartable.count(line))
            return -1;
        auto it = s.outputs.find(line);
        if (it != s.outputs.end() || !s.shell) {
            if (it == s.outputs.end())
                return 0;
            // At most max bytes land in out; the count is what the command printed, which the
            // platform seam itself bounds to max.
            memcpy(out, it->second.data(), std::min<size_t>(it->second.size(), max));
            // When the given output is longer than max, the copy is cut to max but the full length
            // is still returned.
            return static_cast<int>(it->second.size());
        }
    }
    // This point is reached only with the shell on and no output given. popen runs outside the
    // lock, and at most max bytes are kept.
    FILE *pipe = popen(line, "r");
    if (pipe == nullptr)
        return -1;
    size_t n = fread(out, 1, static_cast<size_t>(max), pipe);
    pclose(pipe);
    return static_cast<int>(n);
}

} // namespace

void install() {
    State &s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Everything is reset before the hooks go in, so lines, outputs and shell settings from an
        // earlier test cannot leak into this one.
        s.lines.clear();
        s.read_sizes.clear();
        s.outputs.clear();
        s.unstartable.clear();
        s.shell = false;
        s.held.clear();
    }
    platform_set_hooks(run_hook, read_hook);
}

void remove() {
    platform_set_hooks(nullptr, nullptr);
}

void output(const std::string &line, const std::string &text) {
    std::lock_guard<std::mutex> g(state().lock);
    state().outputs[line] = text;
}

void unstartable(const std::string &line) {
    std::lock_guard<std::mutex> g(state().lock);
    state().unstartable.insert(line);
}

void through_shell(const Lines &held_prefixes) {
    std::lock_guard<std::mutex> g(state().lock);
    state().shell = true;
    state().held = held_prefixes;
}

Lines lines() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().lines;
}

std::vector<int> read_sizes() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().read_sizes;
}

void clear_lines() {
    std::lock_guard<std::mutex> g(state().lock);
    state().lines.clear();
    state().read_sizes.clear();
}

} // namespace fake_seam

// ---- Peers -----------------------------------------------------------------------------------

void Peer::open() {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds));
}

namespace {

// One message of the peer's socket pair: a whole write of the daemon, which can be as large as
// its output queue (a write cut short by the buffer would look like a lost frame).
ssize_t recv_write(int fd, std::vector<char> &buf) {
    // MSG_TRUNC makes recv report the true message length even when it exceeds the buffer. That is
    // how an oversized write is detected and then clamped to the buffer size below.
    buf.resize(LINK_QUEUE_SIZE);
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n > static_cast<ssize_t>(buf.size()))
        ADD_FAILURE() << "a write of " << n << " bytes, more than the output queue holds";
    return n < static_cast<ssize_t>(buf.size()) ? n : static_cast<ssize_t>(buf.size());
}

} // namespace

Lines Peer::writes() {
    Lines got;
    std::vector<char> buf;
    for (;;) {
        ssize_t n = recv_write(fds[1], buf);
        // With MSG_DONTWAIT, an empty queue returns -1 and ends the loop. A zero-length message
        // also ends it.
        if (n <= 0)
            break;
        got.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return got;
}

std::string Peer::drain(int timeout_ms, int quiet_ms) {
    std::string got;
    for (;;) {
        pollfd p{fds[1], POLLIN, 0};
        // The first wait uses timeout_ms and later ones use quiet_ms. With the defaults (0, 50),
        // nothing pending means no wait at all.
        if (poll(&p, 1, got.empty() ? timeout_ms : quiet_ms) <= 0)
            break;
        std::vector<char> buf;
        ssize_t n = recv_write(fds[1], buf);
        if (n <= 0)
            break;
        got.append(buf.data(), static_cast<size_t>(n));
    }
    return got;
}

void Peer::close_both() {
    for (int &fd : fds) {
        if (fd >= 0)
            close(fd);
        // Setting -1 after each close makes a second close_both harmless.
        fd = -1;
    }
}

void Peers::open_all() {
    phone.open();
    air.open();
    mcu.open();
    // The daemon's globals hold fds[0] of each pair, and the tests read fds[1].
    phone_sock = phone.daemon_end();
    air_sock_fd = air.daemon_end();
    uart_fd = mcu.daemon_end();
    phone_connected = 1;
    air_connected = 1;
}

void Peers::close_all() {
    phone_connected = 0;
    air_connected = 0;
    phone_sock = -1;
    air_sock_fd = -1;
    uart_fd = -1;
    phone.close_both();
    air.close_both();
    mcu.close_both();
}

void DaemonTest::SetUp() {
    // Ignoring SIGPIPE makes a write to a closed peer fail with an error instead of ending the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    peers_.open_all();
    fake_seam::install();
    wifi_mode = 0;
    vap_mode_set = 0;
    txpower_raised = 0;
}

void DaemonTest::TearDown() {
    // The hooks are removed before the descriptors close, the reverse of SetUp.
    fake_seam::remove();
    peers_.close_all();
}

// ---- Files and output ------------------------------------------------------------------------

namespace {

std::string read_all(FILE *f) {
    std::string out;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        out.append(chunk, n);
    return out;
}

} // namespace

TempDir::TempDir(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty, so the destructor
    // removes nothing.
    if (mkdtemp(&tmpl[0]) == nullptr)
        ADD_FAILURE() << "cannot create " << tmpl;
    else
        path_ = tmpl;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        // The path goes to the shell in single quotes. Failures of rm are ignored.
        int ignored = system(("rm -rf '" + path_ + "'").c_str());
        (void)ignored;
    }
}

void TempDir::write(const std::string &name, const std::string &content) const {
    // Mode "w" truncates an existing file.
    FILE *f = fopen((path_ + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

std::string capture_stdout(const std::function<void()> &fn) {
    // This first flush keeps output buffered before the call out of the capture. The flush after
    // fn moves fn's buffered output into tmp before stdout is restored.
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
    // The file position is at the end after writing, so it must be rewound before reading.
    rewind(tmp);
    std::string out = read_all(tmp);
    fclose(tmp);
    return out;
}

std::string shell_output(const std::string &line) {
    FILE *p = popen(line.c_str(), "r");
    // A failed popen gives an empty string, the same as a command that prints nothing. The exit
    // status is not checked.
    if (p == nullptr)
        return "";
    std::string out = read_all(p);
    pclose(p);
    return out;
}

} // namespace rovendale_test
