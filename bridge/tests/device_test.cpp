// Device table, enumeration, open and close, and the claim table within one process.
#include "sim_fixture.h"

#include <string.h>

#include <string>

namespace {

KSIM_STATS Stats() {
    KSIM_STATS s;
    ksim_get_stats(&s);
    return s;
}

unsigned OpenHandles(int device) {
    KSIM_DEVICE_STATE st;
    EXPECT_EQ(0, ksim_get_state(device, &st));
    return st.open_handles;
}

using DeviceTest = SimTest;

TEST_F(DeviceTest, OpenDeviceOutOfRangeEnumeratesNothing) {
    ksim_add_device(nullptr, 0x30);
    for (ULONG index : {16u, 17u, 0xFFFFFFFFu}) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDevice(index));
        EXPECT_EQ(nullptr, USBIO_GetDeviceName(index));
    }
    EXPECT_EQ(0u, Stats().class_sets);
    EXPECT_EQ(0u, Stats().opens);
}

TEST_F(DeviceTest, OpenDeviceOpensTheIndexthPresentInterfaceAndRecordsItsVersion) {
    ksim_add_device(nullptr, 0x0225);
    int second = ksim_add_device(nullptr, 0x0231);
    HANDLE h = USBIO_OpenDevice(1);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(h, dllHandle[1]);
    EXPECT_STREQ(ksim_device_path(second), dllDeviceName[1]);
    EXPECT_EQ(0x31, dllUSBIO_VerIC[1]);
    EXPECT_EQ(1u, OpenHandles(second));

    KSIM_STATS s = Stats();
    EXPECT_EQ(0x12u, s.last_flags);
    EXPECT_EQ(0u, s.open_sets) << "every class set is destroyed";
    EXPECT_EQ(GENERIC_READ | GENERIC_WRITE, s.last_access);
    EXPECT_EQ(FILE_SHARE_READ | FILE_SHARE_WRITE, s.last_share);
    EXPECT_EQ((unsigned)OPEN_EXISTING, s.last_disposition);
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, s.last_attributes);

    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(second, log[0].device);
    EXPECT_EQ(IOCTL_USBIO_REQUEST, log[0].ioctl);
    EXPECT_EQ((unsigned)USBIO_CMD_CONTROL, log[0].command);
    EXPECT_EQ(8u, log[0].length);
    EXPECT_EQ(40u, log[0].in_size);
    EXPECT_EQ(40u, log[0].out_size);
    EXPECT_EQ((Bytes{0xC0, 0x5F, 0, 0, 0, 0, 8, 0}), SetupOf(log[0]));
}

TEST_F(DeviceTest, OpenDeviceWithoutSuchInterfaceLeavesTheIndexAlone) {
    ksim_add_device(nullptr, 0x30);
    EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDevice(1));
    EXPECT_EQ(INVALID_HANDLE_VALUE, dllHandle[1]);
    EXPECT_EQ(0u, Stats().opens);
    EXPECT_EQ(0u, Stats().open_sets);
    EXPECT_EQ(nullptr, USBIO_GetDeviceName(1));
}

TEST_F(DeviceTest, FailedOpenRecordsInvalidHandleAndAsksNoVersion) {
    dev = ksim_add_device(nullptr, 0x30);
    ASSERT_EQ(0, ksim_inject_fault(dev, KSIM_FAULT_OPEN, 0, -1, 1, 0));
    dllUSBIO_VerIC[0] = 0x77;
    EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDevice(0));
    EXPECT_EQ(INVALID_HANDLE_VALUE, dllHandle[0]);
    EXPECT_EQ(0x77, dllUSBIO_VerIC[0]);
    EXPECT_EQ(0u, ksim_log_count());
}

TEST_F(DeviceTest, OpeningTwiceRecordsTheSecondHandleAndKeepsTheFirstOpen) {
    dev = ksim_add_device(nullptr, 0x30);
    HANDLE first = USBIO_OpenDevice(0);
    HANDLE second = USBIO_OpenDevice(0);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    ASSERT_NE(INVALID_HANDLE_VALUE, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(second, dllHandle[0]);
    EXPECT_EQ(2u, OpenHandles(dev));
    ULONG status = 0;
    EXPECT_TRUE(USBIO_GetStatus((USBIO_DEVICE)first, &status)) << "the first handle still works";
}

TEST_F(DeviceTest, CloseDeviceClosesTheHandleAndKeepsTheVersion) {
    dev = ksim_add_device(nullptr, 0x30);
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(0));
    USBIO_CloseDevice(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, dllHandle[0]);
    EXPECT_EQ(0u, OpenHandles(dev));
    EXPECT_EQ(0x30, dllUSBIO_VerIC[0]);
    USBIO_CloseDevice(0);  // closing a closed index does nothing
    USBIO_CloseDevice(16); // outside the table: nothing to close
    EXPECT_EQ(0u, Stats().open_handles);
}

TEST_F(DeviceTest, DevicePathsMustFitASlot) {
    std::string fits(127, 'a');
    std::string tooLong(128, 'b');
    ksim_add_device(fits.c_str(), 0x30);
    ksim_add_device(tooLong.c_str(), 0x30);
    memset(dllDeviceName[1], 'x', 5);
    dllDeviceName[1][5] = '\0';

    PCHAR p = USBIO_GetDeviceName(0);
    ASSERT_EQ(dllDeviceName[0], p);
    EXPECT_EQ(fits, std::string(p));
    EXPECT_EQ(nullptr, USBIO_GetDeviceName(1));
    EXPECT_STREQ("xxxxx", dllDeviceName[1]) << "a refused path is not copied";
    EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDevice(1));
}

TEST_F(DeviceTest, CmpSubStrInStrFindsTheFirstByteExactOccurrence) {
    struct Case {
        const char *text;
        const char *pattern;
        int position; // -1: null
    } cases[] = {
        {"ABCDEF", "", 0},
        {"", "", -1},
        {"", "A", -1},
        {"ABCDEF", "CD", 2},
        {"ABCDEF", "ABCDEF", 0},
        {"ABCDEF", "EFG", -1},
        {"ABCDEF", "cd", -1},
        {"ABABAC", "ABAC", 2},
        {"VID_4B50&PID_7550", "PID_", 9},
        {"AAA", "AAAA", -1},
        {"XYZ", "Z", 2},
    };
    for (const Case &c : cases) {
        std::string text = c.text, pattern = c.pattern;
        PCHAR r = CmpSubStrInStr(&text[0], &pattern[0]);
        if (c.position < 0) {
            EXPECT_EQ(nullptr, r) << c.text << " / " << c.pattern;
        } else {
            EXPECT_EQ(&text[0] + c.position, r) << c.text << " / " << c.pattern;
        }
    }
}

TEST_F(DeviceTest, OpenDeviceExClaimsFreeDevicesInEnumerationOrder) {
    int a = ksim_add_device(nullptr, 0x30);
    int b = ksim_add_device(nullptr, 0x30);
    HANDLE h0 = USBIO_OpenDeviceEx(0);
    ASSERT_NE(INVALID_HANDLE_VALUE, h0);
    EXPECT_STREQ(ksim_device_path(a), USBIO_GetDeviceNameEx(0));
    EXPECT_EQ(0x30, dllUSBIO_VerIC[0]);
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(1));
    EXPECT_STREQ(ksim_device_path(b), USBIO_GetDeviceNameEx(1));
    // No unclaimed device is left: the table stays as it is.
    EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(2));
    EXPECT_STREQ("", USBIO_GetDeviceNameEx(2));
    EXPECT_EQ(2u, GetUsedIndex(16));
    EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(16));
}

TEST_F(DeviceTest, FreeIndexesTakeTheUnclaimedDevicesInOrder) {
    int a = ksim_add_device(nullptr, 0x30);
    int b = ksim_add_device(nullptr, 0x30);
    int c = ksim_add_device(nullptr, 0x30);
    lstrcpyA(dllDeviceNameEx[1], ksim_device_path(b)); // claimed by another process
    CHAR name[DLL_NAME_SIZE];
    GetUnusedDeviceName(name, 0);
    EXPECT_STREQ(ksim_device_path(a), name);
    GetUnusedDeviceName(name, 2);
    EXPECT_STREQ(ksim_device_path(c), name);
    GetUnusedDeviceName(name, 3);
    EXPECT_STREQ("", name);
    // The match with a claim ignores letter case.
    std::string upper = ksim_device_path(a);
    for (char &ch : upper) {
        ch = (char)toupper((unsigned char)ch);
    }
    lstrcpyA(dllDeviceNameEx[5], upper.c_str());
    EXPECT_TRUE(IsDeviceNameUsed(&upper[0]));
    GetUnusedDeviceName(name, 0);
    EXPECT_STREQ(ksim_device_path(c), name);
}

TEST_F(DeviceTest, IsDeviceNameUsedComparesEmptySlotsToo) {
    CHAR empty[1] = "";
    EXPECT_TRUE(IsDeviceNameUsed(empty));
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        lstrcpyA(dllDeviceNameEx[i], "X");
    }
    EXPECT_FALSE(IsDeviceNameUsed(empty));
    CHAR x[2] = "x";
    EXPECT_TRUE(IsDeviceNameUsed(x));
}

TEST_F(DeviceTest, UnpluggedClaimedDeviceKeepsItsClaim) {
    int a = ksim_add_device(nullptr, 0x30);
    ksim_add_device(nullptr, 0x30);
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0));
    USBIO_CloseDevice(0);
    ksim_unplug(a);
    EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0));
    EXPECT_STREQ(ksim_device_path(a), USBIO_GetDeviceNameEx(0));
    // One device present plus the absent claim: indexes 0 and 1 are usable, 2 is not.
    EXPECT_TRUE(IsDeviceIndexUsable(1));
    EXPECT_FALSE(IsDeviceIndexUsable(2));
    ksim_replug(a);
    EXPECT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0));
}

TEST_F(DeviceTest, IsDeviceIndexUsableWithNoDeviceAllowsEveryIndex) {
    EXPECT_TRUE(IsDeviceIndexUsable(0));
    EXPECT_TRUE(IsDeviceIndexUsable(15));
    EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0));
    EXPECT_EQ(0u, GetUsedIndex(16));
}

TEST_F(DeviceTest, ReopeningAnExIndexClosesItsEarlierHandle) {
    int a = ksim_add_device(nullptr, 0x30);
    HANDLE first = USBIO_OpenDeviceEx(0);
    HANDLE second = USBIO_OpenDeviceEx(0);
    ASSERT_NE(INVALID_HANDLE_VALUE, second);
    EXPECT_EQ(1u, OpenHandles(a));
    ULONG status;
    EXPECT_FALSE(USBIO_GetStatus((USBIO_DEVICE)first, &status)) << "the earlier handle is closed";
    EXPECT_TRUE(USBIO_GetStatus(0, &status));
}

TEST_F(DeviceTest, CloseDeviceExReleasesTheClaim) {
    int a = ksim_add_device(nullptr, 0x30);
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0));
    USBIO_CloseDeviceEx(0);
    EXPECT_STREQ("", USBIO_GetDeviceNameEx(0));
    EXPECT_EQ(INVALID_HANDLE_VALUE, dllHandle[0]);
    EXPECT_EQ(0, dllUSBIO_VerIC[0]);
    EXPECT_EQ(0u, OpenHandles(a));
    PCHAR outside = USBIO_GetDeviceNameEx(16);
    ASSERT_NE(nullptr, outside);
    EXPECT_STREQ("", outside);
}

TEST_F(DeviceTest, InterruptPathOfAnExIndexIsItsClaimedDevice) {
    int a = ksim_add_device(nullptr, 0x30);
    int b = ksim_add_device(nullptr, 0x30);
    lstrcpyA(dllDeviceNameEx[0], ksim_device_path(b)); // index 0 owns the second device
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0));
    USBIO_GetDeviceName(0); // the enumeration slot now names the first device
    EXPECT_STREQ(ksim_device_path(a), dllDeviceName[0]);
    EXPECT_STREQ(ksim_device_path(b), dllInterruptPath(0));
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(1));
    EXPECT_STREQ(ksim_device_path(b), dllInterruptPath(1));
}

} // namespace
