// Cutting frames out of the three links' byte streams.
//
// After each read has been appended to a link's receive buffer (the link's bundle in link.h
// names the buffer and its indices), the link calls its parser with the number of new bytes. The
// parser hands every complete frame to the link's handler, in stream order, while it scans, and
// compacts the buffer once at the end of the pass so that an unfinished frame stays for the next
// call. A pass goes on where the previous one stopped (the link's scan mode): which frames are
// handed on does not depend on where the reads of a stream begin and end. What the handlers of
// one pass send to a TCP peer, frame after frame, leaves in one write when the pass ends
// (link_pass_begin, link.h).
#ifndef ROVENDALE_REASSEMBLY_H
#define ROVENDALE_REASSEMBLY_H

// A text link's pass over len >= 1 new characters, on the link's bundle (link.h): what
// parse_phone_msg and parse_air_msg run.
struct peer_link;
int parse_text(const peer_link &l, int len);

// Phone link: len >= 1 new hex characters at srv_sock_buf[srv_sock_buf_index ...]. Decodes each
// frame into phone_msg_buf, checks its checksum, calls handle_phone_msg. Returns 0. After every
// pass srv_sock_buf_index is below SRV_SOCK_BUF_SIZE, so the next read always has room. A marker
// cut by a read boundary ('B' | '5', CR | LF) is recognised by the next pass (phone_held_half).
// A frame that fails its checksum at its end marker is tried again from each later start marker
// inside it, in order; the first that passes is handed on.
int parse_phone_msg(int len);

// Aircraft link: as parse_phone_msg with air_sock_buf, air_msg_buf and handle_air_msg.
int parse_air_msg(int len);

// Serial link: len = uart_buf_recv_index - uart_buf_index (taken under uart_buf_lock, >= 1).
// Hands binary frames in place to handle_uart_msg; takes uart_buf_lock itself to compact, and
// signals uart_room_cond when that makes room. A frame ends where its length byte says
// (start + length + 1) when an end byte is there. Otherwise it is damaged: the stream resumes at
// the first start byte inside it whose own length byte points at an end byte, and without one
// the frame ends at its first end byte. The decision may wait for bytes up to those positions.
int parse_uart_msg(int len);

// Frame handlers (handlers/), called through the link's bundle. The frame is buf[first..last]
// inclusive, buf[first] being its 0xB5 byte. Called once per complete frame; results ignored.
// The program links the handlers of handlers/; the reassembly's own tests link recorders in
// their place.
//   handle_phone_msg(phone_msg_buf, 0, n - 1)
//   handle_air_msg(air_msg_buf, 0, n - 1)
//   handle_uart_msg(uart_buf, uart_begin_index, end)  (may change the frame's bytes in place)
int handle_phone_msg(unsigned char *buf, int first, int last);
int handle_air_msg(unsigned char *buf, int first, int last);
int handle_uart_msg(unsigned char *buf, int first, int last);

#endif
