// Link frame codec: checksum, binary <-> text, and the two short frames the daemon builds.
#include "frame.h"

#include "link.h"
#include "protocol.h"

unsigned char frame_checksum(const unsigned char *frame, int n) {
    unsigned char a = 0;
    unsigned char b = 0;
    for (int i = 2; i <= n - 3; i++) {
        a = static_cast<unsigned char>(a + frame[i]);
        b = static_cast<unsigned char>(b + a);
    }
    return b;
}

static int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Anything else is taken as the digit 0; a frame holding such text fails its checksum.
    return 0;
}

unsigned char hex_to_byte(char hi, char lo) {
    unsigned v = 0;
    v = (v * 16) % 256 + hex_digit_value(hi);
    v = (v * 16) % 256 + hex_digit_value(lo);
    return static_cast<unsigned char>(v);
}

static char hex_digit(unsigned nibble) {
    return static_cast<char>(nibble < 10 ? nibble + 0x30 : nibble + 0x37);
}

int frame_to_hex(const unsigned char *frame, char *out, int n) {
    // Frames above FRAME_MAX_TEXT_SIZE bytes only come from a peer sending oversized frames;
    // they are refused whole rather than cut, so that no caller needs more than
    // FRAME_TEXT_BUF_SIZE bytes and no truncated frame reaches the other side.
    if (n < 1 || n > FRAME_MAX_TEXT_SIZE)
        return -1;
    for (int i = 0; i < n; i++) {
        out[2 * i] = hex_digit(frame[i] >> 4);
        out[2 * i + 1] = hex_digit(frame[i] & 0x0F);
    }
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
