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

// The transmit-power raise that the status frames of the controller and of the aircraft share:
// the level of an n-byte status frame (bytes 8-9, unsigned big-endian; 0, below every
// threshold, for a frame too short to hold it), and the raise itself, which runs
// "iwconfig ath01 txpower 27" at STATUS_TXPOWER_LEVEL and above once until the next Wi-Fi
// restart clears txpower_raised.
int status_level(const unsigned char *frame, int n);
void raise_txpower_at(int level);

#endif
