// Frames from the controller's MCU, cut out of the serial stream: relayed to the phone or the
// aircraft in text form, or written back to the serial port, by route byte and type. The
// MCU's 0xC6 status frames also raise the transmit power, go to the aircraft once, follow the
// controller's position into a region code and can restart the Wi-Fi.
//
// Runs on the serial processing thread, without uart_buf_lock held; the frame lies in
// uart_buf and may be changed in place (0xC7 frames). Every log line carries the handler's
// name (uart_link.log.handler), whichever helper writes it.
#include "handlers/controller.h"

#include "link.h"
#include "main.h"
#include "platform.h"
#include "protocol.h"
#include "reassembly.h"

namespace {

constexpr int32_t RESTART_THROTTLE_MS = 5000;

const char TXPOWER_COMMAND[] = "iwconfig ath01 txpower 27";
const char VAP_OFF_COMMAND[] = "iwpriv ath0 vap_ind 0";
const char WIFI_RESTART_COMMAND[] = "wifi down && wifi up";

// Fields are read only when the frame holds all their bytes; a 0xC6 frame too short for a
// field skips the step that needs it.
int holds(int n, int offset, int size) {
    return offset + size <= n;
}

int32_t read_be32(const unsigned char *p) {
    uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return static_cast<int32_t>(v);
}

int relay_to_phone(const unsigned char *frame, int n) {
    if (phone_connected.load() != 1)
        return 0;
    return link_send_text(phone_link, frame, n, uart_link.log.handler, "write to phone...: ");
}

// The phone's 0xC7 fields replace bytes 24 to 32 of the frame and the checksum is computed
// again. Only payload bytes are replaced (never the checksum or the end byte of a short
// frame), and the new checksum goes to the frame's own checksum position, n - 2 (byte 36 of
// the usual 38-byte frame), so that a frame of another length stays well formed. A frame with
// no payload byte at those offsets is left as it is.
void substitute_phone_c7(unsigned char *frame, int n) {
    int payload_end = n - 2; // first byte past the payload
    if (PHONE_FIELDS_FIRST >= payload_end)
        return;
    pthread_mutex_lock(&phone_c7_lock);
    for (int k = 0; k < PHONE_C7_BYTES_SIZE && PHONE_FIELDS_FIRST + k < payload_end; ++k)
        frame[PHONE_FIELDS_FIRST + k] = phone_c7_bytes[k];
    pthread_mutex_unlock(&phone_c7_lock);
    frame[n - 2] = frame_checksum(frame, n);
}

int relay_to_air(unsigned char *frame, int n) {
    const char *func = uart_link.log.handler;
    if (air_connected.load() != 1) {
        DEBUG_LOG_AS(func, "air sock fd disconnected!!!\n");
        return -1;
    }
    if (link_text_size(n, func) < 0)
        return -1;
    const char *label = "write to air...: ";
    if (frame[3] == TYPE_PHONE_FIELDS && phone_connected.load() == 1) {
        // The log shows the frame as the MCU sent it, the aircraft gets the phone's fields.
        link_log_text(func, label, frame, n);
        substitute_phone_c7(frame, n);
        label = nullptr;
    }
    link_send_text(air_link, frame, n, func, label);
    return 0;
}

void restart_wifi_if_asked(const unsigned char *frame) {
    if (frame[STATUS_RESTART] != STATUS_RESTART_ASKED ||
        frame[STATUS_REGION_OK] != STATUS_REGION_VALID || wifi_mode.load() == 0)
        return;
    DEBUG_LOG_AS(uart_link.log.handler, "check if restart wifi or not...\n");
    if (wifi_restart_time == 0) {
        wifi_restart_time = now_ms();
        DEBUG_LOG_AS(uart_link.log.handler, "restart wifi...\n");
        platform_run(VAP_OFF_COMMAND);
        platform_run(WIFI_RESTART_COMMAND);
        vap_mode_set.store(0);
        wifi_mode.store(2);
        txpower_raised.store(0);
        c6_sent_to_air = 0;
    }
    // Differences of the wrapping 32-bit clock, taken without signed overflow.
    int32_t since = static_cast<int32_t>(static_cast<uint32_t>(now_ms()) -
                                         static_cast<uint32_t>(wifi_restart_time));
    if (since > RESTART_THROTTLE_MS)
        wifi_restart_time = 0;
}

// The 0xC6 actions; returns the result of the forwarding to the aircraft (0 when none).
int c6_actions(const unsigned char *frame, int n) {
    const char *func = uart_link.log.handler;
    int result = 0;
    DEBUG_LOG_AS(func,
                 "--------------------------->got c6 from uart--------------------------->\n");

    int level = status_level(frame, n);
    raise_txpower_at(level);
    if (level >= STATUS_FORWARD_LEVEL && c6_sent_to_air == 0) {
        c6_sent_to_air = 1;
        result = link_send_text(
            air_link, frame, n, func,
            "write ------------- c6 ---------- to air...: ", "air sock fd disconnected!!!\n");
    }

    if (holds(n, STATUS_LATITUDE, 4) && holds(n, STATUS_LONGITUDE, 4) &&
        holds(n, STATUS_REGION_OK, 1)) {
        int region =
            find_region(read_be32(frame + STATUS_LONGITUDE), read_be32(frame + STATUS_LATITUDE));
        int old = country_code.load();
        if (region != -1 && region != old && frame[STATUS_REGION_OK] == STATUS_REGION_VALID) {
            DEBUG_LOG_AS(func,
                         "*************************** detect country code change: %d --> %d\n", old,
                         region);
            country_code.store(region);
        }
    }

    if (holds(n, STATUS_RESTART, 2))
        restart_wifi_if_asked(frame);
    return result;
}

} // namespace

int status_level(const unsigned char *frame, int n) {
    return holds(n, STATUS_LEVEL, 2) ? (frame[STATUS_LEVEL] << 8) | frame[STATUS_LEVEL + 1] : 0;
}

void raise_txpower_at(int level) {
    if (level >= STATUS_TXPOWER_LEVEL && txpower_raised.load() == 0) {
        platform_run(TXPOWER_COMMAND);
        txpower_raised.store(1);
    }
}

int find_region(int32_t longitude, int32_t latitude) {
    for (int row = 0; row < 3; ++row) {
        const int32_t *box = region_table[row];
        if (box[0] <= longitude && longitude <= box[1] && box[2] <= latitude && latitude <= box[3])
            return row;
    }
    return -1;
}

int handle_uart_msg(unsigned char *buf, int first, int last) {
    unsigned char *frame = buf + first;
    int n = last - first + 1;
    // Route and type are bytes 1 and 3; a shorter frame has no type to route on.
    if (n < 4) {
        DEBUG_LOG("**********receive invalid msg from uart on rovendale!!!\n");
        return -1;
    }
    unsigned char route = frame[1];
    unsigned char type = frame[3];

    if (route == ROUTE_LOCAL)
        return relay_to_phone(frame, n);
    if (route == ROUTE_B) {
        if (type == TYPE_TO_PHONE_A3 || type == TYPE_TO_PHONE_A4 || type == TYPE_TO_PHONE_A5)
            return relay_to_phone(frame, n);
        if (type == TYPE_STATUS) {
            int result = c6_actions(frame, n);
            if (phone_connected.load() == 1)
                result = relay_to_phone(frame, n);
            return result;
        }
        return relay_to_air(frame, n);
    }
    if (route == ROUTE_ECHO) {
        uart_write(frame, n);
        return 0;
    }
    DEBUG_LOG("**********receive invalid msg from uart on rovendale!!!\n");
    return -1;
}
