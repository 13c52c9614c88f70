// Wi-Fi status monitor thread.
#include "monitor.h"

#include "frame.h"
#include "link.h"
#include "main.h"
#include "platform.h"
#include "protocol.h"

#include <iwinfo.h>

#include <cstring>
#include <unistd.h>

// Cleared at the start of each pass and then filled by the backend's bssid call.
char bssid_text[BSSID_TEXT_SIZE];

namespace {

// The passes run in a function of their own; their log lines name the monitor's thread.
const char MONITOR_THREAD[] = "wifi_status_handler";

const char STATION_IFNAME[] = "ath01";
// The all-zero BSSID means the station is not associated. It is compared over its 17 characters
// without the terminator, and a match ends the pass before the LED frame is sent.
const char NOT_ASSOCIATED[] = "00:00:00:00:00:00";
constexpr int STATE_TEXT_SIZE = 32;
constexpr useconds_t PASS_PAUSE_US = 100000;

} // namespace

int send_value_frame(int type, int value) {
    unsigned char frame[VALUE_FRAME_SIZE];
    build_value_frame(frame, type, value);
    uart_write(frame, VALUE_FRAME_SIZE);
    return 0;
}

void wifi_status_init() {
    char out[4 + 1];
    memset(out, 0, sizeof(out));
    if (platform_read("uci get wireless.sta.disabled 2>/dev/null", out, 4) < 0)
        return;
    // Only the first character counts: '0' sets wifi_mode to 2 and '1' sets it to 0. Any other
    // text, or a failed read, leaves wifi_mode unchanged.
    if (out[0] == '0')
        wifi_mode = 2;
    else if (out[0] == '1')
        wifi_mode = 0;
}

void wifi_status_pass() {
    // Passes do nothing until uart_data_seen is 1.
    if (uart_data_seen != 1)
        return;
    const struct iwinfo_ops *backend = iwinfo_backend(STATION_IFNAME);
    if (backend == nullptr)
        return;
    memset(bssid_text, 0, sizeof(bssid_text));
    if (backend->bssid(STATION_IFNAME, bssid_text) != 0)
        return;
    if (strncmp(bssid_text, NOT_ASSOCIATED, sizeof(NOT_ASSOCIATED) - 1) == 0)
        return;

    // One byte more than is read, so the text always ends inside the buffer.
    char state[STATE_TEXT_SIZE + 1];
    memset(state, 0, sizeof(state));
    if (platform_read("wpa_cli -p /var/run/wpa_supplicant-ath01 -i ath01 status | grep "
                      "wpa_state 2>/dev/null",
                      state, STATE_TEXT_SIZE) < 0)
        return;
    const char *equals = strchr(state, '=');
    DEBUG_LOG_AS(MONITOR_THREAD, "..............light wifi led on....................: %s\n",
                 state);
    // The text after '=' must begin "COMPLETED". The LED frame then goes out on every such pass,
    // while the vap command runs once as long as vap_mode_set stays 1.
    if (equals != nullptr && strncmp(equals + 1, "COMPLETED", 9) == 0) {
        send_value_frame(TYPE_WIFI_LED, 1);
        if (vap_mode_set == 0 && wifi_mode == 2) {
            DEBUG_LOG_AS(MONITOR_THREAD,
                         ">>>>>>>>>>>>>>>>>>>> set wifi to vap mode <<<<<<<<<<<<<<<<<<<<<<\n");
            platform_run("iwpriv ath0 vap_ind 1");
            vap_mode_set = 1;
        }
    }
}

void *wifi_status_handler(void *) {
    wifi_status_init();
    for (;;) {
        wifi_status_pass();
        usleep(PASS_PAUSE_US);
    }
    // The loop has no exit, so this return is never reached.
    return nullptr;
}
