// Stream reassembly: tables of streams, each fed whole and split in two at every point, for the
// phone and aircraft text links and the serial link. Asserts the frames handed on, in order,
// and the buffer indices after every pass. A read boundary may fall anywhere, inside the text
// links' two-character markers and inside a frame whose bytes hold marker values too, and must
// not change which frames are handed on: random streams cut at random points show it as well.
#include "frame.h"
#include "link.h"
#include "links/serial.h"
#include "main.h"
#include "reassembly.h"

#include "recording_handlers.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace rovendale_test;

namespace {

// ---- text links --------------------------------------------------------------------------
// Each test runs on the phone's and on the aircraft's bundle (link.h) and looks at the state
// through it.

// Tag of the recording handler that the link's frames reach.
char tag_of(const peer_link &l) {
    return &l == &phone_link ? 'p' : 'a';
}

std::string held_text(const peer_link &l, int n) {
    return std::string(reinterpret_cast<const char *>(l.buf), static_cast<size_t>(n));
}

void reset_all() {
    srv_sock_buf_index = phone_last_finished = phone_begin_found = phone_begin_index = 0;
    air_sock_buf_index = air_last_finished = air_begin_found = air_begin_index = 0;
    phone_held_half = air_held_half = 0;
    phone_scan_mode = air_scan_mode = uart_scan_mode = SCAN_FOR_START;
    uart_buf_index = uart_last_finished = uart_begin_found = uart_begin_index = 0;
    uart_buf_recv_index = 0;
    memset(srv_sock_buf, 0, sizeof(srv_sock_buf));
    memset(air_sock_buf, 0, sizeof(air_sock_buf));
    memset(uart_buf, 0, sizeof(uart_buf));
    clear_handled_frames();
}

// Feeds data to a text link the way the link thread does: each read is appended at the scanned
// count and may take at most the room left in the buffer. After every pass the state must be
// consistent: room left for the next read, the held bytes are the latest bytes of the stream,
// a pending start position names a start marker, and a held first half is the last byte held.
void feed_text(const peer_link &l, const std::string &data, std::string &fed) {
    size_t pos = 0;
    while (pos < data.size()) {
        int room = l.size - *l.scanned;
        ASSERT_GT(room, 0) << "no room left for the next read";
        int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(room), data.size() - pos));
        memcpy(l.buf + *l.scanned, data.data() + pos, static_cast<size_t>(n));
        fed.append(data, pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        ASSERT_EQ(l.parse(n), 0);

        ASSERT_GE(*l.scanned, 0);
        ASSERT_LT(*l.scanned, l.size);
        ASSERT_EQ(*l.last_finished, 0);
        ASSERT_LE(static_cast<size_t>(*l.scanned), fed.size());
        ASSERT_EQ(held_text(l, *l.scanned),
                  fed.substr(fed.size() - static_cast<size_t>(*l.scanned)))
            << "held bytes are not the end of the stream";
        if (*l.begin_found) {
            ASSERT_GE(*l.begin_index, 0);
            ASSERT_LT(*l.begin_index + 1, *l.scanned);
            ASSERT_TRUE(l.buf[*l.begin_index] == 'B' || l.buf[*l.begin_index] == 'b');
            ASSERT_EQ(l.buf[*l.begin_index + 1], '5');
        }
        if (*l.held_half) {
            ASSERT_GT(*l.scanned, 0);
            char last = static_cast<char>(l.buf[*l.scanned - 1]);
            ASSERT_TRUE(last == 'B' || last == 'b' || last == '\r') << "held: " << last;
        }
    }
}

std::vector<Bytes> frames_of(char tag) {
    std::vector<Bytes> out;
    for (const HandledFrame &f : handled_frames()) {
        EXPECT_EQ(f.link, tag);
        EXPECT_EQ(f.first, 0);
        out.push_back(f.bytes);
    }
    return out;
}

// A well-formed frame of n bytes in text form, without CR LF.
std::string text_frame(int n, unsigned char fill) {
    return hex_of(make_frame(0x61, 0x10, Bytes(static_cast<size_t>(n) - 6, fill)));
}

// A well-formed frame with the given payload and one more payload byte, chosen so that the
// checksum is sum (the checksum moves by one with that byte, so exactly one value fits).
Bytes frame_summing_to(unsigned char route, unsigned char type, Bytes payload, unsigned char sum) {
    payload.push_back(0);
    for (int x = 0; x < 256; x++) {
        payload.back() = static_cast<unsigned char>(x);
        Bytes f = make_frame(route, type, payload);
        if (f[f.size() - 2] == sum)
            return f;
    }
    ADD_FAILURE() << "no payload byte gives checksum " << int(sum);
    return {};
}

std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

const std::string F1 = "B56E06D20032C0AA";
const std::string F2 = "B56E05E000CFAA";
const std::string CRLF = "\r\n";
// Frames whose text holds "B5" beyond the start marker: a 0xB5 byte (a pair of its own) and
// the pairs 0B 5C and 2B 51 ("B5" across two pairs), then a checksum of 0xB5.
const std::string G1 = hex_of(make_frame(0x61, 0x10, {0x00, 0xB5, 0x0B, 0x5C, 0x2B, 0x51}));
const std::string G2 = hex_of(frame_summing_to(0x62, 0xC6, {0x00, 0x1B, 0x5B, 0xB5}, 0xB5));
// A frame whose checksum is also that of the bytes B5 00 put before it.
const std::string F3 = "B55A0610004088AA";

struct TextCase {
    const char *name;
    std::string stream;
    std::vector<std::string> frames; // text of each frame handed on, as it stands in the stream
    int scanned, begin_found, begin_index; // after the whole stream fed unsplit
};

std::vector<TextCase> text_cases() {
    return {
        {"two frames in one read", F1 + CRLF + F2 + CRLF, {F1, F2}, 0, 0, 0},
        {"noise around a frame", "xq-" + F1 + CRLF + "zz", {F1}, 2, 0, 0},
        {"noise ahead of a frame then a partial frame",
         "xyz" + F2 + CRLF + "B56E05",
         {F2},
         6,
         1,
         0},
        {"noise ahead of a pending start is kept", "xyzB56E05", {}, 9, 1, 3},
        {"lowercase start and digits", "b56e06d20032c0aa" + CRLF, {"b56e06d20032c0aa"}, 0, 0, 0},
        {"bad checksum dropped, next frame taken",
         "B56E06D20032C1AA" + CRLF + F2 + CRLF,
         {F2},
         0,
         0,
         0},
        {"last pair is not looked at", "B56E06D20032C0BB" + CRLF, {"B56E06D20032C0BB"}, 0, 0, 0},
        {"end marker without a start", "1234" + CRLF + F2 + CRLF, {F2}, 0, 0, 0},
        {"start marker alone is too short", "B5" + CRLF + F2 + CRLF, {F2}, 0, 0, 0},
        {"three characters are too short", "B50" + CRLF + F2 + CRLF, {F2}, 0, 0, 0},
        {"255-byte frame is taken", text_frame(255, 0x11) + CRLF, {text_frame(255, 0x11)}, 0, 0, 0},
        {"256-byte frame is refused", text_frame(256, 0x11) + CRLF + F2 + CRLF, {F2}, 0, 0, 0},
        {"frame beyond the decoded buffer is refused",
         text_frame(600, 0x22) + CRLF + F1 + CRLF,
         {F1},
         0,
         0,
         0},
        {"full buffer without a marker is emptied",
         std::string(2048, 'x') + F2 + CRLF,
         {F2},
         0,
         0,
         0},
        {"full buffer holding only a pending frame is emptied",
         "B5" + std::string(2046, 'x') + F2 + CRLF,
         {F2},
         0,
         0,
         0},
        // A read may end anywhere inside these, also just before an inner "B5".
        {"B5 inside a frame at both alignments", G1 + CRLF + G2 + CRLF, {G1, G2}, 0, 0, 0},
        {"b5 inside a lowercase frame", lower(G1) + CRLF + F2 + CRLF, {lower(G1), F2}, 0, 0, 0},
        {"truncated frame, then a whole one", "B56E06D2" + F2 + CRLF, {F2}, 0, 0, 0},
        {"truncated frame, then a whole one holding B5",
         "B56E" + G1 + CRLF + F1 + CRLF,
         {G1, F1},
         0,
         0,
         0},
        {"two truncated frames, then a whole one", "B56E06B5E0" + G2 + CRLF, {G2}, 0, 0, 0},
        // Decoded from its own start marker, "B50" + LF + F3 is a frame that passes the
        // checksum: only the stray LF tells that it is no frame, also when a read ends just
        // before the LF.
        {"stray LF ends a pending frame", "B50\n" + F3 + CRLF, {F3}, 0, 0, 0},
        {"noise holding a start marker before a frame",
         "x" + lower("B5") + "q" + G1 + CRLF,
         {G1},
         0,
         0,
         0},
    };
}

class TextReassembly : public ::testing::TestWithParam<const peer_link *> {
  protected:
    void SetUp() override {
        reset_all();
    }
};

TEST_P(TextReassembly, TableFedWhole) {
    const peer_link &l = *GetParam();
    for (const TextCase &c : text_cases()) {
        SCOPED_TRACE(c.name);
        reset_all();
        std::string fed;
        feed_text(l, c.stream, fed);
        std::vector<Bytes> want;
        for (const std::string &f : c.frames)
            want.push_back(hex_bytes(f));
        EXPECT_EQ(frames_of(tag_of(l)), want);
        EXPECT_EQ(*l.scanned, c.scanned);
        EXPECT_EQ(*l.begin_found, c.begin_found);
        if (c.begin_found) {
            EXPECT_EQ(*l.begin_index, c.begin_index);
        }
    }
}

TEST_P(TextReassembly, TableSplitInTwoAtEveryPoint) {
    const peer_link &l = *GetParam();
    for (const TextCase &c : text_cases()) {
        SCOPED_TRACE(c.name);
        for (size_t split = 1; split < c.stream.size(); split++) {
            SCOPED_TRACE("split at " + std::to_string(split));
            reset_all();
            std::string fed;
            feed_text(l, c.stream.substr(0, split), fed);
            feed_text(l, c.stream.substr(split), fed);
            if (::testing::Test::HasFatalFailure())
                return;
            // Every split, inside a start pair or a CR LF too, gives what the whole stream gives.
            std::vector<Bytes> want;
            for (const std::string &f : c.frames)
                want.push_back(hex_bytes(f));
            ASSERT_EQ(frames_of(tag_of(l)), want);
            ASSERT_EQ(*l.scanned, c.scanned);
            ASSERT_EQ(*l.begin_found, c.begin_found);
            if (c.begin_found) {
                ASSERT_EQ(*l.begin_index, c.begin_index);
            }
        }
    }
}

TEST_P(TextReassembly, FrameOverTwoReadsIsKeptThenHandedOn) {
    const peer_link &l = *GetParam();
    std::string fed;
    feed_text(l, "zzB56E05E0", fed);
    EXPECT_TRUE(frames_of(tag_of(l)).empty());
    EXPECT_EQ(*l.scanned, 10);
    EXPECT_EQ(*l.begin_found, 1);
    EXPECT_EQ(*l.begin_index, 2);
    feed_text(l, "00CFAA\r\nB", fed);
    EXPECT_EQ(frames_of(tag_of(l)), std::vector<Bytes>{hex_bytes(F2)});
    // The lone 'B' at the end of the read starts no frame yet: it is kept, moved to the buffer
    // start, as the possible first half of a start marker.
    EXPECT_EQ(*l.scanned, 1);
    EXPECT_EQ(*l.begin_found, 0);
    EXPECT_EQ(*l.held_half, 1);
    feed_text(l, "56E05E000CFAA\r\n", fed);
    EXPECT_EQ(frames_of(tag_of(l)), (std::vector<Bytes>{hex_bytes(F2), hex_bytes(F2)}));
    EXPECT_EQ(*l.scanned, 0);
    EXPECT_EQ(*l.held_half, 0);
}

// TCP segments are cut anywhere: a start marker or an end marker cut by a read boundary still
// counts, in both reading modes for CR LF, and for "b5" too.
TEST_P(TextReassembly, MarkersSplitAcrossReadsAreRecognised) {
    const peer_link &l = *GetParam();
    std::string fed;
    feed_text(l, "B", fed); // 'B' | '5'
    feed_text(l, "56E05E000CFAA\r\n", fed);
    feed_text(l, F1 + "\r", fed); // CR | LF of a frame started in this read
    feed_text(l, "\n" + F2.substr(0, 7), fed);
    feed_text(l, F2.substr(7) + "\r", fed); // CR | LF of a frame started in an earlier read
    feed_text(l, "\nxyzb", fed);            // 'b' | '5' after noise
    feed_text(l, "56e05e000cfaa\r", fed);
    feed_text(l, "\n", fed);
    EXPECT_EQ(frames_of(tag_of(l)),
              (std::vector<Bytes>{hex_bytes(F2), hex_bytes(F1), hex_bytes(F2), hex_bytes(F2)}));
    EXPECT_EQ(*l.scanned, 0);
    EXPECT_EQ(*l.begin_found, 0);
    EXPECT_EQ(*l.held_half, 0);
}

// A held first half whose partner does not follow is an ordinary byte: the next read is
// scanned as before, and the held byte is given up with the buffer when that is emptied.
TEST_P(TextReassembly, HeldFirstHalfWithoutPartner) {
    const peer_link &l = *GetParam();
    std::string fed;
    feed_text(l, F1 + "\r", fed);
    feed_text(l, "x" + F2 + CRLF, fed); // stray CR: F1 is not ended, F2 restarts
    EXPECT_EQ(frames_of(tag_of(l)), std::vector<Bytes>{hex_bytes(F2)});

    reset_all();
    fed.clear();
    feed_text(l, std::string(2047, 'x') + "B", fed); // full buffer without a marker: emptied
    EXPECT_EQ(*l.scanned, 0);
    EXPECT_EQ(*l.held_half, 0);
    feed_text(l, "56E05E000CFAA\r\n" + F1 + CRLF, fed);
    EXPECT_EQ(frames_of(tag_of(l)), std::vector<Bytes>{hex_bytes(F1)});
}

// A frame that fails its checksum is reported as before; when a later start marker inside it
// begins a frame that passes, that one is reported as a restart and read from its own marker.
TEST_P(TextReassembly, DebugLinesCarryTheParsersName) {
    const peer_link &l = *GetParam();
    debug_enabled = 1;
    std::string fed;
    std::string out = capture_stdout([&] {
        feed_text(l, "B56E06D20032C1AA\r\n", fed);
        feed_text(l, "B56E06D2", fed);
        feed_text(l, F2 + CRLF, fed);
    });
    debug_enabled = 0;
    EXPECT_EQ(frames_of(tag_of(l)), std::vector<Bytes>{hex_bytes(F2)});
    std::string func = tag_of(l) == 'p' ? ":parse_phone_msg()]: " : ":parse_air_msg()]: ";
    std::string peer = tag_of(l) == 'p' ? "read phone " : "read air ";
    std::string index = tag_of(l) == 'p' ? "srv_sock_buf_index" : "air_sock_buf_index";
    std::vector<std::string> in_order = {
        func + peer + "18 bytes, index: 0 - 17, " + index + "=0, i=16\n",
        func + "crc check not matched!!!\n",
        func + peer + "24 bytes, index: 0 - 23, " + index + "=8, i=14\n",
        func + "crc check not matched!!!\n",
        func + "find unended msg !!! just ignore it and restart!!!\n",
        func + peer + "16 bytes, index: 8 - 23, " + index + "=8, i=14\n",
    };
    size_t at = 0;
    for (const std::string &line : in_order) {
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << out;
    }
}

// Random streams of frames (random payloads, either case), truncated frames, frames with a
// wrong checksum, stray CR or LF and noise, never long enough to fill the receive buffer. Cut
// into reads at random points, or one byte per read, each hands on exactly the frames that the
// stream fed in reads as large as the buffer takes does.
std::string random_text_stream(std::mt19937 &rnd) {
    auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
    std::string out;
    while (out.size() < 1200) {
        Bytes payload(static_cast<size_t>(pick(40)));
        for (unsigned char &b : payload)
            b = static_cast<unsigned char>(pick(256));
        std::string text = hex_of(make_frame(static_cast<unsigned char>(pick(256)),
                                             static_cast<unsigned char>(pick(256)), payload));
        if (pick(3) == 0)
            text = lower(text);
        switch (pick(8)) {
        case 0: // truncated
            out += text.substr(0, static_cast<size_t>(2 + pick(static_cast<int>(text.size()) - 2)));
            break;
        case 1: // wrong checksum
            text[text.size() - 4] = text[text.size() - 4] == '0' ? '1' : '0';
            out += text + CRLF;
            break;
        case 2: // stray CR or LF inside
            text.insert(static_cast<size_t>(2 + pick(static_cast<int>(text.size()) - 2)),
                        pick(2) ? "\r" : "\n");
            out += text + CRLF;
            break;
        case 3: { // noise
            const std::string chars = "0123456789ABCDEFabcdefBb55xq\r\n";
            for (int k = pick(12); k > 0; k--)
                out += chars[static_cast<size_t>(pick(static_cast<int>(chars.size())))];
            break;
        }
        default:
            out += text + CRLF;
        }
    }
    return out;
}

TEST_P(TextReassembly, AnyCutOfAStreamHandsOnWhatTheWholeStreamDoes) {
    const peer_link &l = *GetParam();
    std::mt19937 rnd(20240611);
    for (int stream = 0; stream < 60; stream++) {
        std::string data = random_text_stream(rnd);
        SCOPED_TRACE("stream " + std::to_string(stream) + ": " + data);
        reset_all();
        std::string fed;
        feed_text(l, data, fed);
        std::vector<Bytes> whole = frames_of(tag_of(l));
        for (int cutting = 0; cutting < 4; cutting++) {
            reset_all();
            fed.clear();
            size_t pos = 0;
            while (pos < data.size()) {
                size_t n = cutting == 0 ? 1 : 1 + rnd() % (cutting == 1 ? 8u : 300u);
                feed_text(l, data.substr(pos, n), fed);
                pos += n;
            }
            if (::testing::Test::HasFatalFailure())
                return;
            ASSERT_EQ(frames_of(tag_of(l)), whole) << "cutting " << cutting;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, TextReassembly, ::testing::Values(&phone_link, &air_link),
                         [](const ::testing::TestParamInfo<const peer_link *> &param) {
                             return std::string(tag_of(*param.param) == 'p' ? "Phone" : "Aircraft");
                         });

// ---- serial link -------------------------------------------------------------------------

// Feeds data the way the serial threads do: reads of at most UART_READ_BUF_SIZE appended to
// uart_buf, each followed by a pass over what is pending. A read must never be dropped for lack
// of room: every pass leaves room for a whole read.
void feed_uart(const Bytes &data, Bytes &fed) {
    size_t pos = 0;
    while (pos < data.size()) {
        int n = static_cast<int>(
            std::min<size_t>(static_cast<size_t>(UART_READ_BUF_SIZE), data.size() - pos));
        ASSERT_EQ(uart_append(data.data() + pos, n), 1) << "read dropped";
        fed.insert(fed.end(), data.begin() + static_cast<long>(pos),
                   data.begin() + static_cast<long>(pos) + n);
        pos += static_cast<size_t>(n);
        ASSERT_EQ(parse_uart_msg(uart_buf_recv_index - uart_buf_index), 0);

        int held = uart_buf_recv_index;
        ASSERT_EQ(uart_buf_index, held);
        ASSERT_LE(held, UART_BUF_SIZE - UART_READ_BUF_SIZE - 1);
        ASSERT_EQ(uart_last_finished, 0);
        ASSERT_EQ(Bytes(uart_buf, uart_buf + held), Bytes(fed.end() - held, fed.end()))
            << "held bytes are not the end of the stream";
        if (uart_begin_found) {
            ASSERT_LT(uart_begin_index, held);
            ASSERT_EQ(uart_buf[uart_begin_index], 0xB5);
        }
    }
}

std::vector<Bytes> uart_frames() {
    std::vector<Bytes> out;
    for (const HandledFrame &f : handled_frames()) {
        EXPECT_EQ(f.link, 'u');
        out.push_back(f.bytes);
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes E0 = hex_bytes("B56E05E000CFAA");
const Bytes V50 = hex_bytes("B56E06D20032C0AA");

struct UartCase {
    const char *name;
    Bytes stream;
    std::vector<Bytes> frames;
    int held, begin_found, begin_index; // after the whole stream
};

// Serial frames whose payload and checksum hold the end and start byte values.
const Bytes AA_IN_PAYLOAD = make_frame(0x62, 0xC6, {0x00, 0xAA, 0x01, 0xAA});
const Bytes AA_SUM = frame_summing_to(0x6E, 0x10, {0x00, 0x03}, 0xAA);
const Bytes B5_IN_PAYLOAD = make_frame(0x62, 0x10, {0x00, 0xB5, 0xAA, 0xB5, 0x06});
const Bytes B5_SUM = frame_summing_to(0x6E, 0x10, {0x00, 0x04}, 0xB5);

std::vector<UartCase> uart_cases() {
    return {
        {"two frames in one read", cat({E0, V50}), {E0, V50}, 0, 0, 0},
        {"noise, a frame, a partial frame",
         cat({{0x01, 0x02}, E0, {0xB5, 0x6E, 0x05}}),
         {E0},
         3,
         1,
         0},
        {"noise ahead of a pending start is kept", {0x01, 0x02, 0xB5, 0x6E}, {}, 4, 1, 2},
        {"AA and B5 in payload and checksum end no frame early",
         cat({AA_IN_PAYLOAD, AA_SUM, B5_IN_PAYLOAD, B5_SUM, E0}),
         {AA_IN_PAYLOAD, AA_SUM, B5_IN_PAYLOAD, B5_SUM, E0},
         0,
         0,
         0},
        {"length byte too small: the frame ends at its first AA",
         cat({hex_bytes("B56E03E000CFAA"), E0}),
         {hex_bytes("B56E03E000CFAA"), E0},
         0,
         0,
         0},
        {"length byte too large, no start inside: the frame ends at its first AA",
         hex_bytes("B56E09E000CFAA01020304"),
         {hex_bytes("B56E09E000CFAA")},
         4,
         0,
         0},
        {"truncated frame, then whole ones",
         cat({{0xB5, 0x62, 0x0A, 0xC6, 0x01, 0x02}, E0, V50}),
         {E0, V50},
         0,
         0,
         0},
        {"truncated before its length byte, then whole ones",
         cat({{0xB5, 0x62}, B5_IN_PAYLOAD, V50, Bytes(180, 0x11)}),
         {B5_IN_PAYLOAD, V50},
         180,
         0,
         0},
        {"end byte without a start", cat({{0x01, 0xAA}, E0}), {E0}, 0, 0, 0},
        {"long noise does not choke the link", cat({Bytes(5000, 0x11), E0}), {E0}, 0, 0, 0},
        // Whether the damaged frame's scanned part is found too long at the end of a pass
        // must not depend on where the reads end: it is given up 2047 bytes after its start.
        {"damaged frame without an end is given up, the frame behind it is taken",
         cat({Bytes(1000, 0x11), {0xB5, 0x62, 0x09, 0xC6}, Bytes(2100, 0x11), E0}),
         {E0},
         0,
         0,
         0},
        {"an endless pending frame does not choke the link",
         cat({{0xB5}, Bytes(5000, 0x11), E0, V50}),
         {E0, V50},
         0,
         0,
         0},
    };
}

class UartReassembly : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_all();
    }
};

TEST_F(UartReassembly, TableFedWholeAndSplitAtEveryPoint) {
    for (const UartCase &c : uart_cases()) {
        SCOPED_TRACE(c.name);
        // Single-byte markers: no read boundary hides a frame, so every feeding gives the
        // same frames. The whole stream, every two-read split (all of them for short streams,
        // every 97th for the long ones) and one byte per read.
        std::vector<std::vector<Bytes>> feeds;
        feeds.push_back({c.stream});
        size_t step = c.stream.size() > 64 ? 97 : 1;
        for (size_t split = 1; split < c.stream.size(); split += step)
            feeds.push_back({Bytes(c.stream.begin(), c.stream.begin() + static_cast<long>(split)),
                             Bytes(c.stream.begin() + static_cast<long>(split), c.stream.end())});
        if (c.stream.size() <= 64) {
            std::vector<Bytes> bytewise;
            for (unsigned char b : c.stream)
                bytewise.push_back({b});
            feeds.push_back(bytewise);
        }
        for (size_t k = 0; k < feeds.size(); k++) {
            SCOPED_TRACE("feeding " + std::to_string(k));
            reset_all();
            Bytes fed;
            for (const Bytes &read : feeds[k])
                feed_uart(read, fed);
            if (::testing::Test::HasFatalFailure())
                return;
            ASSERT_EQ(uart_frames(), c.frames);
            ASSERT_EQ(uart_buf_recv_index, c.held);
            ASSERT_EQ(uart_begin_found, c.begin_found);
            if (c.begin_found) {
                ASSERT_EQ(uart_begin_index, c.begin_index);
            }
        }
    }
}

TEST_F(UartReassembly, FramesAreHandedOnInPlace) {
    Bytes fed;
    feed_uart(cat({{0x01, 0x02, 0x03}, E0}), fed);
    std::vector<HandledFrame> got = handled_frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 3);
}

// Random serial streams: frames of random size and payload (marker values included), frames
// cut short, frames with a wrong length byte, and noise. Cut into reads anywhere, each hands on
// exactly the frames that the stream fed in whole reads does.
Bytes random_serial_stream(std::mt19937 &rnd) {
    auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
    Bytes out;
    while (out.size() < 1500) {
        Bytes payload(static_cast<size_t>(pick(50)));
        for (unsigned char &b : payload)
            b = static_cast<unsigned char>(pick(4) == 0 ? (pick(2) ? 0xAA : 0xB5) : pick(256));
        Bytes f = make_frame(static_cast<unsigned char>(pick(256)),
                             static_cast<unsigned char>(pick(256)), payload);
        switch (pick(8)) {
        case 0: // cut short
            f.resize(static_cast<size_t>(1 + pick(static_cast<int>(f.size()) - 1)));
            break;
        case 1: // wrong length byte
            f[2] = static_cast<unsigned char>(pick(256));
            break;
        case 2: // noise
            f.resize(static_cast<size_t>(pick(10)));
            for (unsigned char &b : f)
                b = static_cast<unsigned char>(pick(256));
            break;
        default:
            break;
        }
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST_F(UartReassembly, AnyCutOfAStreamHandsOnWhatTheWholeStreamDoes) {
    std::mt19937 rnd(20240612);
    for (int stream = 0; stream < 60; stream++) {
        Bytes data = random_serial_stream(rnd);
        SCOPED_TRACE("stream " + std::to_string(stream) + ": " + hex_of(data));
        reset_all();
        Bytes fed;
        feed_uart(data, fed);
        std::vector<Bytes> whole = uart_frames();
        for (int cutting = 0; cutting < 4; cutting++) {
            reset_all();
            fed.clear();
            size_t pos = 0;
            while (pos < data.size()) {
                size_t n = std::min<size_t>(
                    cutting == 0 ? 1 : 1 + rnd() % (cutting == 1 ? 16u : 300u), data.size() - pos);
                feed_uart(Bytes(data.begin() + static_cast<long>(pos),
                                data.begin() + static_cast<long>(pos + n)),
                          fed);
                pos += n;
            }
            if (::testing::Test::HasFatalFailure())
                return;
            ASSERT_EQ(uart_frames(), whole) << "cutting " << cutting;
        }
    }
}

// A read that does not fit beside what uart_buf holds waits until the processing thread's next
// pass has made room, and is then appended whole: nothing read from the port is dropped.
TEST(UartAppend, ReadThatDoesNotFitWaitsForRoom) {
    reset_all();
    Bytes noise(2000, 0x11);
    ASSERT_EQ(uart_append(noise.data(), 2000), 1);
    ASSERT_EQ(uart_append(noise.data(), 2000), 1);
    Bytes read = cat({Bytes(193, 0x42), E0});
    std::atomic<int> appended{-1};
    std::thread reader([&] { appended = uart_append(read.data(), static_cast<int>(read.size())); });
    usleep(100000);
    EXPECT_EQ(appended.load(), -1) << "a read that does not fit must wait";
    EXPECT_EQ(uart_buf_recv_index, 4000);
    // The processing thread's pass gives up the noise, which makes room.
    parse_uart_msg(uart_buf_recv_index - uart_buf_index);
    reader.join();
    EXPECT_EQ(appended.load(), 1);
    parse_uart_msg(uart_buf_recv_index - uart_buf_index);
    EXPECT_EQ(uart_frames(), std::vector<Bytes>{E0});
    reset_all();
}

// The serial processing thread against a writer appending in small, irregular reads: every
// frame arrives once and in order, whatever the interleaving of appends and passes.
TEST(UartThreads, ProcessingThreadTakesUpEveryFrameWhileReadsArrive) {
    reset_all();
    constexpr int FRAMES = 400;
    Bytes stream;
    std::vector<Bytes> want;
    for (int k = 0; k < FRAMES; k++) {
        Bytes f = {0xB5, 0x6E,
                   0x06, static_cast<unsigned char>(0x10 + k % 64),
                   0x00, static_cast<unsigned char>(k % 128),
                   0,    0xAA};
        f[6] = static_cast<unsigned char>(checksum(f) & 0x7F);
        want.push_back(f);
        stream.insert(stream.end(), f.begin(), f.end());
        if (k % 7 == 0)
            stream.push_back(0x01); // noise between some frames
    }

    uart_running = 1;
    pthread_t processor;
    ASSERT_EQ(pthread_create(&processor, nullptr, uart_process_handler, nullptr), 0);
    size_t pos = 0;
    unsigned seed = 7;
    while (pos < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        int n = static_cast<int>(std::min<size_t>(1 + (seed >> 16) % 23, stream.size() - pos));
        ASSERT_EQ(uart_append(stream.data() + pos, n), 1); // waits while the buffer is full
        pos += static_cast<size_t>(n);
        if ((seed >> 8) % 5 == 0)
            usleep(50);
    }
    for (int waited = 0; handled_frames().size() < want.size() && waited < 20000; waited++)
        usleep(1000);
    // Stop the processor: clear its loop flag and wake it with one more byte.
    uart_running = 0;
    unsigned char wake = 0x00;
    uart_append(&wake, 1);
    pthread_join(processor, nullptr);

    EXPECT_EQ(uart_frames(), want);
    reset_all();
}

} // namespace
