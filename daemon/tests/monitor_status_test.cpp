// Wi-Fi status monitor: the start-up mode query and the passes, with the BSSID from the
// wireless information stand-in, the supplicant state through the platform seam and the LED
// frames on a real pipe standing in for the serial port.
#include "main.h"
#include "support.h"

#include <gtest/gtest.h>
#include "monitor.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace rovendale_test;

namespace {

const char STATE_QUERY[] =
    "wpa_cli -p /var/run/wpa_supplicant-ath01 -i ath01 status | grep wpa_state 2>/dev/null";
const char DISABLED_QUERY[] = "uci get wireless.sta.disabled 2>/dev/null";
const char VAP_ON[] = "iwpriv ath0 vap_ind 1";

std::string led_frame() {
    return as_string(value_frame(0xE5, 0x00, 1));
}

class Monitor : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        setenv("IWINFO_STANDIN_DIR", dir_.path().c_str(), 1);
        uart_data_seen = 1;
        wifi_mode = 2;
    }
    void TearDown() override {
        DaemonTest::TearDown();
        unsetenv("IWINFO_STANDIN_DIR");
        uart_data_seen = 0;
    }
    void set_bssid(const char *text) {
        dir_.write("ath01.bssid", std::string(text) + "\n");
    }
    // Runs n passes and returns what the serial port received.
    std::string passes(int n) {
        for (int i = 0; i < n; ++i)
            wifi_status_pass();
        return peers_.mcu.drain();
    }
    TempDir dir_{"monitor_test_"};
};

TEST_F(Monitor, NothingBeforeTheFirstSerialByte) {
    uart_data_seen = 0;
    set_bssid("12:34:56:78:9A:BC");
    fake_seam::output(STATE_QUERY, "wpa_state=COMPLETED\n");
    EXPECT_EQ(passes(3), "");
    EXPECT_EQ(fake_seam::lines(), Lines{});
    uart_data_seen = 1;
    EXPECT_EQ(passes(1), led_frame());
}

TEST_F(Monitor, NoStationSkipsTheSupplicantQuery) {
    fake_seam::output(STATE_QUERY, "wpa_state=COMPLETED\n");
    // No BSSID file: the query fails.
    EXPECT_EQ(passes(2), "");
    set_bssid("00:00:00:00:00:00");
    EXPECT_EQ(passes(2), "");
    EXPECT_EQ(fake_seam::lines(), Lines{});
}

TEST_F(Monitor, StatesAndModes) {
    struct Case {
        const char *state_output;
        int mode;
        int frames_per_pass;
        bool vap;
    };
    const Case cases[] = {
        {"wpa_state=COMPLETED\n", 2, 1, true},
        {"wpa_state=COMPLETED\n", 0, 1, false},
        {"wpa_state=SCANNING\n", 2, 0, false},
        {"wpa_state=ASSOCIATING\n", 2, 0, false},
        {"COMPLETED\n", 2, 0, false},
        {"", 2, 0, false},
        {"wpa_state=COMPLETE\n", 2, 0, false},
        // Longer than the 32 characters read: the state is still found in what was read.
        {"wpa_state=COMPLETED and then some more text\n", 2, 1, true},
    };
    set_bssid("12:34:56:78:9a:bc");
    for (const Case &c : cases) {
        fake_seam::install();
        fake_seam::output(STATE_QUERY, c.state_output);
        wifi_mode = c.mode;
        vap_mode_set = 0;
        std::string sent = passes(3);
        std::string expected;
        for (int i = 0; i < 3 * c.frames_per_pass; ++i)
            expected += led_frame();
        EXPECT_EQ(sent, expected) << c.state_output << " mode " << c.mode;
        Lines lines = {STATE_QUERY};
        if (c.vap)
            lines.push_back(VAP_ON);
        lines.push_back(STATE_QUERY);
        lines.push_back(STATE_QUERY);
        EXPECT_EQ(fake_seam::lines(), lines) << c.state_output << " mode " << c.mode;
        EXPECT_EQ(vap_mode_set, c.vap ? 1 : 0) << c.state_output;
    }
}

// Once vap mode is set it is not switched again until a Wi-Fi restart clears the flag.
TEST_F(Monitor, VapModeOncePerWifiStart) {
    set_bssid("12:34:56:78:9A:BC");
    fake_seam::output(STATE_QUERY, "wpa_state=COMPLETED\n");
    passes(3);
    vap_mode_set = 0; // what a restart does
    passes(2);
    Lines expected = {STATE_QUERY, VAP_ON, STATE_QUERY, STATE_QUERY,
                      STATE_QUERY, VAP_ON, STATE_QUERY};
    EXPECT_EQ(fake_seam::lines(), expected);
}

TEST_F(Monitor, ClosedSerialPortSendsNothing) {
    set_bssid("12:34:56:78:9A:BC");
    fake_seam::output(STATE_QUERY, "wpa_state=COMPLETED\n");
    int fd = uart_fd.exchange(-1);
    passes(1);
    EXPECT_EQ(vap_mode_set, 1);
    uart_fd = fd;
    EXPECT_EQ(peers_.mcu.drain(), "");
}

TEST_F(Monitor, StartupModeQuery) {
    struct Case {
        const char *output;
        int before;
        int after;
    };
    const Case cases[] = {{"0\n", 0, 2}, {"1\n", 2, 0}, {"", 2, 2}, {"x\n", 0, 0}, {"", 0, 0}};
    for (const Case &c : cases) {
        fake_seam::install();
        fake_seam::output(DISABLED_QUERY, c.output);
        wifi_mode = c.before;
        wifi_status_init();
        EXPECT_EQ(wifi_mode, c.after) << c.output;
        EXPECT_EQ(fake_seam::lines(), Lines{DISABLED_QUERY});
    }
}

} // namespace
