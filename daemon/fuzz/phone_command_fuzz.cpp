// Fuzz target: frames from the phone through handle_phone_msg, with the platform command seam
// hooked and the phone, the aircraft and the MCU on socket pairs.
//
// Input: records, each opened by one byte whose low three bits say what it is:
//   0  a local command: a length byte L, then L bytes: type, then payload (route 'n', the
//      frame's length byte, checksum and end byte made right);
//   1  a frame: L, then L bytes: route, type, payload (length byte, checksum made right);
//   2  a frame as sent: L, then L bytes: route, length byte, type, payload (checksum made
//      right: the reassembly hands on only frames that pass it);
//   3  what the next access point SSID query prints: L, then L bytes;
//   4  likewise for the station SSID query;
//   5  links and seam: a byte; bit 0 phone connected, bit 1 aircraft connected, bit 2 serial
//      port open, bit 3 the access point query cannot start, bit 4 the station query cannot;
//   6  the Wi-Fi mode: a byte, 0 or 2 by its bit 0.
// Each frame lies in a heap block of exactly its size, so that a read past it is caught.
//
// Oracles, after every frame: each command line the seam is handed splits, by POSIX shell
// rules, into plain words joined by the operators the commands use, and every word that
// carries a text of the phone (SSID, key, password) holds that text exactly as the phone sent
// it, as one word; an accepted password or SSID was really handed on. Each reply to the phone
// is one well-formed frame answering the request (route 'n', its type and its byte at offset 4,
// length byte, checksum and end byte right), and only local commands are answered. What the
// aircraft receives is the frame's text, what the MCU receives the frame itself (or the
// upgrade's command frame).
#include "fuzz_target.h"
#include "commands/upgrade.h"
#include "frame.h"
#include "commands/wifi_settings.h"
#include "link.h"
#include "main.h"
#include "platform.h"
#include "protocol.h"
#include "reassembly.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// set_wifi_mode pauses one second between its reply and the Wi-Fi restart; here the pause is
// skipped, so that an input runs in microseconds. The order of the two is kept.
extern "C" unsigned int sleep(unsigned int) {
    return 0;
}

namespace {

using Bytes = std::vector<unsigned char>;
using Words = std::vector<std::string>;

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
    fprintf(stderr, "phone command oracle failed: %s\n%s\n", what, detail.c_str());
    fflush(stderr);
    abort();
}

void check(bool ok, const char *what, const std::string &detail = "") {
    if (!ok)
        fail(what, detail);
}

// ---- A POSIX shell word splitter, for the quoting the daemon uses ----------------------------
// Splits a command line into words and operators. Single quotes, double quotes and backslashes
// are taken as the shell takes them. Anything the shell would expand or act on in a way the
// daemon never means (parameter and command substitution, globs, comments, a tilde, a line
// break, a background '&') is refused with the reason, as is an unterminated quote.
struct Token {
    bool op;
    std::string text;
};

bool split_line(const std::string &line, std::vector<Token> &out, std::string &why) {
    out.clear();
    std::string word;
    bool in_word = false;     // a word has begun (also an empty quoted one)
    bool word_quoted = false; // some of it was quoted
    auto end_word = [&] {
        if (in_word)
            out.push_back({false, word});
        word.clear();
        in_word = false;
        word_quoted = false;
    };
    const char *refused = "$`*?[";
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\'') {
            size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) {
                why = "unterminated single quote";
                return false;
            }
            word.append(line, i + 1, close - i - 1);
            in_word = word_quoted = true;
            i = close;
        } else if (c == '"') {
            in_word = word_quoted = true;
            for (i++; i < line.size() && line[i] != '"'; i++) {
                char d = line[i];
                if (d == '$' || d == '`') {
                    why = "expansion inside double quotes";
                    return false;
                }
                if (d == '\\' && i + 1 < line.size() && strchr("$`\"\\\n", line[i + 1]) != nullptr)
                    d = line[++i];
                word += d;
            }
            if (i >= line.size()) {
                why = "unterminated double quote";
                return false;
            }
        } else if (c == '\\') {
            if (i + 1 >= line.size()) {
                why = "backslash at the end";
                return false;
            }
            word += line[++i];
            in_word = word_quoted = true;
        } else if (c == ' ' || c == '\t') {
            end_word();
        } else if (c == '\n') {
            why = "unquoted line break";
            return false;
        } else if (strchr(refused, c) != nullptr) {
            why = std::string("unquoted '") + c + "'";
            return false;
        } else if ((c == '#' || c == '~') && !in_word) {
            why = std::string("unquoted '") + c + "' opening a word";
            return false;
        } else if (c == '&') {
            if (i + 1 < line.size() && line[i + 1] == '&') {
                end_word();
                out.push_back({true, "&&"});
                i++;
            } else {
                why = "background '&'";
                return false;
            }
        } else if (c == '>' || c == '<') {
            std::string op(1, c);
            // Digits right before a redirection name the descriptor it redirects.
            if (in_word && !word_quoted && !word.empty() &&
                word.find_first_not_of("0123456789") == std::string::npos) {
                op = word + op;
                word.clear();
                in_word = false;
            }
            end_word();
            out.push_back({true, op});
        } else if (c == '|' || c == ';' || c == '(' || c == ')') {
            end_word();
            out.push_back({true, std::string(1, c)});
        } else {
            word += c;
            in_word = true;
        }
    }
    end_word();
    return true;
}

// ---- What the phone sent ---------------------------------------------------------------------
// The texts of the request being handled, as the phone sent them (each up to its first zero
// byte, as the daemon holds texts).
struct PhoneTexts {
    int type = -1;
    bool have_password = false, have_ssid_key = false;
    std::string password, ssid, key;
};

PhoneTexts texts;

std::string c_text(const unsigned char *p, size_t n) {
    size_t len = strnlen(reinterpret_cast<const char *>(p), n);
    return std::string(reinterpret_cast<const char *>(p), len);
}

void note_texts(const Bytes &frame) {
    texts = PhoneTexts();
    if (frame.size() < 6 || frame[1] != ROUTE_LOCAL)
        return;
    texts.type = frame[3];
    int length = frame[2];
    if (length < 5 || length > static_cast<int>(frame.size()) - 2)
        return;
    const unsigned char *payload = frame.data() + 5;
    size_t n = static_cast<size_t>(length - 5);
    if (frame[3] == TYPE_SET_AP_KEY) {
        texts.have_password = true;
        texts.password = c_text(payload, n);
    } else if (frame[3] == TYPE_SET_STA_SSID_KEY) {
        texts.have_ssid_key = true;
        texts.ssid = c_text(payload, n);
        if (texts.ssid.size() < n)
            texts.key = c_text(payload + texts.ssid.size() + 1, n - texts.ssid.size() - 1);
    }
}

std::string hex_upper(const std::string &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// ---- The seam --------------------------------------------------------------------------------

Words lines_seen;
std::string ap_output, sta_output;
bool ap_unstartable = false, sta_unstartable = false;
int password_words = 0, ssid_words = 0; // words of this request that carried its texts

const char *const known_commands[] = {"uci", "iwpriv",     "wifi",   "tar",  "md5sum",
                                      "cut", "sysupgrade", "reboot", "grep", "iwconfig"};

void check_value(const std::string &key, const std::string &value, const std::string &line) {
    static const char *const password_keys[] = {"userconfig.userconfig.ap_key", "wireless.ap.key"};
    static const char *const ssid_keys[] = {"userconfig.userconfig.sta_ssid", "wireless.sta.ssid"};
    static const char *const key_keys[] = {"userconfig.userconfig.sta_key",
                                           "userconfig.userconfig.sta_wep_key", "wireless.sta.key"};
    for (const char *k : password_keys) {
        if (key == k) {
            check(texts.have_password && value == texts.password,
                  "password word differs from what the phone sent", line);
            password_words++;
        }
    }
    for (const char *k : ssid_keys) {
        if (key == k) {
            check(texts.have_ssid_key && value == texts.ssid,
                  "SSID word differs from what the phone sent", line);
            ssid_words++;
        }
    }
    for (const char *k : key_keys) {
        if (key != k)
            continue;
        // The shared-key path selects key slot 1 of the station with a number of its own.
        bool slot = key == "wireless.sta.key" && value == "1";
        check(texts.have_ssid_key && (value == texts.key || slot),
              "key word differs from what the phone sent", line);
    }
    if (key == "wireless.sta.key1")
        check(texts.have_ssid_key && value == hex_upper(texts.key),
              "shared key's hexadecimal form differs from the phone's key", line);
}

void check_line(const char *line_text) {
    std::string line(line_text);
    lines_seen.push_back(line);
    std::vector<Token> tokens;
    std::string why;
    check(split_line(line, tokens, why), "command line does not split into plain words",
          why + ": " + line);
    // Simple commands joined by "&&" or '|', each a known tool with its words, a redirection
    // only of standard error to /dev/null.
    size_t k = 0;
    while (k < tokens.size()) {
        Words words;
        for (; k < tokens.size() && !tokens[k].op; k++)
            words.push_back(tokens[k].text);
        check(!words.empty(), "empty command", line);
        bool known = false;
        for (const char *c : known_commands)
            known = known || words[0] == c;
        check(known, "unknown command word", words[0] + " in " + line);
        if (words[0] == "uci" && words.size() >= 2 && words[1] == "set") {
            check(words.size() == 3, "uci set with other than one setting", line);
            size_t eq = words[2].find('=');
            check(eq != std::string::npos, "uci set without a value", line);
            check_value(words[2].substr(0, eq), words[2].substr(eq + 1), line);
        }
        if (k < tokens.size() && tokens[k].op && tokens[k].text == "2>") {
            check(k + 1 < tokens.size() && !tokens[k + 1].op && tokens[k + 1].text == "/dev/null",
                  "redirection other than standard error to /dev/null", line);
            k += 2;
        }
        if (k < tokens.size()) {
            check(tokens[k].text == "&&" || tokens[k].text == "|", "unexpected operator",
                  tokens[k].text + " in " + line);
            k++;
            check(k < tokens.size(), "operator at the end", line);
        }
    }
}

int run_hook(const char *line) {
    check_line(line);
    return 0;
}

int read_hook(const char *line, char *out, int max) {
    check_line(line);
    std::string l(line);
    bool ap = l.find("ap_ssid") != std::string::npos;
    bool sta = l.find("sta_ssid") != std::string::npos;
    if ((ap && ap_unstartable) || (sta && sta_unstartable))
        return -1;
    const std::string &text = ap ? ap_output : sta ? sta_output : std::string();
    int n = static_cast<int>(text.size()) < max ? static_cast<int>(text.size()) : max;
    memcpy(out, text.data(), static_cast<size_t>(n));
    return n;
}

// ---- The peers -------------------------------------------------------------------------------

int phone_peer = -1, air_peer = -1, mcu_peer = -1;
int phone_end = -1, air_end = -1, mcu_end = -1;

void open_pair(int &daemon_end, int &peer) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair");
    daemon_end = fds[0];
    peer = fds[1];
    fcntl(peer, F_SETFL, O_NONBLOCK);
}

std::string drain(int fd) {
    std::string out;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

void set_links(unsigned char bits) {
    phone_connected = bits & 1;
    air_connected = (bits >> 1) & 1;
    uart_fd = (bits & 4) ? mcu_end : -1;
    ap_unstartable = (bits & 8) != 0;
    sta_unstartable = (bits & 16) != 0;
}

unsigned char layout_checksum(const Bytes &f) {
    unsigned a = 0, b = 0;
    for (size_t i = 2; i + 2 < f.size(); i++) {
        a = (a + f[i]) & 0xFF;
        b = (b + a) & 0xFF;
    }
    return static_cast<unsigned char>(b);
}

std::string text_of(const Bytes &f) {
    return hex_upper(std::string(f.begin(), f.end())) + "\r\n";
}

// The replies to a request: whole frames answering it, at most one.
void check_replies(const std::string &text, const Bytes &request) {
    if (text.empty())
        return;
    check(request[1] == ROUTE_LOCAL, "a frame of another route was answered", text);
    check(phone_connected == 1, "a reply went to a phone that is not connected", text);
    size_t end = text.find("\r\n");
    check(end != std::string::npos && end + 2 == text.size(),
          "reply is not exactly one line ending in CR LF", text);
    check(end % 2 == 0 && end >= 2 * 7, "reply line of a wrong length", text);
    Bytes f;
    for (size_t i = 0; i < end; i += 2) {
        std::string pair = text.substr(i, 2);
        check(pair.find_first_not_of("0123456789ABCDEF") == std::string::npos,
              "reply holds other than uppercase hex digits", text);
        f.push_back(static_cast<unsigned char>(strtoul(pair.c_str(), nullptr, 16)));
    }
    check(f[0] == FRAME_START && f[1] == ROUTE_LOCAL && f.back() == FRAME_END,
          "reply without start byte, route 'n' or end byte", text);
    check(f[2] == f.size() - 2, "reply's length byte is wrong", text);
    check(f[f.size() - 2] == layout_checksum(f), "reply's checksum is wrong", text);
    check(f[3] == request[3] && f[4] == request[ECHO_OFFSET],
          "reply does not echo the request's type and byte at offset 4", text);
}

void check_relays(const std::string &to_air, const std::string &to_mcu, const Bytes &frame) {
    if (!to_air.empty()) {
        check(air_connected == 1, "relayed to an aircraft that is not connected", to_air);
        check(to_air == text_of(frame), "aircraft received other than the frame's text", to_air);
    }
    if (!to_mcu.empty()) {
        Bytes taken = {FRAME_START, ROUTE_LOCAL, 0x05, CMD_UPGRADE_TAKEN, 0x00, 0, FRAME_END};
        taken[5] = layout_checksum(taken);
        std::string raw(frame.begin(), frame.end());
        std::string cmd(taken.begin(), taken.end());
        check(to_mcu == raw || to_mcu == cmd || to_mcu == cmd + raw,
              "MCU received other than the frame", to_mcu);
    }
}

bool upgrade_package_present = false;

void handle(const Bytes &frame) {
    if (frame.size() < 2)
        return;
    if (upgrade_package_present && frame.size() > 3 && frame[3] == TYPE_START_UPGRADE)
        return; // the upgrade would act on this machine's package
    note_texts(frame);
    password_words = ssid_words = 0;
    lines_seen.clear();
    unsigned char *block = static_cast<unsigned char *>(malloc(frame.size()));
    memcpy(block, frame.data(), frame.size());
    handle_phone_msg(block, 0, static_cast<int>(frame.size()) - 1);
    free(block);

    std::string reply = drain(phone_peer);
    check_replies(reply, frame);
    check_relays(drain(air_peer), drain(mcu_peer), frame);
    // An accepted setting reached the configuration with the phone's text.
    if (reply.size() == 18 && frame[3] == TYPE_SET_AP_KEY) {
        bool accepted = reply.substr(10, 2) == "00";
        check(!accepted || password_words == 2, "accepted password not handed on as sent", reply);
    }
    if (reply.size() == 18 && frame[3] == TYPE_SET_STA_SSID_KEY && reply.substr(10, 2) == "00")
        check(ssid_words == 2, "accepted SSID not handed on as sent", reply);
}

Bytes build(int kind, const unsigned char *body, size_t n) {
    Bytes f = {FRAME_START};
    if (kind == 0) {
        if (n < 1)
            return {};
        f.push_back(ROUTE_LOCAL);
        f.push_back(0);
        f.insert(f.end(), body, body + n);
    } else if (kind == 1) {
        if (n < 2)
            return {};
        f.push_back(body[0]);
        f.push_back(0);
        f.insert(f.end(), body + 1, body + n);
    } else {
        f.insert(f.end(), body, body + n);
    }
    f.push_back(0);
    f.push_back(FRAME_END);
    // The reassembly hands on frames of at most FRAME_MAX_SIZE bytes.
    if (f.size() > static_cast<size_t>(FRAME_MAX_SIZE))
        return {};
    if (kind != 2)
        f[2] = static_cast<unsigned char>(f.size() - 2);
    f[f.size() - 2] = layout_checksum(f);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    // get_ssids prints its reply on standard output whatever the debug setting.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        fail("cannot silence standard output");
    debug_enabled = 0;
    upgrade_package_present = access(UPGRADE_PACKAGE_PATH, F_OK) == 0;
    open_pair(phone_end, phone_peer);
    open_pair(air_end, air_peer);
    open_pair(mcu_end, mcu_peer);
    link_set_fd(phone_link, phone_end);
    link_set_fd(air_link, air_end);
    platform_set_hooks(run_hook, read_hook);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    set_links(7);
    ap_output = "ap\n";
    sta_output = "sta\n";
    wifi_mode = 0;
    size_t pos = 0;
    while (pos < size) {
        int kind = data[pos++] & 7;
        if (kind <= 4) {
            if (pos >= size)
                break;
            size_t n = data[pos++];
            if (n > size - pos)
                n = size - pos;
            const unsigned char *body = data + pos;
            pos += n;
            if (kind == 3)
                ap_output.assign(reinterpret_cast<const char *>(body), n);
            else if (kind == 4)
                sta_output.assign(reinterpret_cast<const char *>(body), n);
            else
                handle(build(kind, body, n));
        } else if (kind == 5 || kind == 6) {
            if (pos >= size)
                break;
            unsigned char b = data[pos++];
            if (kind == 5)
                set_links(b);
            else
                wifi_mode = (b & 1) ? 2 : 0;
        }
    }
    return 0;
}
