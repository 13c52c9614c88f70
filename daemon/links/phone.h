// Phone link: the daemon's TCP server on serve_port, serving one phone at a time.
//
// phone_handler (threads.h) sets up the listening socket, accepts a phone, reads what it sends
// into srv_sock_buf and hands each read to parse_phone_msg. Other threads send to the phone by
// testing phone_connected for 1 and writing a whole text frame to phone_sock in one call.
#ifndef ROVENDALE_LINKS_PHONE_H
#define ROVENDALE_LINKS_PHONE_H

#include "threads.h"

#endif
