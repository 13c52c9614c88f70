// The product DLL's device-change notification as a Windows application meets it: both
// families registered, their hidden windows found by class name, and synthetic device-
// change broadcasts sent to them from this process and from a second one.
#include "KT750A.h"

#include <dbt.h>
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Unlike the simulator tests, equality here includes the thread, so expectations using self
// require each routine to run on the test's own thread.
struct Seen {
    int family;
    int index;
    ULONG event;
    DWORD thread;
    bool operator==(const Seen &o) const {
        return family == o.family && index == o.index && event == o.event && thread == o.thread;
    }
};
// No lock is needed: every routine runs on this thread, inside its own sends or message dispatch.
std::vector<Seen> seen;

template <int Family, int Index> VOID CALLBACK Record(ULONG event) {
    seen.push_back(Seen{Family, Index, event, GetCurrentThreadId()});
}

void PrintTo(const Seen &s, std::ostream *os) {
    *os << (s.family ? "Ex" : "plain") << "[" << s.index << "] event " << s.event << " thread "
        << s.thread;
}

// Only this process's windows of the class are returned; another process's windows with the same
// class name are skipped.
std::vector<HWND> OurWindows() {
    std::vector<HWND> out;
    for (HWND w = FindWindowExA(NULL, NULL, "KT750PAR_NotifyWnd", NULL); w != NULL;
         w = FindWindowExA(NULL, w, "KT750PAR_NotifyWnd", NULL)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId()) {
            out.push_back(w);
        }
    }
    return out;
}

LRESULT SendDeviceChange(HWND w, WPARAM code, const std::string &path) {
    // A zeroed buffer of 8-byte words keeps the structure aligned. path.size()/8 + 8 words always
    // covers the header, the name and its terminator: for an 80-character path, 18 words (144
    // bytes) hold 28 header bytes plus 81 name bytes.
    std::vector<unsigned long long> bytes(path.size() / 8 + 8, 0);
    DEV_BROADCAST_DEVICEINTERFACE_A *bc = (DEV_BROADCAST_DEVICEINTERFACE_A *)bytes.data();
    // dbcc_size counts the header up to dbcc_name plus the path and its terminating NUL.
    bc->dbcc_size = (DWORD)(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + path.size() + 1);
    bc->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    memcpy(bc->dbcc_name, path.c_str(), path.size() + 1);
    return SendMessageA(w, WM_DEVICECHANGE, code, (LPARAM)bc);
}

// Runs the sender program and dispatches this thread's messages until it ends.
int RunSender(WPARAM code, const std::string &path) {
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, exe, sizeof(exe));
    std::string dir(exe, n);
    // The trailing separator is kept; with no separator, npos + 1 wraps to 0 and the directory is
    // empty.
    dir = dir.substr(0, dir.find_last_of("\\/") + 1);
    std::string command = "\"" + dir + "bridge_notify_sender.exe\" " +
                          std::to_string(GetCurrentProcessId()) + " " + std::to_string(code) +
                          " \"" + path + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // The command is passed through a writable buffer because CreateProcessA may modify its
    // command-line argument; -1 signals that the process could not start.
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        return -1;
    }
    DWORD start = GetTickCount();
    // It polls every millisecond for up to 60 seconds. PeekMessageA processes messages sent from
    // the other process, so the sender's calls into these windows can complete.
    while (WaitForSingleObject(pi.hProcess, 1) == WAIT_TIMEOUT && GetTickCount() - start < 60000) {
        MSG m;
        while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&m);
        }
    }
    DWORD code_ = (DWORD)-1;
    GetExitCodeProcess(pi.hProcess, &code_);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return (int)code_;
}

// The fixture registers plain index 0 filtered by "vid_1234", plain index 1 unfiltered, and Ex
// index 2 filtered by "Kt750#Sim". TearDown removes all three and requires that none of this
// process's windows remain.
class NotifyDll : public ::testing::Test {
  protected:
    void SetUp() override {
        seen.clear();
        self = GetCurrentThreadId();
        ASSERT_TRUE(USBIO_SetDeviceNotify(0, (PCHAR) "vid_1234", Record<0, 0>));
        ASSERT_TRUE(USBIO_SetDeviceNotify(1, NULL, Record<0, 1>));
        ASSERT_TRUE(USBIO_SetDeviceNotifyEx(2, (PCHAR) "Kt750#Sim", Record<1, 2>));
    }
    void TearDown() override {
        EXPECT_TRUE(USBIO_SetDeviceNotify(0, NULL, NULL));
        EXPECT_TRUE(USBIO_SetDeviceNotify(1, NULL, NULL));
        EXPECT_TRUE(USBIO_SetDeviceNotifyEx(2, NULL, NULL));
        EXPECT_TRUE(OurWindows().empty());
    }
    DWORD self = 0;
};

const std::string USB_PATH =
    "\\\\?\\USB#VID_1234&PID_5678#0001#{5446f048-98b4-4ef0-96e8-27994bac0d00}";
const std::string SIM_PATH = "\\\\?\\kt750#sim#0000#{5446f048-98b4-4ef0-96e8-27994bac0d00}";

TEST_F(NotifyDll, HiddenWindowsOfTheClassAreFoundByName) {
    std::vector<HWND> windows = OurWindows();
    // All three windows carry the same title ending in _0, whatever their index or family.
    ASSERT_EQ(3u, windows.size());
    for (HWND w : windows) {
        char title[64] = {};
        GetWindowTextA(w, title, sizeof(title));
        EXPECT_STREQ("KT750PAR_NotifyWnd_0", title);
        EXPECT_FALSE(IsWindowVisible(w));
    }
}

TEST_F(NotifyDll, BroadcastsFromThisProcessReachTheMatchingRoutines) {
    for (HWND w : OurWindows()) {
        EXPECT_EQ(0, SendDeviceChange(w, DBT_DEVICEARRIVAL, USB_PATH));
        EXPECT_EQ(0, SendDeviceChange(w, DBT_DEVICEREMOVEPENDING, SIM_PATH));
        EXPECT_EQ(0, SendDeviceChange(w, 0x8001, SIM_PATH)); // query-remove: ignored
    }
    // The USB arrival matches plain 0 case-insensitively and plain 1 through its missing filter.
    // The sim remove-pending matches plain 1 and Ex 2, and the query-remove calls nothing.
    std::vector<Seen> expected = {{0, 0, NOTIFY_ARRIVAL, self},
                                  {0, 1, NOTIFY_ARRIVAL, self},
                                  {0, 1, NOTIFY_REMOVE_PENDING, self},
                                  {1, 2, NOTIFY_REMOVE_PENDING, self}};
    std::vector<Seen> got = seen;
    // The sort orders by family, then index, then descending event, which is the order the
    // expected list follows.
    std::sort(got.begin(), got.end(), [](const Seen &a, const Seen &b) {
        return a.family != b.family ? a.family < b.family
                                    : (a.index != b.index ? a.index < b.index : a.event > b.event);
    });
    EXPECT_EQ(expected, got);
}

TEST_F(NotifyDll, BroadcastsFromASecondProcessReachTheRoutinesOnThisThread) {
    EXPECT_EQ(3, RunSender(DBT_DEVICEREMOVECOMPLETE, SIM_PATH));
    std::vector<Seen> got = seen;
    std::sort(got.begin(), got.end(),
              [](const Seen &a, const Seen &b) { return a.family < b.family; });
    // The sim removal skips plain 0, whose ID is absent from the path, and every routine runs on
    // this thread while RunSender dispatches.
    EXPECT_EQ((std::vector<Seen>{{0, 1, NOTIFY_REMOVE_COMPLETE, self},
                                 {1, 2, NOTIFY_REMOVE_COMPLETE, self}}),
              got);
    seen.clear();
    EXPECT_EQ(3, RunSender(DBT_DEVICEARRIVAL, USB_PATH));
    got = seen;
    std::sort(got.begin(), got.end(),
              [](const Seen &a, const Seen &b) { return a.index < b.index; });
    // The USB arrival reaches plain 0 and 1 but not Ex 2, whose ID is absent from that path.
    EXPECT_EQ((std::vector<Seen>{{0, 0, NOTIFY_ARRIVAL, self}, {0, 1, NOTIFY_ARRIVAL, self}}), got);
}

} // namespace
