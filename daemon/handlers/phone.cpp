// Frames from the phone: relayed to the aircraft (text) and the controller (binary) by route
// byte, or run here as local commands that answer the phone with a reply frame.
//
// Runs only on the phone link thread, one frame at a time. Writes to the peers' descriptors
// are single write calls made after testing the link's connected flag; their results are not
// examined (a broken connection is noticed by SIGPIPE and the link threads).
#include "handlers/phone.h"

#include "commands/upgrade.h"
#include "commands/wifi_settings.h"
#include "frame.h"
#include "links/air.h"
#include "links/phone.h"
#include "main.h"
#include "reassembly.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr unsigned char ROUTE_A = 0x61;
constexpr unsigned char ROUTE_B = 0x62;
constexpr unsigned char ROUTE_C = 0x63;
constexpr unsigned char ROUTE_D = 0x64;

constexpr unsigned char TYPE_C7 = 0xC7;
constexpr unsigned char TYPE_GET_UPGRADE_PROGRESS = 0xD2;
constexpr unsigned char TYPE_GET_FW_VERSION = 0x06;
constexpr unsigned char TYPE_GET_HW_VERSION = 0x07;

// Length byte of a bare request (no payload beyond the offset-4 byte).
constexpr unsigned char BARE_REQUEST_LENGTH = 5;

// Offsets read from the phone's 0xC7 frames.
constexpr int C7_FIELDS_FIRST = 24; // 1 + 4 + 4 bytes, offsets 24 to 32
constexpr int C7_SELECT_A = 12;     // 0xB9, 0xBD or 0xB4: the aircraft needs the frame too
constexpr int C7_SELECT_B = 13;     // 0xAC or 0xA5: likewise

// Version texts, hardware version first.
const char *const version_texts[2] = {"T3HARD:YT3W60825", "T3W70715"};

// Frame offset of the byte every reply echoes.
constexpr int ECHO_OFFSET = 4;

unsigned char echo_byte(const unsigned char *buf, int first, int last) {
    return last - first >= ECHO_OFFSET ? buf[first + ECHO_OFFSET] : 0;
}

// Relay to the aircraft: the frame's text form, built in the caller's area, in one write.
// A frame without a text form (more than FRAME_MAX_TEXT_SIZE bytes, or more than the area
// holds) is refused here; nothing is written past the area.
void relay_to_air(const unsigned char *frame, int n, char *area, int area_size) {
    if (frame_text_size(n) > area_size || frame_to_hex(frame, area, n) < 0) {
        PHONE_LOG("frame of %d bytes is too long to relay as text, dropped\n", n);
        return;
    }
    int len = frame_text_size(n);
    if (air_connected.load() == 1) {
        PHONE_LOG_BYTES("write to air...: ", area, len);
        air_write(area, len);
    } else {
        PHONE_LOG("air sock fd error!!!\n");
    }
}

// Relay to the controller: the binary frame in one write. The serial link needs no text form,
// so any frame the reassembly delivers fits.
void relay_to_controller(const unsigned char *frame, int n) {
    PHONE_LOG_BYTES(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>write to uart...: ", frame, n);
    ssize_t ignored = write(uart_fd.load(), frame, static_cast<size_t>(n));
    (void)ignored;
}

// Route 'b', type 0xC7. Only payload bytes (offsets 4 to n - 3) are stored or tested, so a
// short frame never reads past itself, and its checksum or end byte is never taken for phone
// data: a field byte the frame's payload lacks keeps its earlier value in phone_c7_bytes, and
// a selector byte it lacks does not select the aircraft.
void handle_phone_c7(const unsigned char *frame, int n, char *text, int text_size) {
    int payload_end = n - 2; // first byte past the payload
    pthread_mutex_lock(&phone_c7_lock);
    for (int k = 0; k < PHONE_C7_BYTES_SIZE && C7_FIELDS_FIRST + k < payload_end; ++k)
        phone_c7_bytes[k] = frame[C7_FIELDS_FIRST + k];
    pthread_mutex_unlock(&phone_c7_lock);

    if (uart_fd.load() > 0)
        relay_to_controller(frame, n);

    int to_air = 0;
    if (C7_SELECT_A < payload_end) {
        unsigned char a = frame[C7_SELECT_A];
        to_air = a == 0xB9 || a == 0xBD || a == 0xB4;
    }
    if (!to_air && C7_SELECT_B < payload_end) {
        unsigned char b = frame[C7_SELECT_B];
        to_air = b == 0xAC || b == 0xA5;
    }
    if (to_air)
        relay_to_air(frame, n, text, text_size);
}

int get_upgrade_progress(const unsigned char *buf, int first, int last) {
    // Read without the upgrade lock: a whole int, at worst one step old.
    return send_value_reply(buf, first, last, upgrade_process.load() & 0xFF);
}

int get_version(const unsigned char *buf, int first, int last, const char *text) {
    return send_data_reply(buf, first, last, reinterpret_cast<const unsigned char *>(text),
                           static_cast<int>(strlen(text)));
}

// Route 'n': the local commands; any other frame goes to the controller unanswered.
int handle_local_command(unsigned char *buf, int first, int last) {
    const unsigned char *frame = buf + first;
    int bare = frame[2] == BARE_REQUEST_LENGTH;

    // ---- Local commands of route 'n', by type ----
    switch (frame[3]) {
    case 0xD3: // set_wifi_mode
        return set_wifi_mode(buf, first, last);
    case TYPE_GET_UPGRADE_PROGRESS:
        return get_upgrade_progress(buf, first, last);
    case 0x21: // set_txpower
        return set_txpower(buf, first, last);
    case 0xD0: // set_sta_ssid_key
        return set_sta_ssid_key(buf, first, last);
    case 0xD1: // get_ssids
        return get_ssids(buf, first, last);
    case 0xAB: // set_ap_key
        return set_ap_key(buf, first, last);
    case TYPE_GET_FW_VERSION:
        if (bare)
            return get_version(buf, first, last, version_texts[1]);
        break;
    case TYPE_GET_HW_VERSION:
        if (bare)
            return get_version(buf, first, last, version_texts[0]);
        break;
    case 0xAC: // start_upgrade
        if (bare)
            return start_upgrade(buf, first, last);
        break;
    default:
        break;
    }
    // ---- end of the local commands ----

    relay_to_controller(frame, last - first + 1);
    return 0;
}

} // namespace

void phone_log_line_at(int line, const char *fmt, ...) {
    char message[512];
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    int ends_line = len > 0 && len < static_cast<int>(sizeof(message)) && message[len - 1] == '\n';
    debug_log_at(line, "handle_phone_msg", ends_line ? "%s" : "%s\n", message);
}

int send_reply_frame(const unsigned char *reply, int size) {
    char text[PHONE_TEXT_LINE_SIZE];
    memset(text, 0, sizeof(text));
    if (size < 1 || frame_text_size(size) > PHONE_TEXT_LINE_SIZE ||
        frame_to_hex(reply, text, size) < 0) {
        PHONE_LOG("reply of %d bytes has no text form, dropped\n", size);
        return -1;
    }
    if (phone_connected.load() != 1)
        return 0;
    int len = frame_text_size(size);
    PHONE_LOG_BYTES("write to phone...: ", text, len);
    return phone_write(text, len);
}

int build_data_reply(const unsigned char *buf, int first, int last, const unsigned char *payload,
                     int n, unsigned char *reply, int reply_size) {
    int size = n + 7;
    if (n < 0 || size > reply_size || size > FRAME_MAX_TEXT_SIZE)
        return -1;
    reply[0] = FRAME_START;
    reply[1] = ROUTE_LOCAL;
    reply[2] = static_cast<unsigned char>(n + 5);
    reply[3] = buf[first + 3];
    reply[4] = echo_byte(buf, first, last);
    if (n > 0)
        memcpy(reply + 5, payload, static_cast<size_t>(n));
    reply[size - 2] = frame_checksum(reply, size);
    reply[size - 1] = FRAME_END;
    return size;
}

int send_data_reply(const unsigned char *buf, int first, int last, const unsigned char *payload,
                    int n) {
    unsigned char reply[PHONE_REPLY_SIZE];
    memset(reply, 0, sizeof(reply));
    int size = build_data_reply(buf, first, last, payload, n, reply, sizeof(reply));
    if (size < 0) {
        PHONE_LOG("data reply of %d payload bytes does not fit, dropped\n", n);
        return -1;
    }
    return send_reply_frame(reply, size);
}

int send_value_reply(const unsigned char *buf, int first, int last, int value) {
    unsigned char reply[VALUE_FRAME_SIZE];
    build_value_frame(reply, buf[first + 3], value);
    reply[4] = echo_byte(buf, first, last);
    reply[6] = frame_checksum(reply, VALUE_FRAME_SIZE);
    return send_reply_frame(reply, VALUE_FRAME_SIZE);
}

int handle_phone_msg(unsigned char *buf, int first, int last) {
    int n = last - first + 1;
    // Every request carries the byte at offset 4 that replies echo; a frame too short to hold
    // it is no request (the reassembly delivers frames of any decoded length).
    if (n < ECHO_OFFSET + 1) {
        PHONE_LOG("frame of %d bytes from phone is too short, dropped\n", n);
        return -1;
    }
    const unsigned char *frame = buf + first;
    char text[PHONE_TEXT_LINE_SIZE];
    memset(text, 0, sizeof(text));

    last_phone_seq.store(frame[ECHO_OFFSET]);

    switch (frame[1]) {
    case ROUTE_A:
    case ROUTE_C:
    case ROUTE_D:
        relay_to_air(frame, n, text, sizeof(text));
        return 0;
    case ROUTE_B:
        if (frame[3] == TYPE_C7) {
            char c7_text[PHONE_C7_RELAY_SIZE];
            memset(c7_text, 0, sizeof(c7_text));
            handle_phone_c7(frame, n, c7_text, sizeof(c7_text));
            return 0;
        }
        relay_to_air(frame, n, text, sizeof(text));
        if (uart_fd.load() > 0)
            relay_to_controller(frame, n);
        return 0;
    case ROUTE_LOCAL:
        return handle_local_command(buf, first, last);
    default:
        // Not for anyone: dropped without a word.
        return -1;
    }
}
