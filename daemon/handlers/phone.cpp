// Frames from the phone: relayed to the aircraft (text) and the controller (binary) by route
// byte, or run here as local commands that answer the phone with a reply frame.
//
// Runs only on the phone link thread, one frame at a time. Frames leave through the peers' write
// paths (link.h); their results are not examined (a broken connection is noticed by SIGPIPE and
// the link threads).
#include "handlers/phone.h"

#include "commands/upgrade.h"
#include "commands/wifi_settings.h"
#include "handlers/reply.h"
#include "link.h"
#include "main.h"
#include "protocol.h"
#include "reassembly.h"

#include <cstring>

namespace {

// Version texts, hardware version first.
const char *const version_texts[2] = {"T3HARD:YT3W60825", "T3W70715"};

// Largest frame whose text form fits the 0xC7 relay area.
constexpr int PHONE_C7_RELAY_MAX_FRAME = (PHONE_C7_RELAY_SIZE - 2) / 2;

// Relay to the aircraft: the frame's text form in one write, or "air sock fd error!!!" while the
// aircraft is not connected.
void relay_to_air(const unsigned char *frame, int n) {
    link_send_text(air_link, frame, n, phone_link.log.handler,
                   "write to air...: ", "air sock fd error!!!\n");
}

// Relay to the controller: the binary frame in one write, while the serial port is open. The
// serial link needs no text form, so any frame the reassembly delivers fits.
void relay_to_controller(const unsigned char *frame, int n) {
    if (!link_is_open(uart_link))
        return;
    DEBUG_LOG_BYTES_AS(phone_link.log.handler,
                       ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>write to uart...: ", frame,
                       n);
    uart_write(frame, n);
}

// Route 'b', type 0xC7. Only payload bytes (offsets 4 to n - 3) are stored or tested, so a
// short frame never reads past itself, and its checksum or end byte is never taken for phone
// data: a field byte the frame's payload lacks keeps its earlier value in phone_c7_bytes, and
// a selector byte it lacks does not select the aircraft.
void handle_phone_c7(const unsigned char *frame, int n) {
    int payload_end = n - 2; // first byte past the payload
    pthread_mutex_lock(&phone_c7_lock);
    for (int k = 0; k < PHONE_C7_BYTES_SIZE && PHONE_FIELDS_FIRST + k < payload_end; ++k)
        phone_c7_bytes[k] = frame[PHONE_FIELDS_FIRST + k];
    pthread_mutex_unlock(&phone_c7_lock);

    relay_to_controller(frame, n);

    int to_air = 0;
    if (PHONE_FIELDS_SELECT_A < payload_end) {
        unsigned char a = frame[PHONE_FIELDS_SELECT_A];
        to_air = a == 0xB9 || a == 0xBD || a == 0xB4;
    }
    if (!to_air && PHONE_FIELDS_SELECT_B < payload_end) {
        unsigned char b = frame[PHONE_FIELDS_SELECT_B];
        to_air = b == 0xAC || b == 0xA5;
    }
    if (to_air && link_text_size(n, phone_link.log.handler, PHONE_C7_RELAY_MAX_FRAME) > 0)
        relay_to_air(frame, n);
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

    switch (frame[3]) {
    case TYPE_SET_WIFI_MODE:
        return set_wifi_mode(buf, first, last);
    case TYPE_GET_UPGRADE_PROGRESS:
        return get_upgrade_progress(buf, first, last);
    case TYPE_SET_TXPOWER:
        return set_txpower(buf, first, last);
    case TYPE_SET_STA_SSID_KEY:
        return set_sta_ssid_key(buf, first, last);
    case TYPE_GET_SSIDS:
        return get_ssids(buf, first, last);
    case TYPE_SET_AP_KEY:
        return set_ap_key(buf, first, last);
    case TYPE_GET_FW_VERSION:
        if (bare)
            return get_version(buf, first, last, version_texts[1]);
        break;
    case TYPE_GET_HW_VERSION:
        if (bare)
            return get_version(buf, first, last, version_texts[0]);
        break;
    case TYPE_START_UPGRADE:
        if (bare)
            return start_upgrade(buf, first, last);
        break;
    default:
        break;
    }

    relay_to_controller(frame, last - first + 1);
    return 0;
}

} // namespace

int handle_phone_msg(unsigned char *buf, int first, int last) {
    int n = last - first + 1;
    // Every request carries the byte at offset 4 that replies echo; a frame too short to hold
    // it is no request (the reassembly delivers frames of any decoded length).
    if (n < ECHO_OFFSET + 1) {
        DEBUG_LOG("frame of %d bytes from phone is too short, dropped\n", n);
        return -1;
    }
    const unsigned char *frame = buf + first;

    last_phone_seq.store(frame[ECHO_OFFSET]);

    switch (frame[1]) {
    case ROUTE_A:
    case ROUTE_C:
    case ROUTE_D:
        relay_to_air(frame, n);
        return 0;
    case ROUTE_B:
        if (frame[3] == TYPE_PHONE_FIELDS) {
            handle_phone_c7(frame, n);
            return 0;
        }
        relay_to_air(frame, n);
        relay_to_controller(frame, n);
        return 0;
    case ROUTE_LOCAL:
        return handle_local_command(buf, first, last);
    default:
        // Not for anyone: dropped without a word.
        return -1;
    }
}
