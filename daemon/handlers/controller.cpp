// Frames from the controller's MCU, cut out of the serial stream: relayed to the phone or the
// aircraft in text form, or written back to the serial port, by route byte and type. The
// MCU's 0xC6 status frames also raise the transmit power, go to the aircraft once, follow the
// controller's position into a region code and can restart the Wi-Fi.
//
// Runs on the serial processing thread, without uart_buf_lock held; the frame lies in
// uart_buf and may be changed in place (0xC7 frames).
#include "handlers/controller.h"

#include "frame.h"
#include "links/air.h"
#include "links/phone.h"
#include "main.h"
#include "platform.h"
#include "reassembly.h"

#include <cstring>
#include <unistd.h>

// Every log line of this handler carries its name, whichever helper writes it.
#define UART_MSG_LOG(...)                                                                          \
    do {                                                                                           \
        if (debug_enabled.load(std::memory_order_relaxed))                                         \
            debug_log_at(__LINE__, "handle_uart_msg", __VA_ARGS__);                                \
    } while (0)
#define UART_MSG_LOG_BYTES(label, data, n)                                                         \
    do {                                                                                           \
        if (debug_enabled.load(std::memory_order_relaxed))                                         \
            debug_log_bytes_at(__LINE__, "handle_uart_msg", (label), (data), (n));                 \
    } while (0)

namespace {

constexpr unsigned char ROUTE_B = 0x62;
constexpr unsigned char ROUTE_ECHO = 0xBF;

constexpr unsigned char TYPE_C6 = 0xC6;
constexpr unsigned char TYPE_C7 = 0xC7;

// Text area of one call: holds the text form of any frame that has one.
constexpr int TEXT_SIZE = 512;

// 0xC6 fields.
constexpr int C6_LEVEL = 8;      // bytes 8-9, unsigned big-endian
constexpr int C6_LATITUDE = 21;  // bytes 21-24, signed big-endian, 1e-7 degree
constexpr int C6_LONGITUDE = 25; // bytes 25-28
constexpr int C6_RESTART = 36;   // 0xFE asks for a Wi-Fi restart
constexpr int C6_REGION_OK = 37; // 0x10 lets the region code and the restart check act
constexpr int TXPOWER_LEVEL = 21;
constexpr int FORWARD_LEVEL = 41;
constexpr int32_t RESTART_THROTTLE_MS = 5000;

// 0xC7 bytes that carry the phone's fields.
constexpr int C7_FIELDS_FIRST = 24;

const char TXPOWER_COMMAND[] = "iwconfig ath01 txpower 27";
const char VAP_OFF_COMMAND[] = "iwpriv ath0 vap_ind 0";
const char WIFI_RESTART_COMMAND[] = "wifi down && wifi up";

// Fields are read only when the frame holds all their bytes; a 0xC6 frame too short for a
// field skips the step that needs it (a missing level counts as below every threshold).
int holds(int n, int offset, int size) {
    return offset + size <= n;
}

int32_t read_be32(const unsigned char *p) {
    uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return static_cast<int32_t>(v);
}

// Text form into text; -1 (logged) for a frame too long for it: the text form exists only for
// frames of up to FRAME_MAX_TEXT_SIZE bytes, so a longer serial frame is not relayed as text.
int text_form(const unsigned char *frame, int n, char *text) {
    int len = frame_to_hex(frame, text, n);
    if (len < 0)
        UART_MSG_LOG("frame of %d bytes is too long to relay as text, dropped\n", n);
    return len;
}

int relay_to_phone(const unsigned char *frame, int n) {
    if (phone_connected.load() != 1)
        return 0;
    char text[TEXT_SIZE];
    memset(text, 0, sizeof(text));
    int len = text_form(frame, n, text);
    if (len < 0)
        return -1;
    UART_MSG_LOG_BYTES("write to phone...: ", text, len);
    return phone_write(text, len);
}

// The phone's 0xC7 fields replace bytes 24 to 32 of the frame and the checksum is computed
// again. Only payload bytes are replaced (never the checksum or the end byte of a short
// frame), and the new checksum goes to the frame's own checksum position, n - 2 (byte 36 of
// the usual 38-byte frame), so that a frame of another length stays well formed. A frame with
// no payload byte at those offsets is left as it is.
void substitute_phone_c7(unsigned char *frame, int n) {
    int payload_end = n - 2; // first byte past the payload
    if (C7_FIELDS_FIRST >= payload_end)
        return;
    pthread_mutex_lock(&phone_c7_lock);
    for (int k = 0; k < PHONE_C7_BYTES_SIZE && C7_FIELDS_FIRST + k < payload_end; ++k)
        frame[C7_FIELDS_FIRST + k] = phone_c7_bytes[k];
    pthread_mutex_unlock(&phone_c7_lock);
    frame[n - 2] = frame_checksum(frame, n);
}

int relay_to_air(unsigned char *frame, int n) {
    if (air_connected.load() != 1) {
        UART_MSG_LOG("air sock fd disconnected!!!\n");
        return -1;
    }
    char text[TEXT_SIZE];
    memset(text, 0, sizeof(text));
    int len = text_form(frame, n, text);
    if (len < 0)
        return -1;
    UART_MSG_LOG_BYTES("write to air...: ", text, len);
    if (frame[3] == TYPE_C7 && phone_connected.load() == 1) {
        substitute_phone_c7(frame, n);
        len = frame_to_hex(frame, text, n);
    }
    air_write(text, len);
    return 0;
}

void restart_wifi_if_asked(const unsigned char *frame) {
    if (frame[C6_RESTART] != 0xFE || frame[C6_REGION_OK] != 0x10 || wifi_mode.load() == 0)
        return;
    UART_MSG_LOG("check if restart wifi or not...\n");
    if (wifi_restart_time == 0) {
        wifi_restart_time = now_ms();
        UART_MSG_LOG("restart wifi...\n");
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
    int result = 0;
    UART_MSG_LOG("--------------------------->got c6 from uart--------------------------->\n");

    int level = holds(n, C6_LEVEL, 2) ? (frame[C6_LEVEL] << 8) | frame[C6_LEVEL + 1] : 0;
    if (level >= TXPOWER_LEVEL) {
        if (txpower_raised.load() == 0) {
            platform_run(TXPOWER_COMMAND);
            txpower_raised.store(1);
        }
        if (level >= FORWARD_LEVEL && c6_sent_to_air == 0) {
            c6_sent_to_air = 1;
            char text[TEXT_SIZE];
            memset(text, 0, sizeof(text));
            int len = text_form(frame, n, text);
            if (len < 0) {
                result = -1;
            } else if (air_connected.load() == 1) {
                UART_MSG_LOG_BYTES("write ------------- c6 ---------- to air...: ", text, len);
                result = air_write(text, len);
            } else {
                UART_MSG_LOG("air sock fd disconnected!!!\n");
                result = -1;
            }
        }
    }

    if (holds(n, C6_LATITUDE, 4) && holds(n, C6_LONGITUDE, 4) && holds(n, C6_REGION_OK, 1)) {
        int region = find_region(read_be32(frame + C6_LONGITUDE), read_be32(frame + C6_LATITUDE));
        int old = country_code.load();
        if (region != -1 && region != old && frame[C6_REGION_OK] == 0x10) {
            UART_MSG_LOG("*************************** detect country code change: %d --> %d\n", old,
                         region);
            country_code.store(region);
        }
    }

    if (holds(n, C6_RESTART, 2))
        restart_wifi_if_asked(frame);
    return result;
}

} // namespace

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
        UART_MSG_LOG("**********receive invalid msg from uart on rovendale!!!\n");
        return -1;
    }
    unsigned char route = frame[1];
    unsigned char type = frame[3];

    if (route == ROUTE_LOCAL)
        return relay_to_phone(frame, n);
    if (route == ROUTE_B) {
        if (type == 0xA3 || type == 0xA4 || type == 0xA5)
            return relay_to_phone(frame, n);
        if (type == TYPE_C6) {
            int result = c6_actions(frame, n);
            if (phone_connected.load() == 1)
                result = relay_to_phone(frame, n);
            return result;
        }
        return relay_to_air(frame, n);
    }
    if (route == ROUTE_ECHO) {
        int fd = uart_fd.load();
        if (fd > 0) {
            ssize_t ignored = write(fd, frame, static_cast<size_t>(n));
            (void)ignored;
        }
        return 0;
    }
    UART_MSG_LOG("**********receive invalid msg from uart on rovendale!!!\n");
    return -1;
}
