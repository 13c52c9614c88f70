// Handling of the frames the phone sends: relays to the aircraft and the controller by route
// byte, and the local commands of route 'n', which answer through handlers/reply.h.
//
// handle_phone_msg itself is declared in reassembly.h, whose phone parser calls it.
#ifndef ROVENDALE_HANDLERS_PHONE_H
#define ROVENDALE_HANDLERS_PHONE_H

// Text area for a route-'b' 0xC7 frame on its way to the aircraft: such frames are relayed only
// when their text form fits it (frames of up to 127 bytes).
constexpr int PHONE_C7_RELAY_SIZE = 256;

#endif
