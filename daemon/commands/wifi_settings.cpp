// Wi-Fi settings commands of the phone (route 'n'): every setting goes through the platform's
// configuration tool, run one command line at a time through the platform seam.
#include "commands/wifi_settings.h"

#include "frame.h"
#include "handlers/reply.h"
#include "link.h"
#include "main.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Frame offsets of a request (absolute, from the 0xB5 byte).
constexpr int OFF_LENGTH = 2;
constexpr int OFF_PAYLOAD = 5;

// Prefix that marks the aircraft's own access point, whose 5-character keys are WEP keys.
const char AIRCRAFT_SSID_PREFIX[] = "tessalineK7_air_";

// Payload length of a request, bounded by the frame itself: -1 when the length byte is below 5
// or names payload bytes that the frame does not hold (the payload must end before the
// checksum byte). Nothing outside first..last is read on the strength of the length byte.
int payload_length(const unsigned char *buf, int first, int last) {
    int frame_size = last - first + 1;
    if (frame_size < 3)
        return -1;
    int length = buf[first + OFF_LENGTH];
    if (length < OFF_PAYLOAD || length > frame_size - 2)
        return -1;
    return length - OFF_PAYLOAD;
}

// Runs "<prefix><quoted text><suffix>". The phone's SSIDs, keys and passwords go to the shell
// single-quoted, so that the configuration tool receives exactly the bytes the phone sent as
// one argument, whatever they hold (quotes, ';', '$()', backticks, blanks, newlines). Numbers
// and texts of our own (the WEP key's hex form) stay unquoted.
void run_with_text(const char *prefix, const char *text, const char *suffix) {
    char quoted[WIFI_COMMAND_LINE_SIZE];
    char line[WIFI_COMMAND_LINE_SIZE];
    if (shell_quote(text, quoted, sizeof(quoted)) < 0)
        return;
    int n = snprintf(line, sizeof(line), "%s%s%s", prefix, quoted, suffix);
    if (n < 0 || n >= static_cast<int>(sizeof(line)))
        return;
    platform_run(line);
}

int text_has_high_byte(const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80)
            return 1;
    }
    return 0;
}

} // namespace

int shell_quote(const char *text, char *out, size_t out_size) {
    size_t pos = 0;
    auto put = [&](char c) {
        if (pos + 1 >= out_size)
            return false;
        out[pos++] = c;
        return true;
    };
    bool ok = out_size > 0 && put('\'');
    for (const char *p = text; ok && *p != '\0'; ++p) {
        if (*p == '\'')
            ok = put('\'') && put('\\') && put('\'') && put('\'');
        else
            ok = put(*p);
    }
    ok = ok && put('\'');
    if (!ok) {
        if (out_size > 0)
            out[0] = '\0';
        return -1;
    }
    out[pos] = '\0';
    return static_cast<int>(pos);
}

int is_valid_ssid(const char *text) {
    size_t len = strnlen(text, WIFI_STRING_AREA_SIZE);
    if (len >= WIFI_STRING_AREA_SIZE)
        return 0;
    return text_has_high_byte(text) ? 0 : 1;
}

int is_valid_key(const char *text) {
    size_t len = strnlen(text, 21);
    if (len != 5 && (len < 8 || len > 20))
        return 0;
    return text_has_high_byte(text) ? 0 : 1;
}

int set_txpower(const unsigned char *buf, int first, int last) {
    // The power byte sits at offset 5; a request without it is refused rather than read past.
    int value = 1;
    if (payload_length(buf, first, last) >= 1) {
        int p = buf[first + OFF_PAYLOAD];
        if (p >= 16 && p <= 27) {
            char line[WIFI_COMMAND_LINE_SIZE];
            snprintf(line, sizeof(line), "uci set userconfig.userconfig.txpower=%d", p);
            platform_run(line);
            snprintf(line, sizeof(line), "uci set wireless.wifi0.txpower=%d && uci commit", p);
            platform_run(line);
            DEBUG_LOG_AS(phone_link.log.handler, "set txpower to %d\n", p);
            value = 0;
        } else {
            DEBUG_LOG_AS(phone_link.log.handler, "txpower(16~27) is not valid: %d\n", p);
        }
    } else {
        DEBUG_LOG_AS(phone_link.log.handler, "msg too short!!!\n");
    }
    send_value_reply(buf, first, last, value);
    return 0;
}

int set_ap_key(const unsigned char *buf, int first, int last) {
    int value = 1;
    int n = payload_length(buf, first, last);
    if (n < 0) {
        DEBUG_LOG_AS(phone_link.log.handler, "msg too short!!!\n");
    } else if (n >= 21) {
        DEBUG_LOG_AS(phone_link.log.handler, "password to long!!!\n");
    } else {
        char text[WIFI_STRING_AREA_SIZE];
        memset(text, 0, sizeof(text));
        memcpy(text, buf + first + OFF_PAYLOAD, static_cast<size_t>(n));
        if (is_valid_key(text)) {
            run_with_text("uci set userconfig.userconfig.ap_key=", text, "");
            run_with_text("uci set wireless.ap.key=", text, " && uci commit");
            DEBUG_LOG_AS(phone_link.log.handler, "set password to: %s\n", text);
            value = 0;
        } else {
            DEBUG_LOG_AS(phone_link.log.handler, "password not valid!!!\n");
        }
    }
    send_value_reply(buf, first, last, value);
    return 0;
}

int set_sta_ssid_key(const unsigned char *buf, int first, int last) {
    int n = payload_length(buf, first, last);
    if (n < 0) {
        DEBUG_LOG_AS(phone_link.log.handler, "msg too short!!!\n");
        send_value_reply(buf, first, last, 1);
        return 0;
    }
    // The SSID, its zero byte, the key and the terminator written after the payload must all
    // lie inside the string area; a longer payload is refused before anything is copied.
    if (n >= WIFI_STRING_AREA_SIZE) {
        DEBUG_LOG_AS(phone_link.log.handler, "msg too long!!!\n");
        send_value_reply(buf, first, last, 1);
        return 0;
    }
    char area[WIFI_STRING_AREA_SIZE];
    memset(area, 0, sizeof(area));
    memcpy(area, buf + first + OFF_PAYLOAD, static_cast<size_t>(n));
    area[n] = '\0';

    const char *ssid = area;
    size_t ssid_len = strnlen(ssid, sizeof(area));
    // A payload without a zero byte holds no key: the key is then the empty text.
    const char *key = "";
    if (static_cast<int>(ssid_len) < n)
        key = area + ssid_len + 1;
    size_t key_len = strnlen(key, sizeof(area) - (ssid_len + 1));

    if (ssid_len >= WIFI_STRING_AREA_SIZE) {
        DEBUG_LOG_AS(phone_link.log.handler, "ssid too long!!!\n");
        send_value_reply(buf, first, last, 1);
        return 0;
    }
    if (key_len >= 21) {
        DEBUG_LOG_AS(phone_link.log.handler, "passwd too long!!!\n");
        send_value_reply(buf, first, last, 1);
        return 0;
    }

    int value;
    int aircraft = 0;
    if (is_valid_ssid(ssid)) {
        run_with_text("uci set userconfig.userconfig.sta_ssid=", ssid, "");
        run_with_text("uci set wireless.sta.ssid=", ssid, "");
        DEBUG_LOG_AS(phone_link.log.handler, "set sta_ssid to %s\n", ssid);
        value = 0;
        aircraft = strncmp(ssid, AIRCRAFT_SSID_PREFIX, sizeof(AIRCRAFT_SSID_PREFIX) - 1) == 0;
    } else {
        DEBUG_LOG_AS(phone_link.log.handler, "not valid ssid!!!\n");
        value = 1;
    }

    if (!is_valid_key(key)) {
        DEBUG_LOG_AS(phone_link.log.handler, "not valid password!!!\n");
        send_value_reply(buf, first, last, 1);
        return 0;
    }

    if (aircraft && key_len == 5) {
        DEBUG_LOG_AS(phone_link.log.handler,
                     ".......................set K7.....................\n");
        char hex[11];
        for (size_t i = 0; i < 5; ++i)
            snprintf(hex + 2 * i, sizeof(hex) - 2 * i, "%02X", static_cast<unsigned char>(key[i]));
        char line[WIFI_COMMAND_LINE_SIZE];
        platform_run("uci set userconfig.userconfig.sta_encryption=wep:shared");
        run_with_text("uci set userconfig.userconfig.sta_wep_key=", key, "");
        platform_run("uci set wireless.sta.encryption=wep:shared");
        snprintf(line, sizeof(line), "uci set wireless.sta.key1=%s", hex);
        platform_run(line);
        platform_run("uci set wireless.sta.key=1");
        platform_run("uci delete userconfig.userconfig.sta_key");
    } else {
        run_with_text("uci set userconfig.userconfig.sta_key=", key, "");
        platform_run("uci set userconfig.userconfig.sta_encryption=psk2");
        platform_run("uci delete userconfig.userconfig.sta_wep_key");
        platform_run("uci delete wireless.sta.key1");
        platform_run("uci set wireless.sta.encryption=psk2");
        run_with_text("uci set wireless.sta.key=", key, "");
        DEBUG_LOG_AS(phone_link.log.handler, "set sta_key to %s\n", key);
    }
    platform_run("uci set wireless.sta.disabled=0 && uci commit");
    send_value_reply(buf, first, last, value);
    return 0;
}

int get_ssids(const unsigned char *buf, int first, int last) {
    DEBUG_LOG_AS(phone_link.log.handler, "get sta_ssid...\n");

    // Payload: access point SSID, a zero byte, station SSID; each query reads at most 64
    // bytes, so the payload never exceeds 64 + 1 + 63 bytes.
    unsigned char payload[2 * WIFI_STRING_AREA_SIZE + 1];
    memset(payload, 0, sizeof(payload));
    int failed = 0;

    char out[WIFI_STRING_AREA_SIZE + 1];
    memset(out, 0, sizeof(out));
    int got = platform_read("uci get userconfig.userconfig.ap_ssid 2>/dev/null", out,
                            WIFI_STRING_AREA_SIZE);
    if (got < 0) {
        DEBUG_LOG_AS(phone_link.log.handler, "get ap_ssid error!!!\n");
        return 0;
    }
    int a = 0;
    if (got == 0) {
        DEBUG_LOG_AS(phone_link.log.handler, "get ap_ssid error!!!\n");
        failed = 1;
    } else {
        a = got - 1;
        out[a] = '\0';
        DEBUG_LOG_AS(phone_link.log.handler, "read line: %s\n", out);
        memcpy(payload, out, static_cast<size_t>(a));
    }
    payload[a] = 0;

    memset(out, 0, sizeof(out));
    got = platform_read("uci get userconfig.userconfig.sta_ssid 2>/dev/null", out,
                        WIFI_STRING_AREA_SIZE);
    if (got < 0) {
        DEBUG_LOG_AS(phone_link.log.handler, "get sta_ssid error!!!\n");
        return 0;
    }
    int s = 0;
    if (got < 2) {
        DEBUG_LOG_AS(phone_link.log.handler, "get sta_ssid error!!!\n");
        failed = 1;
    } else {
        s = got - 1;
        out[s] = '\0';
        DEBUG_LOG_AS(phone_link.log.handler, "read line: %s\n", out);
        memcpy(payload + a + 1, out, static_cast<size_t>(s));
    }
    if (failed)
        return 0;

    int n = a + 1 + s;
    // The reply is printed before it is sent, the header as debug output and the bytes
    // whatever the debug setting.
    unsigned char reply[2 * WIFI_STRING_AREA_SIZE + 8];
    int size = build_data_reply(buf, first, last, payload, n, reply, sizeof(reply));
    if (size < 0) {
        // Two SSIDs near the 64-byte limit make a frame beyond the text form of a reply.
        DEBUG_LOG_AS(phone_link.log.handler, "ssids too long to send back!!!\n");
        return 0;
    }
    // One line, whatever other threads write to the log meanwhile.
    flockfile(stdout);
    DEBUG_LOG_AS(phone_link.log.handler, "send matched ssid back: ");
    for (int i = 0; i < size; ++i)
        printf("%02x ", reply[i]);
    printf("\n");
    funlockfile(stdout);
    send_reply_frame(reply, size);
    return 0;
}

int set_wifi_mode(const unsigned char *buf, int first, int last) {
    if (payload_length(buf, first, last) < 1) {
        DEBUG_LOG_AS(phone_link.log.handler, "msg too short!!!\n");
        send_value_reply(buf, first, last, 1);
        return 0;
    }
    int r = buf[first + OFF_PAYLOAD];
    int m = wifi_mode;
    send_value_reply(buf, first, last, (m == 0 && r == 2) ? 0 : 1);
    link_pass_flush(); // the reply leaves now, not after the pause
    sleep(1);

    m = wifi_mode;
    if (m != 0 && r == 2) {
        DEBUG_LOG_AS(phone_link.log.handler, "restart wifi...\n");
        platform_run("iwpriv ath0 vap_ind 0");
        platform_run("uci set wireless.sta.disabled=0 && uci commit wireless");
        platform_run("wifi down && wifi up");
        vap_mode_set = 0;
        wifi_mode = 2;
        txpower_raised = 0;
    } else if (r == 0) {
        DEBUG_LOG_AS(phone_link.log.handler, "reset wifi to AP mode...\n");
        platform_run("uci set wireless.sta.disabled=1 && uci commit wireless");
        platform_run("wifi down && wifi up");
        wifi_mode = 0;
    } else if (m == 0 && r == 1) {
        DEBUG_LOG_AS(phone_link.log.handler, "reset wifi to STA+AP mode...\n");
        platform_run("uci set wireless.sta.disabled=0 && uci commit wireless");
        platform_run("wifi down && wifi up");
        wifi_mode = 2;
        vap_mode_set = 0;
    }
    return 0;
}
