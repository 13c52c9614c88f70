// Phone link: the daemon's TCP server on serve_port, serving one phone at a time.
//
// phone_handler (threads.h) sets up the listening socket, accepts a phone, reads what it sends
// into srv_sock_buf and hands each read to parse_phone_msg. Other threads send to the phone by
// testing phone_connected for 1 and writing a whole text frame to phone_sock in one call.
#ifndef ROVENDALE_LINKS_PHONE_H
#define ROVENDALE_LINKS_PHONE_H

#include "threads.h"

// Writes len bytes to the phone with one write call when phone_connected is 1; returns the
// write's result, or 0 when no phone is connected.
//
// Every writer to the phone goes through here. The write and the link thread's closing of
// phone_sock are serialised by one lock, so a frame can never land on a descriptor number that
// was closed meanwhile and reused by another connection. The lock is held only for one write on
// a non-blocking socket.
int phone_write(const void *data, int len);

#endif
