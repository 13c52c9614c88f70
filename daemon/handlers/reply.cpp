// Reply frames of the phone's local commands.
#include "handlers/reply.h"

#include "frame.h"
#include "link.h"
#include "main.h"
#include "protocol.h"

#include <cstring>

namespace {

// Binary reply frame being built (data replies).
constexpr int REPLY_AREA_SIZE = 256;

// Gives the request's byte at offset 4, or 0 when the request ends before it; for example, a
// 4-byte request has last - first = 3, so it echoes 0.
unsigned char echo_byte(const unsigned char *buf, int first, int last) {
    return last - first >= ECHO_OFFSET ? buf[first + ECHO_OFFSET] : 0;
}

} // namespace

int send_reply_frame(const unsigned char *reply, int size) {
    return link_send_text(phone_link, reply, size, phone_link.log.handler, "write to phone...: ");
}

int build_data_reply(const unsigned char *buf, int first, int last, const unsigned char *payload,
                     int n, unsigned char *reply, int reply_size) {
    // Five header bytes, the payload, then the checksum and end byte; an 11-byte version text
    // gives an 18-byte reply whose length byte reads 16.
    int size = n + 7;
    // The text-form limit is checked here so that send_reply_frame, which refuses frames without a
    // text form, is never handed one.
    if (n < 0 || size > reply_size || size > FRAME_MAX_TEXT_SIZE)
        return -1;
    reply[0] = FRAME_START;
    reply[1] = ROUTE_LOCAL;
    reply[2] = static_cast<unsigned char>(n + 5);
    reply[3] = buf[first + 3];
    reply[4] = echo_byte(buf, first, last);
    if (n > 0)
        memcpy(reply + 5, payload, static_cast<size_t>(n));
    reply[size - 2] = frame_checksum(reply, size);
    reply[size - 1] = FRAME_END;
    return size;
}

int send_data_reply(const unsigned char *buf, int first, int last, const unsigned char *payload,
                    int n) {
    unsigned char reply[REPLY_AREA_SIZE];
    memset(reply, 0, sizeof(reply));
    int size = build_data_reply(buf, first, last, payload, n, reply, sizeof(reply));
    if (size < 0) {
        DEBUG_LOG_AS(phone_link.log.handler,
                     "data reply of %d payload bytes does not fit, dropped\n", n);
        return -1;
    }
    return send_reply_frame(reply, size);
}

int send_value_reply(const unsigned char *buf, int first, int last, int value) {
    unsigned char reply[VALUE_FRAME_SIZE];
    // Offset 3 is read unchecked; requests dispatched through handle_phone_msg always hold it,
    // since frames shorter than five bytes are dropped there.
    build_value_frame(reply, buf[first + 3], value, echo_byte(buf, first, last));
    return send_reply_frame(reply, VALUE_FRAME_SIZE);
}
