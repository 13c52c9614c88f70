// Wi-Fi status monitor: the start-up mode query and the passes, with the BSSID from the
// wireless information stand-in, the supplicant state through the platform seam and the LED
// frames on a real pipe standing in for the serial port.
#include "commands_test_support.h"
#include "monitor.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace cmdtest;

namespace {

using Lines = std::vector<std::string>;

const char STATE_QUERY[] =
    "wpa_cli -p /var/run/wpa_supplicant-ath01 -i ath01 status | grep wpa_state 2>/dev/null";
const char DISABLED_QUERY[] = "uci get wireless.sta.disabled 2>/dev/null";
const char VAP_ON[] = "iwpriv ath0 vap_ind 1";

std::string led_frame() {
    unsigned char f[VALUE_FRAME_SIZE];
    build_value_frame(f, 0xE5, 1);
    return std::string(reinterpret_cast<char *>(f), sizeof(f));
}

class Monitor : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/monitor_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("IWINFO_STANDIN_DIR", dir_.c_str(), 1);
        seam_install();
        peers_.open_all();
        uart_data_seen = 1;
        wifi_mode = 2;
        vap_mode_set = 0;
    }
    void TearDown() override {
        platform_set_hooks(nullptr, nullptr);
        peers_.close_all();
        unlink((dir_ + "/ath01.bssid").c_str());
        rmdir(dir_.c_str());
        unsetenv("IWINFO_STANDIN_DIR");
        uart_data_seen = 0;
    }
    void set_bssid(const char *text) {
        FILE *f = fopen((dir_ + "/ath01.bssid").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "%s\n", text);
        fclose(f);
    }
    // Runs n passes and returns what the serial port received.
    std::string passes(int n) {
        for (int i = 0; i < n; ++i)
            wifi_status_pass();
        return drain(peers_.mcu);
    }
    std::string dir_;
    Peers peers_;
};

TEST_F(Monitor, NothingBeforeTheFirstSerialByte) {
    uart_data_seen = 0;
    set_bssid("12:34:56:78:9A:BC");
    seam_output(STATE_QUERY, "wpa_state=COMPLETED\n");
    EXPECT_EQ(passes(3), "");
    EXPECT_EQ(seam_lines(), Lines{});
    uart_data_seen = 1;
    EXPECT_EQ(passes(1), led_frame());
}

TEST_F(Monitor, NoStationSkipsTheSupplicantQuery) {
    seam_output(STATE_QUERY, "wpa_state=COMPLETED\n");
    // No BSSID file: the query fails.
    EXPECT_EQ(passes(2), "");
    set_bssid("00:00:00:00:00:00");
    EXPECT_EQ(passes(2), "");
    EXPECT_EQ(seam_lines(), Lines{});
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
        seam_install();
        seam_output(STATE_QUERY, c.state_output);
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
        EXPECT_EQ(seam_lines(), lines) << c.state_output << " mode " << c.mode;
        EXPECT_EQ(vap_mode_set, c.vap ? 1 : 0) << c.state_output;
    }
}

// Once vap mode is set it is not switched again until a Wi-Fi restart clears the flag.
TEST_F(Monitor, VapModeOncePerWifiStart) {
    set_bssid("12:34:56:78:9A:BC");
    seam_output(STATE_QUERY, "wpa_state=COMPLETED\n");
    passes(3);
    vap_mode_set = 0; // what a restart does
    passes(2);
    Lines expected = {STATE_QUERY, VAP_ON, STATE_QUERY, STATE_QUERY,
                      STATE_QUERY, VAP_ON, STATE_QUERY};
    EXPECT_EQ(seam_lines(), expected);
}

TEST_F(Monitor, ClosedSerialPortSendsNothing) {
    set_bssid("12:34:56:78:9A:BC");
    seam_output(STATE_QUERY, "wpa_state=COMPLETED\n");
    int fd = uart_fd.exchange(-1);
    passes(1);
    EXPECT_EQ(vap_mode_set, 1);
    uart_fd = fd;
    EXPECT_EQ(drain(peers_.mcu), "");
}

TEST_F(Monitor, StartupModeQuery) {
    struct Case {
        const char *output;
        int before;
        int after;
    };
    const Case cases[] = {{"0\n", 0, 2}, {"1\n", 2, 0}, {"", 2, 2}, {"x\n", 0, 0}, {"", 0, 0}};
    for (const Case &c : cases) {
        seam_install();
        seam_output(DISABLED_QUERY, c.output);
        wifi_mode = c.before;
        wifi_status_init();
        EXPECT_EQ(wifi_mode, c.after) << c.output;
        EXPECT_EQ(seam_lines(), Lines{DISABLED_QUERY});
    }
}

} // namespace
