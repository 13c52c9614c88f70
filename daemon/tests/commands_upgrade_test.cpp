// Firmware upgrade end to end in a private /tmp (the test runs under commands_private_tmp.sh):
// real gzip tar packages, the real tar and md5sum through the shell, the platform's upgrade
// tool and reboot intercepted at the platform seam, the phone and the controller's serial line
// on socket pairs.
//
// An accepted upgrade is never undone in a process, so each test that expects one needs a
// fresh process; ctest runs every test on its own.
#include "commands/upgrade.h"
#include "main.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace rovendale_test;

namespace {

const char TAR_LINE[] = "tar -xzf /tmp/vd38_wifi_upgrade -C /tmp";
const char MD5_LINE[] = "md5sum /tmp/upgrade_rc.bin 2>/dev/null | cut -d' ' -f1";
const char SYSUPGRADE_LINE[] = "sysupgrade -p /tmp/upgrade_rc.bin";

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void write_file(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

std::string cmd_frame(int type) {
    return as_string(command_frame(type));
}

class Upgrade : public DaemonTest {
  protected:
    void SetUp() override {
        if (getenv("ROVENDALE_PRIVATE_TMP") == nullptr)
            GTEST_SKIP() << "needs the private /tmp of commands_private_tmp.sh";
        DaemonTest::SetUp();
        last_phone_seq = 0;
        reset();
    }
    // Empties the journal and removes every file an earlier case left. The real tar and md5sum
    // run; the platform's upgrade tool and reboot stop at the seam.
    void reset() {
        fake_seam::install();
        fake_seam::through_shell({"sysupgrade ", "reboot"});
        int ignored = system("rm -rf /tmp/pkg /tmp/vd38_wifi_upgrade /tmp/upgrade_rc.bin "
                             "/tmp/md5_sig /tmp/.upgrade.result");
        (void)ignored;
    }
    // Builds the package from an image and the signature text; either may be left out.
    void make_package(const std::string *image, const std::string *sig) {
        ASSERT_EQ(mkdir("/tmp/pkg", 0755), 0);
        std::string members;
        if (image != nullptr) {
            write_file("/tmp/pkg/upgrade_rc.bin", *image);
            members += " upgrade_rc.bin";
        }
        if (sig != nullptr) {
            write_file("/tmp/pkg/md5_sig", *sig);
            members += " md5_sig";
        }
        std::string cmd = "tar -czf /tmp/vd38_wifi_upgrade -C /tmp/pkg" + members;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string image_digest() {
        std::string d = shell_output("md5sum /tmp/pkg/upgrade_rc.bin | cut -d' ' -f1");
        return d.substr(0, 32);
    }
    void request_upgrade(int echo) {
        std::vector<unsigned char> req = request(0xAC, echo, std::vector<unsigned char>{});
        start_upgrade(req.data(), 0, static_cast<int>(req.size()) - 1);
    }
    // Waits until pred holds, polling; false after timeout_ms.
    template <typename P> bool wait_for(P pred, int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool seen(const char *line) {
        for (const std::string &l : fake_seam::lines())
            if (l == line)
                return true;
        return false;
    }
    const std::string image_ = std::string("\x7f"
                                           "FIRMWARE",
                                           9) +
                               std::string(3000, '\x5a');
};

TEST_F(Upgrade, NoPackageIsRefusedWithoutTouchingAnything) {
    write_file("/tmp/upgrade_rc.bin", "old image");
    write_file("/tmp/md5_sig", "old sig");
    request_upgrade(0x07);
    EXPECT_EQ(peers_.phone.drain(), "B56E06AC07012BAA\r\n");
    EXPECT_EQ(peers_.mcu.drain(), cmd_frame(0xE2));
    EXPECT_EQ(fake_seam::lines(), Lines{});
    EXPECT_TRUE(exists("/tmp/upgrade_rc.bin"));
    EXPECT_TRUE(exists("/tmp/md5_sig"));
    EXPECT_EQ(upgrade_running, 0);
}

TEST_F(Upgrade, PackageFaultsAreRefused) {
    struct Case {
        const char *what;
        bool with_image;
        bool with_sig;
        int sig_form; // 0 right digest, 1 uppercase, 2 first 31 bytes, 3 other digest
    };
    const Case cases[] = {
        {"uppercase digest", true, true, 1},
        {"31-byte signature", true, true, 2},
        {"digest of another image", true, true, 3},
        {"no signature in the package", true, false, 0},
        {"no image in the package", false, true, 0},
    };
    for (const Case &c : cases) {
        reset();
        make_package(&image_, nullptr); // for the digest only
        std::string digest = image_digest();
        ASSERT_EQ(system("rm -rf /tmp/pkg /tmp/vd38_wifi_upgrade"), 0);
        std::string sig = digest;
        if (c.sig_form == 1)
            for (char &ch : sig)
                ch = static_cast<char>(toupper(ch));
        if (c.sig_form == 2)
            sig = digest.substr(0, 31);
        if (c.sig_form == 3)
            sig = "0123456789abcdef0123456789abcdef";
        make_package(c.with_image ? &image_ : nullptr, c.with_sig ? &sig : nullptr);
        request_upgrade(0x03);
        EXPECT_EQ(peers_.phone.drain(), value_text(0xAC, 0x03, 1)) << c.what;
        EXPECT_EQ(peers_.mcu.drain(), cmd_frame(0xE2)) << c.what;
        EXPECT_EQ(fake_seam::lines(), (Lines{TAR_LINE, MD5_LINE})) << c.what;
        EXPECT_EQ(upgrade_running, 0) << c.what;
    }
}

TEST(UpgradeDigestText, LowercaseHexOnly) {
    EXPECT_EQ(is_md5_text("0123456789abcdef0123456789abcdef"), 1);
    EXPECT_EQ(is_md5_text("0123456789abcdef0123456789abcdefXYZ"), 1); // only 32 are looked at
    EXPECT_EQ(is_md5_text("0123456789ABCDEF0123456789abcdef"), 0);
    EXPECT_EQ(is_md5_text("0123456789abcdef0123456789abcdeg"), 0);
    EXPECT_EQ(is_md5_text("0123456789abcdef 123456789abcdef"), 0);
}

// A 33-byte signature whose first 32 bytes are the digest is accepted; progress goes out at
// once; a second request meanwhile is refused and changes nothing; the result file completes
// the upgrade with 100 and the final frame; afterwards the progress stays at 100.
TEST_F(Upgrade, AcceptedUpgradeRunsToCompletionWithPhone) {
    if (upgrade_running == 1)
        GTEST_SKIP() << "an upgrade already ran in this process";
    make_package(&image_, nullptr);
    std::string sig = image_digest() + "\n";
    ASSERT_EQ(sig.size(), 33u);
    ASSERT_EQ(system("rm -rf /tmp/pkg /tmp/vd38_wifi_upgrade"), 0);
    make_package(&image_, &sig);

    request_upgrade(0x05);
    EXPECT_EQ(peers_.mcu.drain(), cmd_frame(0xE2));
    std::string first = peers_.phone.drain(10000);
    EXPECT_TRUE(first == value_text(0xD2, 0x00, 0) || first == value_text(0xD2, 0x00, 1)) << first;
    EXPECT_TRUE(wait_for([&] { return seen(SYSUPGRADE_LINE); }, 10000));
    EXPECT_EQ(fake_seam::lines(), (Lines{TAR_LINE, MD5_LINE, SYSUPGRADE_LINE}));
    EXPECT_EQ(upgrade_running, 1);

    // A second request while the upgrade runs: refused, nothing unpacked or started again.
    struct stat before;
    ASSERT_EQ(stat("/tmp/upgrade_rc.bin", &before), 0);
    request_upgrade(0x06);
    // The refusal; a progress frame of the sender may have come in meanwhile.
    std::string got = peers_.phone.drain();
    size_t at = got.find(value_text(0xAC, 0x06, 1));
    ASSERT_NE(at, std::string::npos) << got;
    got.erase(at, value_text(0xAC, 0x06, 1).size());
    for (size_t i = 0; i < got.size(); i += 18)
        EXPECT_EQ(got.substr(i, 8), "B56E06D2") << got;
    EXPECT_EQ(peers_.mcu.drain(), cmd_frame(0xE2));
    struct stat after;
    ASSERT_EQ(stat("/tmp/upgrade_rc.bin", &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(fake_seam::lines(), (Lines{TAR_LINE, MD5_LINE, SYSUPGRADE_LINE}));

    // The estimate rises but does not reach completion on its own.
    EXPECT_TRUE(wait_for([] { return upgrade_process >= 2; }, 10000));
    EXPECT_LE(upgrade_process, 95);

    last_phone_seq = 0x07;
    write_file("/tmp/.upgrade.result", "");
    std::string final_frames;
    EXPECT_TRUE(wait_for(
        [&] {
            final_frames += peers_.phone.drain(0, 10);
            return final_frames.find("B56E06AC07002AAA\r\n") != std::string::npos;
        },
        15000));
    // Progress frames of the sender may precede the final pair, never follow it.
    const std::string tail = "B56E06D20064F2AA\r\nB56E06AC07002AAA\r\n";
    ASSERT_GE(final_frames.size(), tail.size()) << final_frames;
    EXPECT_EQ(final_frames.substr(final_frames.size() - tail.size()), tail);
    EXPECT_EQ(upgrade_process, 100);

    // Two estimator steps later the progress still reads 100 and nothing more was sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    EXPECT_EQ(upgrade_process, 100);
    EXPECT_EQ(peers_.phone.drain(), "");
    EXPECT_FALSE(seen("reboot"));
    EXPECT_EQ(peers_.mcu.drain(), "");
}

// Completion without a phone: 0xE1 to the controller, then reboot.
TEST_F(Upgrade, CompletionWithoutPhoneReboots) {
    if (upgrade_running == 1)
        GTEST_SKIP() << "an upgrade already ran in this process";
    make_package(&image_, nullptr);
    std::string sig = image_digest();
    ASSERT_EQ(system("rm -rf /tmp/pkg /tmp/vd38_wifi_upgrade"), 0);
    make_package(&image_, &sig);
    phone_connected = 0;

    request_upgrade(0x05);
    EXPECT_TRUE(wait_for([&] { return seen(SYSUPGRADE_LINE); }, 10000));
    write_file("/tmp/.upgrade.result", "");
    EXPECT_TRUE(wait_for([&] { return seen("reboot"); }, 15000));
    EXPECT_EQ(fake_seam::lines(), (Lines{TAR_LINE, MD5_LINE, SYSUPGRADE_LINE, "reboot"}));
    EXPECT_EQ(peers_.mcu.drain(), cmd_frame(0xE2) + cmd_frame(0xE1));
    EXPECT_EQ(peers_.phone.drain(), "");
    EXPECT_EQ(upgrade_process, 100);
}

} // namespace
