// Replies of the phone's local commands.
#include "commands/command_support.h"

#include "frame.h"

#include <cstring>
#include <unistd.h>

namespace {

// The request's byte at offset 4, or 0 for a frame too short to hold one.
unsigned char echo_byte(const unsigned char *buf, int first, int last) {
    // last is an inclusive index, so offset 4 exists only when last - first >= 4. With first 10
    // and last 14, this returns buf[14].
    return last - first >= 4 ? buf[first + 4] : 0;
}

// The same rule at offset 3: with last - first below 3, the reply's type byte is 0.
unsigned char request_type(const unsigned char *buf, int first, int last) {
    return last - first >= 3 ? buf[first + 3] : 0;
}

} // namespace

int command_build_data_reply(const unsigned char *buf, int first, int last,
                             const unsigned char *payload, int n, unsigned char *out,
                             int out_size) {
    // Five header bytes, the payload, a checksum and the end byte. With n = 1, size is 8 and
    // out[2] is 6.
    int size = n + 7;
    if (n < 0 || size > out_size || size > FRAME_MAX_SIZE)
        return -1;
    out[0] = FRAME_START;
    out[1] = ROUTE_LOCAL;
    out[2] = static_cast<unsigned char>(n + 5);
    out[3] = request_type(buf, first, last);
    out[4] = echo_byte(buf, first, last);
    if (n > 0)
        memcpy(out + 5, payload, static_cast<size_t>(n));
    out[size - 2] = frame_checksum(out, size);
    out[size - 1] = FRAME_END;
    return size;
}

void command_send_reply(const unsigned char *reply, int size) {
    char text[FRAME_TEXT_BUF_SIZE];
    int n = frame_to_hex(reply, text, size);
    // When the hex conversion fails or no phone is connected, the reply is dropped without any
    // error.
    if (n < 0 || phone_connected != 1)
        return;
    DEBUG_LOG_BYTES("write to phone...: ", text, n);
    // A short or failed write is not retried.
    ssize_t ignored = write(phone_sock, text, static_cast<size_t>(n));
    (void)ignored;
}

void command_reply_value(const unsigned char *buf, int first, int last, int value) {
    unsigned char v = static_cast<unsigned char>(value);
    unsigned char reply[VALUE_FRAME_SIZE];
    if (command_build_data_reply(buf, first, last, &v, 1, reply, sizeof(reply)) > 0)
        command_send_reply(reply, sizeof(reply));
}
