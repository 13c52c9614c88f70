// Replies of the phone's local commands (route 'n'): the dispatch in handlers/phone.cpp and the
// commands in commands/ answer the phone through these. Every reply echoes the request's type
// (offset 3) and its byte at offset 4, and goes to the phone in text form with one write.
//
// The log lines of the phone's commands carry the phone handler's name (phone_link.log.handler,
// link.h), whichever helper or command writes them.
#ifndef ROVENDALE_HANDLERS_REPLY_H
#define ROVENDALE_HANDLERS_REPLY_H

// The request buf[first..last] (first at its 0xB5 byte) is the phone's frame being answered.

// Value reply, 8 bytes: B5 6E 06 type echo value checksum AA. Sent as send_reply_frame sends it,
// whose result it returns.
int send_value_reply(const unsigned char *buf, int first, int last, int value);

// Builds the data reply B5 6E (n + 5) type echo payload[0..n-1] checksum AA into reply and
// returns its size n + 7, or -1 (nothing built) when it does not fit reply_size or the text
// form, or n is negative.
int build_data_reply(const unsigned char *buf, int first, int last, const unsigned char *payload,
                     int n, unsigned char *reply, int reply_size);

// Builds and sends a data reply; returns the result of send_reply_frame, or -1 when the reply
// could not be built.
int send_data_reply(const unsigned char *buf, int first, int last, const unsigned char *payload,
                    int n);

// Sends a built reply frame of the given size (checksum and end byte in place) to the phone in
// text form, logged "write to phone...: ", when the phone is connected (link_send_text): the
// write's result, 0 when the phone is not connected, -1 when the frame has no text form.
int send_reply_frame(const unsigned char *reply, int size);

#endif
