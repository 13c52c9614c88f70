// Wi-Fi settings commands: reply bytes on a real phone socket and the exact command lines, in
// order, through the platform seam.
#include "commands/wifi_settings.h"
#include "main.h"
#include "reassembly.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace rovendale_test;

namespace {

// Fixture for commands called directly with a whole request frame, the way a frame handler
// receives one, with the phone socket read back afterwards.
class WifiSettings : public DaemonTest {
  protected:
    // Hands the frame over as buf[0..size-1] and returns what the phone received from the first
    // byte until the socket stays quiet, which is an empty string when no reply was sent.
    template <typename F> std::string call(F command, const std::vector<unsigned char> &req) {
        command(req.data(), 0, static_cast<int>(req.size()) - 1);
        return peers_.phone.drain();
    }
};

// ---- set_txpower --------------------------------------------------------------------------

struct TxpowerCase {
    // Byte sent as the single payload of a 0x21 request.
    int power;
    // Value expected as the reply's one payload byte: 0 when accepted, 1 when refused.
    int value;
    // Exact command lines expected in order; empty means nothing may run.
    Lines lines;
};

// Both ends of 16..27 are accepted and write the user copy first, then the wireless copy together
// with the commit. Values just outside the range and 255 are refused with no line run.
TEST_F(WifiSettings, TxpowerRangeIsSixteenToTwentySeven) {
    const TxpowerCase cases[] = {
        {16,
         0,
         {"uci set userconfig.userconfig.txpower=16",
          "uci set wireless.wifi0.txpower=16 && uci commit"}},
        {27,
         0,
         {"uci set userconfig.userconfig.txpower=27",
          "uci set wireless.wifi0.txpower=27 && uci commit"}},
        {15, 1, {}},
        {28, 1, {}},
        {255, 1, {}},
    };
    // The seam journal is cleared before each case, so each comparison covers one request only.
    for (const TxpowerCase &c : cases) {
        fake_seam::install();
        std::string reply =
            call(set_txpower, request(0x21, 0x03, {static_cast<unsigned char>(c.power)}));
        EXPECT_EQ(reply, value_text(0x21, 0x03, c.value)) << c.power;
        EXPECT_EQ(fake_seam::lines(), c.lines) << c.power;
    }
}

// One-byte payload: the frame is 8 bytes, so the length byte is 06, followed by type 21, echo 05,
// value 00, checksum and AA.
TEST_F(WifiSettings, TxpowerWorkedReply) {
    EXPECT_EQ(call(set_txpower, request(0x21, 0x05, {20})), "B56E0621050085AA\r\n");
}

// ---- requests too short for their payload ---------------------------------------------------

// A length byte below 5 (or one naming bytes the frame does not hold) is refused with value 1
// and nothing runs; the frame is handed over exactly sized, so a sanitizer sees any read past.
TEST_F(WifiSettings, ShortRequestsAreRefused) {
    // The four setters share one signature, so a single loop can drive all of them.
    struct Command {
        const char *name;
        int (*fn)(const unsigned char *, int, int);
        int type;
    };
    // Each entry pairs a setter with the request type it answers under.
    const Command commands[] = {{"set_txpower", set_txpower, 0x21},
                                {"set_ap_key", set_ap_key, 0xAB},
                                {"set_sta_ssid_key", set_sta_ssid_key, 0xD0},
                                {"set_wifi_mode", set_wifi_mode, 0xD3}};
    // Lengths 0, 3 and 4 are below the header's 5; 200 names far more bytes than the 12-byte frame
    // of "abcde" holds.
    for (const Command &c : commands) {
        for (int length : {0, 3, 4, 200}) {
            fake_seam::install();
            std::vector<unsigned char> req = request_text(c.type, 0x09, "abcde");
            // Only the length byte is overwritten, so the checksum no longer matches; the refusal
            // is judged on the length alone.
            req[2] = static_cast<unsigned char>(length);
            std::vector<unsigned char> exact(req.begin(), req.end());
            std::string reply = call(c.fn, exact);
            EXPECT_EQ(reply, value_text(c.type, 0x09, 1)) << c.name << " length " << length;
            EXPECT_EQ(fake_seam::lines(), Lines{}) << c.name << " length " << length;
        }
    }
    // The refused set_wifi_mode calls must have left the mode reading 0.
    EXPECT_EQ(wifi_mode, 0);
}

// ---- set_ap_key -----------------------------------------------------------------------------

TEST_F(WifiSettings, ApKeyLengths) {
    // Accepted lengths are 5 and 8 to 20, with every byte below 0x80. An empty text, lengths 4, 6,
    // 7 and 21, and a byte of 0x80 are all refused.
    struct Case {
        std::string password;
        int value;
    };
    const Case cases[] = {
        {"abcde", 0},
        {std::string(20, 'p'), 0},
        {"abcdef", 1},
        {"abcdefg", 1},
        {std::string(21, 'p'), 1},
        {"", 1},
        {"abc\x80"
         "efgh",
         1},
        {"abcd", 1},
    };
    // On acceptance both copies are written single-quoted, and the second line carries the commit.
    for (const Case &c : cases) {
        fake_seam::install();
        std::string reply = call(set_ap_key, request_text(0xAB, 0x11, c.password));
        EXPECT_EQ(reply, value_text(0xAB, 0x11, c.value)) << c.password;
        Lines expected;
        // A refused key runs no line at all.
        if (c.value == 0)
            expected = {"uci set userconfig.userconfig.ap_key='" + c.password + "'",
                        "uci set wireless.ap.key='" + c.password + "' && uci commit"};
        EXPECT_EQ(fake_seam::lines(), expected) << c.password;
    }
}

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so the whole text reaches uci
// as one word.
TEST_F(WifiSettings, ApKeyQuotesEmbeddedQuotes) {
    call(set_ap_key, request_text(0xAB, 0x00, "it's'okay"));
    EXPECT_EQ(fake_seam::lines(),
              (Lines{"uci set userconfig.userconfig.ap_key='it'\\''s'\\''okay'",
                     "uci set wireless.ap.key='it'\\''s'\\''okay' && uci commit"}));
}

// ---- set_sta_ssid_key -----------------------------------------------------------------------

std::vector<unsigned char> ssid_key(const std::string &ssid, const std::string &key) {
    // Payload layout: SSID bytes, a zero byte, then key bytes with no terminator of their own.
    std::vector<unsigned char> p(ssid.begin(), ssid.end());
    p.push_back(0);
    p.insert(p.end(), key.begin(), key.end());
    return p;
}

// The two SSID lines run before any key line.
Lines ssid_lines(const std::string &ssid) {
    return {"uci set userconfig.userconfig.sta_ssid='" + ssid + "'",
            "uci set wireless.sta.ssid='" + ssid + "'"};
}
// WEP path: the encryption and the quoted key go to the user copy, and the key goes to the
// wireless copy as hex of its characters with slot 1 selected. The WPA key option is deleted.
Lines wep_lines(const std::string &key, const std::string &hex) {
    return {"uci set userconfig.userconfig.sta_encryption=wep:shared",
            "uci set userconfig.userconfig.sta_wep_key='" + key + "'",
            "uci set wireless.sta.encryption=wep:shared",
            "uci set wireless.sta.key1=" + hex,
            "uci set wireless.sta.key=1",
            "uci delete userconfig.userconfig.sta_key"};
}
// WPA2 path: the quoted key and psk2 go to the user copy, the WEP options are deleted, and the
// wireless copy is set to psk2 with the quoted key.
Lines wpa2_lines(const std::string &key) {
    return {"uci set userconfig.userconfig.sta_key='" + key + "'",
            "uci set userconfig.userconfig.sta_encryption=psk2",
            "uci delete userconfig.userconfig.sta_wep_key",
            "uci delete wireless.sta.key1",
            "uci set wireless.sta.encryption=psk2",
            "uci set wireless.sta.key='" + key + "'"};
}
// Concatenation in order, so expected lists read like the command sequence.
Lines operator+(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Enables the station and commits; it is always the last line of an accepted key.
const Lines COMMIT = {"uci set wireless.sta.disabled=0 && uci commit"};

// WEP is chosen only when the SSID is valid, starts with the aircraft prefix and the key is
// exactly 5 characters. An invalid SSID skips its own lines, but the key is still written and
// committed with answer 1. A 6-character key stops after the SSID lines. A missing zero byte
// leaves no key.
TEST_F(WifiSettings, StaSsidKeyPaths) {
    const std::string air = "tessalineK7_air_01";
    const std::string bad_ssid = "caf\xe9";
    struct Case {
        const char *what;
        std::vector<unsigned char> payload;
        int value;
        Lines lines;
    };
    const Case cases[] = {
        {"aircraft SSID, 5-character key: WEP shared key with the key in hex",
         ssid_key(air, "ab1:Z"), 0, ssid_lines(air) + wep_lines("ab1:Z", "6162313A5A") + COMMIT},
        {"other SSID, 5-character key: WPA2", ssid_key("home", "ab1:Z"), 0,
         ssid_lines("home") + wpa2_lines("ab1:Z") + COMMIT},
        {"aircraft SSID, 8-character key: WPA2", ssid_key(air, "12345678"), 0,
         ssid_lines(air) + wpa2_lines("12345678") + COMMIT},
        {"prefix alone is an aircraft SSID", ssid_key("tessalineK7_air_", "12345"), 0,
         ssid_lines("tessalineK7_air_") + wep_lines("12345", "3132333435") + COMMIT},
        {"invalid SSID: key still written and committed, answer 1", ssid_key(bad_ssid, "12345678"),
         1, wpa2_lines("12345678") + COMMIT},
        {"invalid SSID with 5-character key is no aircraft: WPA2",
         ssid_key("tessalineK7_air_\x80", "12345"), 1, wpa2_lines("12345") + COMMIT},
        {"6-character key: SSID lines only, no commit", ssid_key("home", "123456"), 1,
         ssid_lines("home")},
        {"21-character key refused before anything runs",
         ssid_key("home", std::string(21, 'k')),
         1,
         {}},
        {"no zero byte: no key", {'h', 'o', 'm', 'e'}, 1, ssid_lines("home")},
        {"empty SSID is valid", ssid_key("", "12345678"), 0,
         ssid_lines("") + wpa2_lines("12345678") + COMMIT},
    };
    // The same echo is used in every case, so the value byte and the lines are what tell the cases
    // apart.
    for (const Case &c : cases) {
        fake_seam::install();
        std::string reply = call(set_sta_ssid_key, request(0xD0, 0x21, c.payload));
        EXPECT_EQ(reply, value_text(0xD0, 0x21, c.value)) << c.what;
        EXPECT_EQ(fake_seam::lines(), c.lines) << c.what;
    }
}

// The SSID, its zero byte and the key must fit the 64-byte string area with the terminator
// written after them: 63 payload bytes are taken, 64 and more are refused untouched.
TEST_F(WifiSettings, StaSsidKeyPayloadMustFitTheStringArea) {
    // 54 + 1 zero byte + 8 key bytes = 63, the largest payload taken.
    const std::string ssid54(54, 's');
    std::vector<unsigned char> fits = ssid_key(ssid54, "12345678"); // 63 bytes
    ASSERT_EQ(fits.size(), 63u);
    EXPECT_EQ(call(set_sta_ssid_key, request(0xD0, 0x01, fits)), value_text(0xD0, 0x01, 0));
    EXPECT_EQ(fake_seam::lines(), ssid_lines(ssid54) + wpa2_lines("12345678") + COMMIT);

    // An SSID of 55 already makes 64 bytes; larger ones check that the refusal does not depend on
    // how far past the limit the payload goes.
    for (size_t ssid_len : {55u, 63u, 70u, 100u}) {
        fake_seam::install();
        std::vector<unsigned char> big = ssid_key(std::string(ssid_len, 's'), "12345678");
        EXPECT_EQ(call(set_sta_ssid_key, request(0xD0, 0x01, big)), value_text(0xD0, 0x01, 1))
            << ssid_len;
        EXPECT_EQ(fake_seam::lines(), Lines{}) << ssid_len;
    }
}

// ---- validity rules ---------------------------------------------------------------------------

TEST(WifiValidity, SsidAndKeyRules) {
    // Expected results of is_valid_ssid and is_valid_key for the same text.
    struct Case {
        std::string text;
        int ssid;
        int key;
    };
    // SSID: up to 63 bytes, each below 0x80, empty allowed. Key: 5 or 8 to 20 bytes below 0x80, so
    // 0x7f passes both checks.
    const Case cases[] = {
        {"", 1, 0},
        {"abcd", 1, 0},
        {"abcde", 1, 1},
        {"abcdef", 1, 0},
        {"abcdefg", 1, 0},
        {"abcdefgh", 1, 1},
        {std::string(20, 'x'), 1, 1},
        {std::string(21, 'x'), 1, 0},
        {std::string(63, 'x'), 1, 0},
        {std::string(64, 'x'), 0, 0},
        {"abc\x7f"
         "e",
         1, 1},
        {"abc\x80"
         "e",
         0, 0},
        {"abcd\xff"
         "fgh",
         0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_valid_ssid(c.text.c_str()), c.ssid) << c.text.size();
        EXPECT_EQ(is_valid_key(c.text.c_str()), c.key) << c.text.size();
    }
}

TEST(WifiValidity, ShellQuoteFitsOrRefuses) {
    // The size passed includes the terminator: "'abc'" needs 6 bytes, and 8 are given.
    char out[8];
    EXPECT_EQ(shell_quote("abc", out, sizeof(out)), 5);
    EXPECT_STREQ(out, "'abc'");
    // "'a'\''b'" is 8 characters plus the terminator, so it needs 9 bytes. With 8 the call returns
    // -1 and leaves an empty string.
    EXPECT_EQ(shell_quote("a'b", out, sizeof(out)), -1); // 'a'\''b' needs 9 bytes
    EXPECT_STREQ(out, "");
    char exact[9];
    // With exactly 9 bytes the quoted text fits and its length, 8, is returned.
    EXPECT_EQ(shell_quote("a'b", exact, sizeof(exact)), 8);
    EXPECT_STREQ(exact, "'a'\\''b'");
}

// ---- get_ssids ------------------------------------------------------------------------------

const char AP_QUERY[] = "uci get userconfig.userconfig.ap_ssid 2>/dev/null";
// Each query discards errors, so only standard output reaches the reply.
const char STA_QUERY[] = "uci get userconfig.userconfig.sta_ssid 2>/dev/null";

// The trailing line ends are stripped, and the two names are joined by a zero byte: payload "ap"
// 00 "sta" is 6 bytes, so the length byte is 6 + 7 - 2 = 0x0B.
TEST_F(WifiSettings, GetSsidsWorkedReply) {
    fake_seam::output(AP_QUERY, "ap\n");
    fake_seam::output(STA_QUERY, "sta\n");
    std::string reply = call(get_ssids, request_text(0xD1, 0x04, ""));
    EXPECT_EQ(reply, reply_text(0xD1, 0x04, {0x61, 0x70, 0x00, 0x73, 0x74, 0x61}));
    EXPECT_EQ(reply.substr(0, 6), "B56E0B");
    EXPECT_EQ(fake_seam::lines(), (Lines{AP_QUERY, STA_QUERY}));
}

// An empty station name, after its line end is stripped or from no output, suppresses the reply.
// An access point that prints nothing does too. An access point that prints only a line end still
// yields a reply with an empty first name.
TEST_F(WifiSettings, GetSsidsFailures) {
    struct Case {
        const char *what;
        const char *ap;
        const char *sta;
        bool replied;
    };
    const Case cases[] = {
        {"station prints only a line end", "ap\n", "\n", false},
        {"station prints nothing", "ap\n", "", false},
        {"access point prints nothing", "", "sta\n", false},
        {"access point prints only a line end", "\n", "sta\n", true},
    };
    for (const Case &c : cases) {
        fake_seam::install();
        fake_seam::output(AP_QUERY, c.ap);
        fake_seam::output(STA_QUERY, c.sta);
        std::string reply = call(get_ssids, request_text(0xD1, 0x04, ""));
        if (c.replied)
            EXPECT_EQ(reply, reply_text(0xD1, 0x04, {0x00, 's', 't', 'a'})) << c.what;
        else
            EXPECT_EQ(reply, "") << c.what;
    }
}

// When the first query cannot start, the station query is never run and the phone gets nothing.
TEST_F(WifiSettings, GetSsidsUnstartableQueryStopsWithoutReply) {
    fake_seam::unstartable(AP_QUERY);
    EXPECT_EQ(call(get_ssids, request_text(0xD1, 0x04, "")), "");
    EXPECT_EQ(fake_seam::lines(), Lines{AP_QUERY});
}

// ---- set_wifi_mode ----------------------------------------------------------------------------

TEST_F(WifiSettings, WifiModeDecisionTable) {
    // Mode and request before the call, then the expected reply value, lines, mode and the two
    // flags afterwards.
    struct Case {
        int mode;
        int request;
        int value;
        Lines lines;
        int mode_after;
        int vap_after;
        int txpower_after;
    };
    const Lines restart = {"iwpriv ath0 vap_ind 0",
                           "uci set wireless.sta.disabled=0 && uci commit wireless",
                           "wifi down && wifi up"};
    const Lines to_ap = {"uci set wireless.sta.disabled=1 && uci commit wireless",
                         "wifi down && wifi up"};
    const Lines to_sta_ap = {"uci set wireless.sta.disabled=0 && uci commit wireless",
                             "wifi down && wifi up"};
    // From mode 2, request 2 restarts the station and clears both flags, and request 0 disables
    // the station. From mode 0, request 1 enables it and clears only vap_mode_set. Only mode 0
    // with request 2 answers 0. Request 3, and request 1 when already in mode 2, change nothing.
    const Case cases[] = {
        {0, 2, 0, {}, 0, 1, 1},    {2, 2, 1, restart, 2, 0, 0},   {2, 0, 1, to_ap, 0, 1, 1},
        {0, 0, 1, to_ap, 0, 1, 1}, {0, 1, 1, to_sta_ap, 2, 0, 1}, {2, 1, 1, {}, 2, 1, 1},
        {2, 3, 1, {}, 2, 1, 1},
    };
    for (const Case &c : cases) {
        fake_seam::install();
        wifi_mode = c.mode;
        // Both flags start at 1, so any 0 afterwards shows that the case cleared it.
        vap_mode_set = 1;
        txpower_raised = 1;
        std::vector<unsigned char> req =
            request(0xD3, 0x06, {static_cast<unsigned char>(c.request)});
        set_wifi_mode(req.data(), 0, static_cast<int>(req.size()) - 1);
        EXPECT_EQ(peers_.phone.drain(), value_text(0xD3, 0x06, c.value)) << c.mode << c.request;
        EXPECT_EQ(fake_seam::lines(), c.lines) << c.mode << c.request;
        EXPECT_EQ(wifi_mode, c.mode_after) << c.mode << c.request;
        EXPECT_EQ(vap_mode_set, c.vap_after) << c.mode << c.request;
        EXPECT_EQ(txpower_raised, c.txpower_after) << c.mode << c.request;
    }
}

// The reply goes out before the pause and the restart; without a phone the restart still runs.
TEST_F(WifiSettings, WifiModeRepliesFirstAndActsWithoutPhone) {
    // Request 0 from mode 2: the to-access-point path, which runs command lines after its reply.
    wifi_mode = 2;
    std::vector<unsigned char> req = request(0xD3, 0x06, {0});
    std::string early;
    std::thread t([&] { set_wifi_mode(req.data(), 0, static_cast<int>(req.size()) - 1); });
    // Waits up to 5 s for the first byte, then stops after 10 ms of quiet, so the reply is read
    // while the command is still running.
    early = peers_.phone.drain(5000, 10);
    EXPECT_EQ(early, value_text(0xD3, 0x06, 1));
    // No line has run yet when the reply has already arrived.
    EXPECT_LT(fake_seam::lines().size(), 1u) << "the reply must precede the command lines";
    t.join();
    EXPECT_EQ(wifi_mode, 0);

    // The first half left the mode at 0, so request 1 takes the path that enables the station and
    // runs its 2 lines, with no phone to answer.
    fake_seam::install();
    phone_connected = 0;
    std::vector<unsigned char> req1 = request(0xD3, 0x06, {1});
    set_wifi_mode(req1.data(), 0, static_cast<int>(req1.size()) - 1);
    EXPECT_EQ(peers_.phone.drain(), "");
    EXPECT_EQ(wifi_mode, 2);
    EXPECT_EQ(fake_seam::lines().size(), 2u);
}

// The same request in a read of the phone link: the reassembly pass holds its writes for the
// end of the pass, but not across the pause.
TEST_F(WifiSettings, WifiModeReplyInAPassIsNotHeldForThePause) {
    wifi_mode = 2;
    // Resets the phone link's buffer and scan state, so the pass starts on a clean buffer holding
    // only this frame.
    srv_sock_buf_index = phone_last_finished = phone_begin_found = phone_begin_index = 0;
    std::string text = text_of(request(0xD3, 0x06, {0}));
    memcpy(srv_sock_buf, text.data(), text.size());
    std::atomic<int> done{0};
    std::thread t([&] {
        parse_phone_msg(static_cast<int>(text.size()));
        done = 1;
    });
    // The reply must reach the phone while the pass has not yet returned.
    EXPECT_EQ(peers_.phone.drain(5000, 10), value_text(0xD3, 0x06, 1));
    EXPECT_EQ(done.load(), 0) << "the reply must leave before the pause, not after the pass";
    t.join();
}

} // namespace
