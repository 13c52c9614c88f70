// Link frames: B5, route, length (N - 2), type, payload, checksum, AA. Binary on the serial
// line, uppercase hex text plus CR LF on the phone and aircraft connections.
#ifndef ROVENDALE_FRAME_H
#define ROVENDALE_FRAME_H

constexpr unsigned char FRAME_START = 0xB5;
constexpr unsigned char FRAME_END = 0xAA;

constexpr int FRAME_MIN_SIZE = 6;        // empty payload
constexpr int FRAME_MAX_SIZE = 255;      // largest frame the checksum is defined for
constexpr int FRAME_MAX_TEXT_SIZE = 128; // largest frame sent in text form
// Text form of an n-byte frame: 2n hex digits, CR, LF (no terminating NUL).
constexpr int frame_text_size(int n) {
    return 2 * n + 2;
}
constexpr int FRAME_TEXT_BUF_SIZE = frame_text_size(FRAME_MAX_TEXT_SIZE); // 258

constexpr int CMD_FRAME_SIZE = 7;   // B5 6E 05 type 00 sum AA
constexpr int VALUE_FRAME_SIZE = 8; // B5 6E 06 type 00 value sum AA

// Running sum of running sums over bytes 2 .. n-3 of the n-byte frame, 8 bits wide. Reads only
// those bytes (none when n < 5). Callers refuse frames above FRAME_MAX_SIZE themselves.
unsigned char frame_checksum(const unsigned char *frame, int n);

// Two hex digit characters (either case) to a byte; any other character counts as digit 0.
unsigned char hex_to_byte(char hi, char lo);

// Decodes pairs two-character groups of text (text[0..2 * pairs - 1]) into out[0..pairs - 1], each
// as hex_to_byte does.
void hex_decode(const unsigned char *text, unsigned char *out, int pairs);

// Writes the text form of the n-byte frame to out: exactly frame_text_size(n) bytes, no NUL.
// Returns that count. A frame of more than FRAME_MAX_TEXT_SIZE bytes (or n < 1) has no text
// form here: nothing is written and -1 is returned, so out never needs more than
// FRAME_TEXT_BUF_SIZE bytes.
int frame_to_hex(const unsigned char *frame, char *out, int n);

// Builds the 7-byte command frame of the given type (protocol.h) and sends it to the controller
// through uart_write (link.h). Returns 0 in every case.
int send_uart_cmd(int type);

// Fills out[0..7] with the value frame B5 6E 06 type echo value checksum AA. Frames the daemon
// sends on its own carry 0x00 at offset 4; a reply to the phone echoes the request's byte there.
void build_value_frame(unsigned char *out, int type, int value, int echo = 0);

#endif
