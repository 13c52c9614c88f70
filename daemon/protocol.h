// What the bytes of a link frame mean: route bytes, frame types, the command frames the daemon
// sends to the controller, and the frame fields the handlers read. The frame's layout and its
// codec are in frame.h; which handler acts on which value is in handlers/.
#ifndef ROVENDALE_PROTOCOL_H
#define ROVENDALE_PROTOCOL_H

// ---- Route byte (frame offset 1) --------------------------------------------------------------
constexpr unsigned char ROUTE_A = 0x61;     // 'a': phone <-> aircraft
constexpr unsigned char ROUTE_B = 0x62;     // 'b': controller <-> phone / aircraft
constexpr unsigned char ROUTE_C = 0x63;     // 'c': phone -> aircraft
constexpr unsigned char ROUTE_D = 0x64;     // 'd': phone -> aircraft
constexpr unsigned char ROUTE_LOCAL = 0x6E; // 'n': the daemon itself; every frame it builds
constexpr unsigned char ROUTE_ECHO = 0xBF;  // from the controller: written back to it

// ---- Frame type (frame offset 3) --------------------------------------------------------------
// Status frames of the controller and the aircraft.
constexpr unsigned char TYPE_STATUS = 0xC6;
// Route-'b' frames that carry the phone's fields to the aircraft by way of the controller.
constexpr unsigned char TYPE_PHONE_FIELDS = 0xC7;
// Route-'b' frames of the controller that go to the phone only.
constexpr unsigned char TYPE_TO_PHONE_A3 = 0xA3;
constexpr unsigned char TYPE_TO_PHONE_A4 = 0xA4;
constexpr unsigned char TYPE_TO_PHONE_A5 = 0xA5;

// The phone's local commands (route 'n'), in the order the phone dispatch tests them.
constexpr unsigned char TYPE_SET_WIFI_MODE = 0xD3;
constexpr unsigned char TYPE_GET_UPGRADE_PROGRESS = 0xD2; // also the pushed progress frames
constexpr unsigned char TYPE_SET_TXPOWER = 0x21;
constexpr unsigned char TYPE_SET_STA_SSID_KEY = 0xD0;
constexpr unsigned char TYPE_GET_SSIDS = 0xD1;
constexpr unsigned char TYPE_SET_AP_KEY = 0xAB;
constexpr unsigned char TYPE_GET_FW_VERSION = 0x06;
constexpr unsigned char TYPE_GET_HW_VERSION = 0x07;
constexpr unsigned char TYPE_START_UPGRADE = 0xAC; // also the upgrade's final result
// Length byte of the bare requests above (0x06, 0x07, 0xAC): no payload beyond offset 4.
constexpr unsigned char BARE_REQUEST_LENGTH = 5;

// Value frame of the Wi-Fi monitor that lights the controller's Wi-Fi LED.
constexpr unsigned char TYPE_WIFI_LED = 0xE5;

// ---- Command frames to the controller (send_uart_cmd) -----------------------------------------
constexpr int CMD_START = 0xE0;         // three times when the serial link starts
constexpr int CMD_OPTION_R = 0xE1;      // option -r; also just before the module reboots
constexpr int CMD_UPGRADE_TAKEN = 0xE2; // an upgrade request is taken up
constexpr int CMD_OPTION_F = 0xE4;      // option -f
constexpr int CMD_OPTION_N = 0xE6;      // option -n

// ---- Frame fields ----------------------------------------------------------------------------
// Byte of every phone request that its reply echoes at the same offset.
constexpr int ECHO_OFFSET = 4;

// Status frames: a level (unsigned 16-bit, big-endian) that gates the transmit-power raise of
// both handlers and the controller's forwarding to the aircraft.
constexpr int STATUS_LEVEL = 8;
constexpr int STATUS_TXPOWER_LEVEL = 21;
constexpr int STATUS_FORWARD_LEVEL = 41;
// The controller's status frames also carry its position and a Wi-Fi restart request.
constexpr int STATUS_LATITUDE = 21;  // signed 32-bit, big-endian, 1e-7 degree
constexpr int STATUS_LONGITUDE = 25; // likewise
constexpr int STATUS_RESTART = 36;   // STATUS_RESTART_ASKED asks for a Wi-Fi restart
constexpr int STATUS_REGION_OK = 37; // STATUS_REGION_VALID lets region code and restart act
constexpr unsigned char STATUS_RESTART_ASKED = 0xFE;
constexpr unsigned char STATUS_REGION_VALID = 0x10;

// Phone-field frames: bytes 24 to 32 carry the phone's fields; from the phone, bytes 12 and 13
// select whether the aircraft needs the frame too.
constexpr int PHONE_FIELDS_FIRST = 24;
constexpr int PHONE_FIELDS_SELECT_A = 12; // 0xB9, 0xBD or 0xB4
constexpr int PHONE_FIELDS_SELECT_B = 13; // 0xAC or 0xA5

#endif
