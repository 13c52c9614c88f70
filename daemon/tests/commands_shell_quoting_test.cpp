// The phone's texts reach the configuration tool through the real shell as exactly one
// argument each, whatever they hold: the tool stand-in stores them, and nothing else runs.
#include "commands/wifi_settings.h"
#include "main.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace rovendale_test;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Value of PKG.SECTION.OPTION as the configuration stand-in committed it, printed by Python's
// own JSON reader so that the bytes compare exactly (newlines included).
std::string committed(const std::string &state, const std::string &pkg, const std::string &sec,
                      const std::string &opt) {
    return shell_output(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "sys.stdout.write(d[sys.argv[2]][\"options\"].get(sys.argv[3], \"<unset>\"))' " +
        state + "/uci/committed/" + pkg + " " + sec + " " + opt);
}

class ShellQuoting : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // The real platform seam: the shell runs the command lines.
        fake_seam::remove();
        state_ = dir_.path() + "/state";
        ASSERT_EQ(mkdir(state_.c_str(), 0755), 0);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_cwd_ = cwd;
        // Commands the texts might smuggle in would create files here.
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        const char *path = getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", (std::string(STANDINS_DIR) + "/bin:" + old_path_).c_str(), 1);
        setenv("STANDIN_STATE_DIR", state_.c_str(), 1);
    }
    void TearDown() override {
        DaemonTest::TearDown();
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("STANDIN_STATE_DIR");
        if (!old_cwd_.empty()) {
            EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        }
    }
    template <typename F> std::string call(F command, const std::vector<unsigned char> &req) {
        command(req.data(), 0, static_cast<int>(req.size()) - 1);
        return peers_.phone.drain();
    }
    // Only the configuration tool ran: every journal line is a uci call, as many as expected,
    // and no file appeared beside the state directory.
    void expect_only_uci(size_t calls) {
        std::istringstream journal(read_file(state_ + "/journal"));
        std::string line;
        size_t n = 0;
        // A stored newline continues a journal record on the next line; records of the tools
        // start with the tool's name.
        while (std::getline(journal, line)) {
            if (line.rfind("uci ", 0) == 0)
                ++n;
            for (const char *tool :
                 {"wifi ", "iwpriv ", "iwconfig ", "wpa_cli ", "sysupgrade ", "reboot"})
                EXPECT_NE(line.rfind(tool, 0), 0u) << line;
        }
        EXPECT_EQ(n, calls);
        EXPECT_EQ(shell_output("ls -A"), "state\n");
    }
    TempDir dir_{"shell_quoting_"};
    std::string state_, old_cwd_, old_path_;
};

std::vector<unsigned char> ssid_key(const std::string &ssid, const std::string &key) {
    std::vector<unsigned char> p(ssid.begin(), ssid.end());
    p.push_back(0);
    for (char c : key)
        p.push_back(static_cast<unsigned char>(c));
    return p;
}

TEST_F(ShellQuoting, StationTextsAreStoredExactly) {
    const std::string ssid = "it's \"x\";touch a1 $(touch a2)`touch a3`&\n\\ *";
    const std::string key = "k'$(touch a4)`a5`;";
    // SSID, zero byte and key fill the 63 bytes the string area takes.
    ASSERT_EQ(ssid.size() + 1 + key.size(), 63u);
    EXPECT_EQ(call(set_sta_ssid_key, request(0xD0, 0x02, ssid_key(ssid, key))),
              value_text(0xD0, 0x02, 0));
    EXPECT_EQ(committed(state_, "userconfig", "userconfig", "sta_ssid"), ssid);
    EXPECT_EQ(committed(state_, "wireless", "sta", "ssid"), ssid);
    EXPECT_EQ(committed(state_, "userconfig", "userconfig", "sta_key"), key);
    EXPECT_EQ(committed(state_, "wireless", "sta", "key"), key);
    EXPECT_EQ(committed(state_, "wireless", "sta", "encryption"), "psk2");
    EXPECT_EQ(committed(state_, "wireless", "sta", "disabled"), "0");
    // 2 SSID lines, 6 key lines (the deletes of unset options fail harmlessly), set + commit.
    expect_only_uci(10);
}

TEST_F(ShellQuoting, WepKeyAndPasswordAreStoredExactly) {
    const std::string wep = "'$(x";
    ASSERT_EQ(
        call(set_sta_ssid_key, request(0xD0, 0x02, ssid_key("tessalineK7_air_01", wep + ";"))),
        value_text(0xD0, 0x02, 0));
    EXPECT_EQ(committed(state_, "userconfig", "userconfig", "sta_wep_key"), wep + ";");
    EXPECT_EQ(committed(state_, "wireless", "sta", "key1"), "272428783B");
    EXPECT_EQ(committed(state_, "wireless", "sta", "encryption"), "wep:shared");

    const std::string password = "p;touch a6 #'\n`a7`";
    ASSERT_LE(password.size(), 20u);
    EXPECT_EQ(call(set_ap_key, request_text(0xAB, 0x08, password)), value_text(0xAB, 0x08, 0));
    EXPECT_EQ(committed(state_, "userconfig", "userconfig", "ap_key"), password);
    EXPECT_EQ(committed(state_, "wireless", "ap", "key"), password);
    // WEP: 2 SSID lines, 6 key lines, set + commit; password: 2 lines + commit.
    expect_only_uci(10 + 3);
}

} // namespace
