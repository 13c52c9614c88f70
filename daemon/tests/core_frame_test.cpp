// Frame codec: the worked values, the limits of the text form, the command frame on a pipe.
#include "frame.h"
#include "main.h"

#include "hex_digit_rule.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace rovendale_test;

namespace {

TEST(FrameChecksum, WorkedValues) {
    struct Case {
        const char *frame;
        unsigned char sum;
    } cases[] = {
        {"B56E05E000CFAA", 0xCF},   // start command
        {"B56E05E100D1AA", 0xD1},   // -r command
        {"B56E05E200D3AA", 0xD3},   // upgrade taken up
        {"B56E06D20032C0AA", 0xC0}, // progress 50 %
        {"B56E041018AA", 0x18},     // empty payload: only length and type are summed
        {"B56E06E50001C8AA", 0xC8}, // Wi-Fi LED on
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> f = hex_bytes(c.frame);
        EXPECT_EQ(frame_checksum(f.data(), static_cast<int>(f.size())), c.sum) << c.frame;
    }
}

TEST(FrameChecksum, SumsWrapAtEightBits) {
    // 255-byte frame of 0xFF bytes: both sums wrap many times.
    unsigned char f[255];
    memset(f, 0xFF, sizeof(f));
    unsigned a = 0, b = 0;
    for (int i = 2; i <= 252; i++) {
        a = (a + 0xFF) % 256;
        b = (b + a) % 256;
    }
    EXPECT_EQ(frame_checksum(f, 255), b);
}

TEST(HexToByte, DigitsOfBothCasesAndInvalidCharacters) {
    struct Case {
        char hi, lo;
        unsigned char value;
    } cases[] = {{'b', '5', 0xB5}, {'B', '5', 0xB5}, {'G', '1', 0x01}, {'f', 'F', 0xFF},
                 {'0', '0', 0x00}, {'9', 'a', 0x9A}, {'z', 'z', 0x00}, {'A', '\r', 0xA0}};
    for (const Case &c : cases)
        EXPECT_EQ(hex_to_byte(c.hi, c.lo), c.value) << c.hi << c.lo;
}

// The digit tables against the digit rule itself, for every character pair: v = (v * 16) mod
// 256 plus the digit's value, twice from 0, where only 0-9, A-F and a-f are digits. Every byte
// value goes to text and back (in both cases), by hex_to_byte and by hex_decode.
TEST(HexTables, EveryCharacterPairAndEveryByteRoundTrip) {
    for (int hi = 0; hi < 256; hi++) {
        for (int lo = 0; lo < 256; lo++) {
            unsigned v = ((0 * 16) % 256 + static_cast<unsigned>(hex_digit_rule(hi))) * 16 % 256 +
                         static_cast<unsigned>(hex_digit_rule(lo));
            ASSERT_EQ(hex_to_byte(static_cast<char>(hi), static_cast<char>(lo)), v)
                << hi << " " << lo;
        }
    }

    unsigned char all[256];
    for (int b = 0; b < 256; b++)
        all[b] = static_cast<unsigned char>(b);
    // Two frames' worth of text (the text form takes at most 128 bytes at a time).
    std::string text;
    for (int half = 0; half < 2; half++) {
        char out[FRAME_TEXT_BUF_SIZE];
        ASSERT_EQ(frame_to_hex(all + 128 * half, out, 128), FRAME_TEXT_BUF_SIZE);
        text.append(out, 256);
    }
    const char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; b++) {
        ASSERT_EQ(text[2 * b], digits[b >> 4]) << b;
        ASSERT_EQ(text[2 * b + 1], digits[b & 15]) << b;
        ASSERT_EQ(hex_to_byte(text[2 * b], text[2 * b + 1]), b);
        ASSERT_EQ(hex_to_byte(static_cast<char>(tolower(text[2 * b])),
                              static_cast<char>(tolower(text[2 * b + 1]))),
                  b);
    }
    unsigned char back[256 + 1];
    back[256] = 0x5A;
    hex_decode(reinterpret_cast<const unsigned char *>(text.data()), back, 256);
    EXPECT_EQ(0, memcmp(back, all, 256));
    EXPECT_EQ(back[256], 0x5A) << "decoded past the pairs asked for";
}

TEST(FrameToHex, ValueFrameIsEighteenBytesAndNothingMore) {
    unsigned char frame[VALUE_FRAME_SIZE];
    build_value_frame(frame, 0xD2, 50);
    char out[64];
    memset(out, '#', sizeof(out));
    ASSERT_EQ(frame_to_hex(frame, out, VALUE_FRAME_SIZE), 18);
    EXPECT_EQ(std::string(out, 18), "B56E06D20032C0AA\r\n");
    for (size_t i = 18; i < sizeof(out); i++)
        ASSERT_EQ(out[i], '#') << "written past the text at " << i;
}

TEST(FrameToHex, LowercaseNeverProducedAndLimitsHold) {
    unsigned char frame[FRAME_MAX_TEXT_SIZE + 1];
    for (int i = 0; i < FRAME_MAX_TEXT_SIZE + 1; i++)
        frame[i] = static_cast<unsigned char>(0xA0 + i % 16);
    char out[FRAME_TEXT_BUF_SIZE + 8];

    memset(out, '#', sizeof(out));
    ASSERT_EQ(frame_to_hex(frame, out, FRAME_MAX_TEXT_SIZE), FRAME_TEXT_BUF_SIZE);
    EXPECT_EQ(std::string(out, 4), "A0A1");
    EXPECT_EQ(std::string(out + 30, 2), "AF");
    EXPECT_EQ(out[FRAME_TEXT_BUF_SIZE - 2], '\r');
    EXPECT_EQ(out[FRAME_TEXT_BUF_SIZE - 1], '\n');
    EXPECT_EQ(out[FRAME_TEXT_BUF_SIZE], '#');

    // Above the text limit (and for no bytes) nothing is written at all.
    for (int n : {FRAME_MAX_TEXT_SIZE + 1, 255, 0, -1}) {
        memset(out, '#', sizeof(out));
        EXPECT_EQ(frame_to_hex(frame, out, n), -1) << n;
        EXPECT_EQ(out[0], '#') << n;
    }
}

class SendUartCmd : public ::testing::Test {
  protected:
    void SetUp() override {
        mcu_.open();
        saved_ = uart_fd.load();
    }
    void TearDown() override {
        uart_fd = saved_;
        mcu_.close_both();
    }
    Peer mcu_;
    int saved_ = -1;
};

TEST_F(SendUartCmd, WritesTheSevenByteCommandFrame) {
    struct Case {
        int type;
        const char *frame;
    } cases[] = {{0xE0, "B56E05E000CFAA"},
                 {0xE1, "B56E05E100D1AA"},
                 {0xE2, "B56E05E200D3AA"},
                 {0xE4, "B56E05E400D7AA"},
                 {0xE6, "B56E05E600DBAA"}};
    uart_fd = mcu_.daemon_end();
    for (const Case &c : cases) {
        EXPECT_EQ(send_uart_cmd(c.type), 0);
        EXPECT_EQ(mcu_.writes(), Lines{as_string(hex_bytes(c.frame))}) << std::hex << c.type;
    }
}

TEST_F(SendUartCmd, PortNotOpenWritesNothingAndReturnsZero) {
    uart_fd = -1;
    EXPECT_EQ(send_uart_cmd(0xE0), 0);
    EXPECT_EQ(mcu_.writes(), Lines{});
}

TEST(ValueFrame, LedFrame) {
    unsigned char frame[VALUE_FRAME_SIZE];
    build_value_frame(frame, 0xE5, 1);
    EXPECT_EQ(std::vector<unsigned char>(frame, frame + VALUE_FRAME_SIZE),
              hex_bytes("B56E06E50001C8AA"));
}

} // namespace
