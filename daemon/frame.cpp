// Link frame codec: checksum, binary <-> text, and the two short frames the daemon builds.
#include "frame.h"

#include "link.h"
#include "protocol.h"

#include <cstring>

unsigned char frame_checksum(const unsigned char *frame, int n) {
    unsigned char a = 0;
    unsigned char b = 0;
    for (int i = 2; i <= n - 3; i++) {
        a = static_cast<unsigned char>(a + frame[i]);
        b = static_cast<unsigned char>(b + a);
    }
    return b;
}

namespace {

// Digit values by character: "0"-"9", "A"-"F" and "a"-"f" give 0 to 15, anything else 0 (a
// frame holding such text fails its checksum). A lookup instead of a chain of range tests:
// every character of every text frame goes through here.
struct hex_tables {
    unsigned char value[256];
    char pair[256][2]; // the two uppercase digits of each byte, high nibble first
};

constexpr hex_tables make_hex_tables() {
    hex_tables t{};
    for (int c = 0; c < 10; c++)
        t.value['0' + c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 6; c++) {
        t.value['A' + c] = static_cast<unsigned char>(10 + c);
        t.value['a' + c] = static_cast<unsigned char>(10 + c);
    }
    const char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; b++) {
        t.pair[b][0] = digits[b >> 4];
        t.pair[b][1] = digits[b & 0x0F];
    }
    return t;
}

constexpr hex_tables hex = make_hex_tables();

// (v * 16) mod 256 plus a digit, twice from v = 0, is the high digit's value shifted up a nibble
// plus the low digit's.
inline unsigned char pair_value(unsigned char hi, unsigned char lo) {
    return static_cast<unsigned char>(hex.value[hi] << 4 | hex.value[lo]);
}

} // namespace

unsigned char hex_to_byte(char hi, char lo) {
    return pair_value(static_cast<unsigned char>(hi), static_cast<unsigned char>(lo));
}

void hex_decode(const unsigned char *text, unsigned char *out, int pairs) {
    for (int k = 0; k < pairs; k++)
        out[k] = pair_value(text[2 * k], text[2 * k + 1]);
}

int frame_to_hex(const unsigned char *frame, char *out, int n) {
    // Frames above FRAME_MAX_TEXT_SIZE bytes only come from a peer sending oversized frames;
    // they are refused whole rather than cut, so that no caller needs more than
    // FRAME_TEXT_BUF_SIZE bytes and no truncated frame reaches the other side.
    if (n < 1 || n > FRAME_MAX_TEXT_SIZE)
        return -1;
    for (int i = 0; i < n; i++)
        memcpy(out + 2 * i, hex.pair[frame[i]], 2);
    out[2 * n] = '\r';
    out[2 * n + 1] = '\n';
    return frame_text_size(n);
}

int send_uart_cmd(int type) {
    unsigned char cmd[CMD_FRAME_SIZE] = {
        FRAME_START, ROUTE_LOCAL, 0x05, static_cast<unsigned char>(type), 0x00, 0, FRAME_END};
    cmd[5] = frame_checksum(cmd, CMD_FRAME_SIZE);
    uart_write(cmd, CMD_FRAME_SIZE);
    return 0;
}

void build_value_frame(unsigned char *out, int type, int value, int echo) {
    out[0] = FRAME_START;
    out[1] = ROUTE_LOCAL;
    out[2] = 0x06;
    out[3] = static_cast<unsigned char>(type);
    out[4] = static_cast<unsigned char>(echo);
    out[5] = static_cast<unsigned char>(value);
    out[6] = frame_checksum(out, VALUE_FRAME_SIZE);
    out[7] = FRAME_END;
}
