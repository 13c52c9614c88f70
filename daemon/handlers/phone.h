// Handling of the frames the phone sends: relays to the aircraft and the controller, local
// commands and the replies they send back.
//
// handle_phone_msg itself is declared in reassembly.h, whose phone parser calls it.
#ifndef ROVENDALE_HANDLERS_PHONE_H
#define ROVENDALE_HANDLERS_PHONE_H

#include "main.h"

// Working areas of one handler call.
constexpr int PHONE_REPLY_SIZE = 256;     // binary reply frame being built
constexpr int PHONE_TEXT_LINE_SIZE = 512; // text form of a relayed frame or of a reply
constexpr int PHONE_C7_RELAY_SIZE = 256;  // text form of a route-'b' 0xC7 frame to the aircraft

// Log lines of the phone's commands carry the phone handler's name, whichever helper writes
// them. PHONE_LOG writes the message as a line of its own (a newline is added when the message
// does not end in one); PHONE_LOG_NOLF writes it exactly as given; PHONE_LOG_BYTES writes the
// label, each byte as "%02x " and a newline. All three are debug output.
#define PHONE_LOG(...)                                                                             \
    do {                                                                                           \
        if (debug_enabled.load(std::memory_order_relaxed))                                         \
            phone_log_line_at(__LINE__, __VA_ARGS__);                                              \
    } while (0)
#define PHONE_LOG_NOLF(...)                                                                        \
    do {                                                                                           \
        if (debug_enabled.load(std::memory_order_relaxed))                                         \
            debug_log_at(__LINE__, "handle_phone_msg", __VA_ARGS__);                               \
    } while (0)
#define PHONE_LOG_BYTES(label, data, n)                                                            \
    do {                                                                                           \
        if (debug_enabled.load(std::memory_order_relaxed))                                         \
            debug_log_bytes_at(__LINE__, "handle_phone_msg", (label), (data), (n));                \
    } while (0)

void phone_log_line_at(int line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Replies to a request buf[first..last] (first at its 0xB5 byte). Every reply echoes the
// request's type (offset 3) and its byte at offset 4.
//
// Value reply, 8 bytes: B5 6E 06 type echo value checksum AA. Sent as for send_reply_frame.
// Returns the result of send_reply_frame.
int send_value_reply(const unsigned char *buf, int first, int last, int value);

// Builds the data reply B5 6E (n + 5) type echo payload[0..n-1] checksum AA into reply and
// returns its size n + 7, or -1 (nothing built) when it does not fit reply_size or the text
// form, or n is negative.
int build_data_reply(const unsigned char *buf, int first, int last, const unsigned char *payload,
                     int n, unsigned char *reply, int reply_size);

// Builds and sends a data reply; returns the result of send_reply_frame, or -1 when the
// reply could not be built.
int send_data_reply(const unsigned char *buf, int first, int last, const unsigned char *payload,
                    int n);

// Sends a built reply frame of the given size (checksum and end byte already in place) to the
// phone in text form with one write call, when the phone is connected. Returns the write's
// result, 0 when the phone is not connected, -1 when the frame has no text form.
int send_reply_frame(const unsigned char *reply, int size);

#endif
