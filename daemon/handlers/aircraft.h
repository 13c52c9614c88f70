// Handling of the frames the aircraft sends: every frame goes on to the phone; the aircraft's
// route-'b' 0xC6 status frames also go to the controller's MCU and may raise the transmit
// power.
//
// handle_air_msg itself is declared in reassembly.h, whose aircraft parser calls it; the status
// frames' transmit-power raise is the controller handler's (handlers/controller.h).
#ifndef ROVENDALE_HANDLERS_AIRCRAFT_H
#define ROVENDALE_HANDLERS_AIRCRAFT_H

#include "reassembly.h"

#endif
