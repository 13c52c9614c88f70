// The wireless information stand-in: BSSIDs from the test's directory, clean failures without.
#include <iwinfo.h>

#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

class IwinfoStandin : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("IWINFO_STANDIN_DIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("IWINFO_STANDIN_DIR");
    }
    void write_file(const char *name, const char *content) {
        dir_.write(name, content);
    }
    // Queries ifname into a guarded buffer and checks nothing past the BSSID text was touched.
    int query(const char *ifname, std::string &text) {
        // Eight guard bytes past IWINFO_BSSID_TEXT_SIZE, filled with 'Z', show any write beyond
        // the BSSID text.
        char buf[IWINFO_BSSID_TEXT_SIZE + 8];
        memset(buf, 'Z', sizeof(buf));
        const iwinfo_ops *ops = iwinfo_backend(ifname);
        // -2 tells "no backend for this name" apart from the backend's own failure, -1.
        if (ops == nullptr)
            return -2;
        int rc = ops->bssid(ifname, buf);
        for (size_t i = IWINFO_BSSID_TEXT_SIZE; i < sizeof(buf); ++i)
            EXPECT_EQ(buf[i], 'Z') << "written past the BSSID text at " << i;
        // strnlen caps the length at IWINFO_BSSID_TEXT_SIZE, so an unterminated buffer still
        // yields at most that many characters.
        text.assign(buf, strnlen(buf, IWINFO_BSSID_TEXT_SIZE));
        return rc;
    }
    rovendale_test::TempDir dir_{"iwinfo_standin_"};
};

TEST_F(IwinfoStandin, BssidIsTheFirstLineOfTheInterfaceFile) {
    write_file("ath01.bssid", "12:34:56:78:9A:BC\nsecond line\n");
    std::string text;
    EXPECT_EQ(query("ath01", text), 0);
    EXPECT_EQ(text, "12:34:56:78:9A:BC");
}

TEST_F(IwinfoStandin, OverlongLineIsCutToTheBssidText) {
    // The line holds ten octets; the expected text keeps only the first six, 17 characters.
    write_file("ath01.bssid", "00:00:00:00:00:00:00:00:00:00\n");
    std::string text;
    EXPECT_EQ(query("ath01", text), 0);
    EXPECT_EQ(text, "00:00:00:00:00:00");
}

TEST_F(IwinfoStandin, MissingFileFailsTheQuery) {
    std::string text;
    EXPECT_EQ(query("ath01", text), -1);
    EXPECT_EQ(text, "");
}

TEST(IwinfoKernel, InterfaceWithoutWirelessFailsCleanly) {
    // With the variable unset the kernel backend is used: "lo" has no wireless and "nosuchif0"
    // does not exist. Both must return -1 and leave an empty string.
    unsetenv("IWINFO_STANDIN_DIR");
    char buf[IWINFO_BSSID_TEXT_SIZE];
    for (const char *ifname : {"lo", "nosuchif0"}) {
        const iwinfo_ops *ops = iwinfo_backend(ifname);
        ASSERT_NE(ops, nullptr);
        EXPECT_EQ(ops->bssid(ifname, buf), -1) << ifname;
        EXPECT_EQ(buf[0], '\0') << ifname;
    }
}

TEST(IwinfoKernel, UnusableNamesHaveNoBackend) {
    // An empty name, a long name and a name with a path separator each get no backend at all,
    // rather than a failing one.
    EXPECT_EQ(iwinfo_backend(""), nullptr);
    EXPECT_EQ(iwinfo_backend("an-interface-name-too-long"), nullptr);
    EXPECT_EQ(iwinfo_backend("../ath01"), nullptr);
}

} // namespace
