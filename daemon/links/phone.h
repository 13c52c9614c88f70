// Phone link: the daemon's TCP server on serve_port, serving one phone at a time.
//
// phone_handler sets up the listening socket, accepts a phone, reads what it sends into
// srv_sock_buf and hands each read to parse_phone_msg. Frames to the phone leave through the
// phone link's write path (phone_write, link_send_text: link.h), which the thread's accepting
// and closing of phone_sock take part in.
#ifndef ROVENDALE_LINKS_PHONE_H
#define ROVENDALE_LINKS_PHONE_H

// Thread body, started once by main: the server on serve_port, one phone at a time, for as long
// as phone_running is 1.
void *phone_handler(void *arg);

#endif
