// Frame handlers of a build without the peer message handling (the phone and aircraft links
// and the controller handler come with it). Only the serial link runs then: its frames are
// reassembled and dropped here with a debug line, so the serial side can be watched on its own.
// This file leaves the build as soon as the relay library is part of it.
#include "main.h"
#include "reassembly.h"

int handle_uart_msg(unsigned char *, int first, int last) {
    DEBUG_LOG("no controller message handling in this build, frame of %d bytes dropped\n",
              last - first + 1);
    return 0;
}

// Never called in such a build (no phone or aircraft thread runs); present so that the
// reassembly links.
int handle_phone_msg(unsigned char *, int first, int last) {
    DEBUG_LOG("no phone message handling in this build, frame of %d bytes dropped\n",
              last - first + 1);
    return 0;
}

int handle_air_msg(unsigned char *, int first, int last) {
    DEBUG_LOG("no aircraft message handling in this build, frame of %d bytes dropped\n",
              last - first + 1);
    return 0;
}
