// Wi-Fi status monitor: watches the station interface "ath01" and tells the MCU to light the
// Wi-Fi LED while the station is associated; switches the driver's vap mode on once per Wi-Fi
// start in station plus access point mode.
#ifndef ROVENDALE_MONITOR_H
#define ROVENDALE_MONITOR_H

// BSSID of "ath01" as the wireless information backend last reported it.
constexpr int BSSID_TEXT_SIZE = 32;
extern char bssid_text[BSSID_TEXT_SIZE];

// Sends the 8-byte value frame B5 6E 06 type 00 value checksum AA to the MCU (uart_write);
// returns 0.
int send_value_frame(int type, int value);

// The start-up query of the station's disabled setting, which gives wifi_mode its start value.
void wifi_status_init();
// One pass of the monitor (without the pause that follows every pass).
void wifi_status_pass();
// Thread body, started once by main: the start-up query, then a pass every 100 ms for the life
// of the process.
void *wifi_status_handler(void *arg);

#endif
