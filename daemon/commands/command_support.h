// Pieces shared by the phone's local commands: their log statement and their replies.
#ifndef ROVENDALE_COMMANDS_COMMAND_SUPPORT_H
#define ROVENDALE_COMMANDS_COMMAND_SUPPORT_H

#include "main.h"

// The commands run inside the phone dispatch, and their log lines name it as the function,
// like every other line the dispatch writes.
#define PHONE_LOG(...)                                                                             \
    do {                                                                                           \
        if (debug_enabled.load(std::memory_order_relaxed))                                         \
            debug_log_at(__LINE__, "handle_phone_msg", __VA_ARGS__);                               \
    } while (0)

// Value reply to the request buf[first..last]: B5 6E 06 type echo value checksum AA, echo being
// the request's byte at offset 4.
void command_reply_value(const unsigned char *buf, int first, int last, int value);

// Builds the data reply B5 6E n+5 type echo payload checksum AA into out (out_size bytes);
// returns its size, or -1 when it does not fit.
int command_build_data_reply(const unsigned char *buf, int first, int last,
                             const unsigned char *payload, int n, unsigned char *out, int out_size);

// Sends a reply frame built by command_build_data_reply to the phone.
void command_send_reply(const unsigned char *reply, int size);

#endif
