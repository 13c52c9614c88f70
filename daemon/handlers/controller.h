// Handling of the frames the controller's MCU sends on the serial line: relays to the phone or
// the aircraft by route byte and type, the writes back to the serial port, and the local
// actions of the MCU's 0xC6 status frames.
//
// handle_uart_msg itself is declared in reassembly.h, whose serial parser calls it.
#ifndef ROVENDALE_HANDLERS_CONTROLLER_H
#define ROVENDALE_HANDLERS_CONTROLLER_H

#include <cstdint>

// Region code of a position (1e-7 degree, east and north positive): the first row of
// region_table, tried in the order 0, 1, 2, whose box holds it (bounds included), else -1.
int find_region(int32_t longitude, int32_t latitude);

#endif
