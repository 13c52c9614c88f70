// Wi-Fi settings commands of the phone: transmit power, access point password, station SSID
// and key, the SSID query and the Wi-Fi mode. Each is entered from the phone dispatch with the
// request frame (bytes first to last inclusive, first at its 0xB5 byte), runs its command lines
// through the platform seam and answers with at most one reply frame.
#ifndef ROVENDALE_COMMANDS_WIFI_SETTINGS_H
#define ROVENDALE_COMMANDS_WIFI_SETTINGS_H

#include <cstddef>

// Size of the string area that holds the phone's SSID, key and password texts.
constexpr int WIFI_STRING_AREA_SIZE = 64;
// Size of the area a shell command line is built in. It holds the longest line these commands
// build with a quoted phone text, where every byte of a 63-character SSID may be a quote that
// becomes four characters.
constexpr int WIFI_COMMAND_LINE_SIZE = 512;

int set_txpower(const unsigned char *buf, int first, int last);
int set_ap_key(const unsigned char *buf, int first, int last);
int set_sta_ssid_key(const unsigned char *buf, int first, int last);
int get_ssids(const unsigned char *buf, int first, int last);
int set_wifi_mode(const unsigned char *buf, int first, int last);

// 1 when the text (up to its first zero byte) is shorter than 64 characters and holds no byte
// of 0x80 or above, else 0.
int is_valid_ssid(const char *text);
// 1 when the text is 5 or 8 to 20 characters long and holds no byte of 0x80 or above, else 0.
int is_valid_key(const char *text);

// Writes text as one single-quoted shell word into out (each embedded quote written as '\'' ),
// terminated. Returns the length written, or -1 when it does not fit out_size (out then holds
// an empty text).
int shell_quote(const char *text, char *out, size_t out_size);

#endif
