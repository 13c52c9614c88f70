// The product DLL as an application meets it: linked through its import library, and
// loaded by name with calls found by name and by ordinal. No device exists under Wine, so
// opening fails cleanly.
#include "KT750A.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The exports, whose ordinals follow the byte order of "name@".
const char *const mExports[] = {
    "USBIO_OpenDevice",     "USBIO_CloseDevice",     "USBIO_GetDeviceName",
    "USBIO_OpenDeviceEx",   "USBIO_CloseDeviceEx",   "USBIO_GetDeviceNameEx",
    "USBIO_GetVersion",     "USBIO_DriverCommand",   "USBIO_GetDrvVersion",
    "USBIO_GetVerIC",       "USBIO_GetDeviceDescr",  "USBIO_GetConfigDescr",
    "USBIO_GetStatus",      "USBIO_ResetDevice",     "USBIO_SetTimeout",
    "USBIO_SetExclusive",   "USBIO_FlushBuffer",     "USBIO_AbortInter",
    "USBIO_AbortRead",      "USBIO_AbortWrite",      "USBIO_ResetInter",
    "USBIO_ResetRead",      "USBIO_ResetWrite",      "USBIO_ReadInter",
    "USBIO_SetIntRoutine",  "USBIO_SetDeviceNotify", "USBIO_SetDeviceNotifyEx",
    "USBIO_SetStream",      "USBIO_SetDelaymS",      "USBIO_StreamI2C",
    "USBIO_ReadI2C",        "USBIO_WriteI2C",        "USBIO_ReadEEPROM",
    "USBIO_WriteEEPROM",    "USBIO_StreamSPI3",      "USBIO_StreamSPI4",
    "USBIO_StreamSPI5",     "USBIO_BitStreamSPI",    "USBIO_SetParaMode",
    "USBIO_InitParallel",   "USBIO_EppReadData",     "USBIO_EppReadAddr",
    "USBIO_EppWriteData",   "USBIO_EppWriteAddr",    "USBIO_EppSetAddr",
    "USBIO_MemReadAddr0",   "USBIO_MemReadAddr1",    "USBIO_MemWriteAddr0",
    "USBIO_MemWriteAddr1",  "USBIO_GetInput",        "USBIO_SetOutput",
    "USBIO_Set_D5_D0",      "USBIO_ReadData",        "USBIO_ReadData0",
    "USBIO_ReadData1",      "USBIO_WriteData",       "USBIO_WriteData0",
    "USBIO_WriteData1",     "USBIO_WriteRead",       "USBIO_SetBufUpload",
    "USBIO_QueryBufUpload", "USBIO_SetBufDownload",  "USBIO_QueryBufDownload",
    "USBIO_SetupSerial",
};

WORD OrdinalOf(const std::string &name) {
    std::vector<std::string> keys;
    for (const char *e : mExports) {
        keys.push_back(std::string(e) + "@");
    }
    std::sort(keys.begin(), keys.end()); // std::string compares bytes
    auto it = std::find(keys.begin(), keys.end(), name + "@");
    return it == keys.end() ? 0 : (WORD)(it - keys.begin() + 1);
}

typedef ULONG(WINAPI *GetVersionCall)(VOID);

TEST(DllLoad, ImportLibraryResolvesTheCalls) {
    EXPECT_EQ(33u, USBIO_GetVersion());
}

TEST(DllLoad, CallsAreFoundByNameAndByOrdinal) {
    HMODULE dll = LoadLibraryA("KT750A.dll");
    ASSERT_NE(nullptr, dll);
    ASSERT_EQ(64u, sizeof(mExports) / sizeof(mExports[0]));
    WORD ordinal = OrdinalOf("USBIO_GetVersion");
    ASSERT_NE(0, ordinal);
    auto byName = (GetVersionCall)(void *)GetProcAddress(dll, "USBIO_GetVersion");
    auto byOrdinal = (GetVersionCall)(void *)GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
    ASSERT_NE(nullptr, byName);
    ASSERT_EQ(byName, byOrdinal);
    EXPECT_EQ(33u, byName());
    EXPECT_EQ(33u, byOrdinal());
    // Every export is found by its name at its ordinal; the internal calls are not exported.
    for (const char *name : mExports) {
        FARPROC p = GetProcAddress(dll, name);
        EXPECT_NE(nullptr, p) << name;
        EXPECT_EQ(p, GetProcAddress(dll, MAKEINTRESOURCEA(OrdinalOf(name)))) << name;
    }
    EXPECT_EQ(nullptr, GetProcAddress(dll, "USBIO_VendorRequest"));
    EXPECT_EQ(nullptr, GetProcAddress(dll, "USBIO_StreamSPIx"));
    FreeLibrary(dll);
}

TEST(DllLoad, OpeningWithoutADeviceFailsCleanly) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDevice(0));
    EXPECT_EQ(nullptr, USBIO_GetDeviceName(0));
    EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0));
    EXPECT_STREQ("", USBIO_GetDeviceNameEx(0));
    EXPECT_EQ(0u, USBIO_GetDrvVersion());
    ULONG status = 0;
    EXPECT_FALSE(USBIO_GetStatus(0, &status));
    USBIO_CloseDevice(0);
    USBIO_CloseDeviceEx(0);
}

} // namespace
