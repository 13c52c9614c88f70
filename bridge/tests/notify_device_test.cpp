// Device-change notification: registration of the hidden windows, the events that reach
// the plain and Ex routines for arrivals and removals, matching by ID and by claimed path.
#include "notify_helpers.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace {

// One call of a notify routine as recorded; equality ignores the thread, so expected lists put 0
// there and the thread test reads the field directly.
struct Seen {
    int family; // 0 plain, 1 Ex
    int index;
    ULONG event;
    DWORD thread;
    bool operator==(const Seen &o) const {
        return family == o.family && index == o.index && event == o.event;
    }
};

// The lock is needed because routines can run on another thread (the dispatching thread in the
// last test) while the test thread takes the list.
std::mutex seenLock;
std::vector<Seen> seen;

// Each family and index gets its own instantiation, so a recorded entry tells which registration
// was called even though the routine receives only the event.
template <int Family, int Index> VOID CALLBACK Record(ULONG event) {
    std::lock_guard<std::mutex> guard(seenLock);
    seen.push_back(Seen{Family, Index, event, GetCurrentThreadId()});
}

// Swapping with an empty vector returns everything recorded since the previous call and leaves the
// list empty for the next step.
std::vector<Seen> TakeSeen() {
    std::lock_guard<std::mutex> guard(seenLock);
    std::vector<Seen> out;
    out.swap(seen);
    return out;
}

// Lets gtest print a Seen readably in failure messages.
void PrintTo(const Seen &s, std::ostream *os) {
    *os << (s.family ? "Ex" : "plain") << "[" << s.index << "] event " << s.event;
}

// A device path in the simulator's form; its "sim#0000" segment is what the ID filters below match
// against.
const std::string SIM_PATH = "\\\\?\\kt750#sim#0000#{5446f048-98b4-4ef0-96e8-27994bac0d00}";

class DeviceNotifyTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // Drops events left over from earlier tests, so every test starts with an empty list.
        TakeSeen();
    }
};

// This process's windows of the library's class (other processes may have some too).
std::vector<HWND> OurWindows(const char *title = nullptr) {
    // Passing the previous window as the child-after argument continues the enumeration; a
    // non-null title narrows it to windows with that exact title.
    std::vector<HWND> out;
    for (HWND w = FindWindowExA(NULL, NULL, "KT750PAR_NotifyWnd", title); w != NULL;
         w = FindWindowExA(NULL, w, "KT750PAR_NotifyWnd", title)) {
#ifdef _WIN32
        // Windows of other processes are skipped; without _WIN32 the check is compiled out and
        // every found window counts.
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid != GetCurrentProcessId()) {
            continue;
        }
#endif
        out.push_back(w);
    }
    return out;
}

int WindowsOfTheClass() {
    return (int)OurWindows().size();
}

TEST_F(DeviceNotifyTest, RegistrationMakesAHiddenWindowAndRemovalUndoesIt) {
    // The ID is given mixed-case; the library keeps it upper-cased, as dllNotifyID shows below.
    // The window's title ends in _0 even though the index is 2.
    ASSERT_TRUE(USBIO_SetDeviceNotify(2, (PCHAR) "Sim#0000", Record<0, 2>));
    HWND w = dllWindowsHandle[2];
    // -1 is the library's "no window" value for the handle arrays.
    ASSERT_NE((HWND)(LONG_PTR)-1, w);
    EXPECT_EQ(std::vector<HWND>{w}, OurWindows("KT750PAR_NotifyWnd_0"));
    EXPECT_FALSE(IsWindowVisible(w));
    EXPECT_NE((HDEVNOTIFY)(LONG_PTR)-1, dllNotifyHandle[2]);
    EXPECT_EQ(GetModuleHandleA(NULL), dllModuleInstance[2]);
    EXPECT_STREQ("SIM#0000", dllNotifyID[2]);
    EXPECT_EQ(1, ksim_notify_windows());

    // A new registration replaces the old one; the removal leaves nothing behind.
    ASSERT_TRUE(USBIO_SetDeviceNotify(2, NULL, Record<0, 3>));
    // Still one window: re-registering replaces the old window rather than adding a second.
    EXPECT_EQ(1, WindowsOfTheClass());
    // A NULL ID is stored as an empty string, which matches every device.
    EXPECT_STREQ("", dllNotifyID[2]);
    SendDeviceChange(dllWindowsHandle[2], DBT_DEVICEARRIVAL, SIM_PATH);
    // Only the new routine Record<0, 3> is called; the replaced one no longer receives events.
    EXPECT_EQ((std::vector<Seen>{{0, 3, NOTIFY_ARRIVAL, 0}}), TakeSeen());

    EXPECT_TRUE(USBIO_SetDeviceNotify(2, NULL, NULL));
    EXPECT_EQ((HWND)(LONG_PTR)-1, dllWindowsHandle[2]);
    EXPECT_EQ((HDEVNOTIFY)(LONG_PTR)-1, dllNotifyHandle[2]);
    EXPECT_EQ(nullptr, dllNotifyRoutine[2]);
    EXPECT_EQ(0, WindowsOfTheClass());
    EXPECT_EQ(0, ksim_notify_windows());
    // w is the old handle, now destroyed, and IsWindowVisible returns FALSE for a handle that no
    // longer names a window.
    EXPECT_FALSE(IsWindowVisible(w));
}

TEST_F(DeviceNotifyTest, IndexAboveFifteenRegistersOnFifteen) {
    // Index 20 lands on slot 15 of the Ex arrays, and the removal with 99 clears that same slot.
    ASSERT_TRUE(USBIO_SetDeviceNotifyEx(20, NULL, Record<1, 15>));
    EXPECT_NE((HWND)(LONG_PTR)-1, dllWindowsHandleEx[15]);
    EXPECT_TRUE(USBIO_SetDeviceNotifyEx(99, NULL, NULL));
    EXPECT_EQ((HWND)(LONG_PTR)-1, dllWindowsHandleEx[15]);
}

TEST_F(DeviceNotifyTest, DeviceIdsOfSixtyFourCharactersOrMoreAreRefused) {
    std::string id63(63, 'k');
    // 63 characters is the longest accepted ID; it is stored upper-cased.
    ASSERT_TRUE(USBIO_SetDeviceNotify(1, (PCHAR)id63.c_str(), Record<0, 1>));
    EXPECT_EQ(std::string(63, 'K'), dllNotifyID[1]);
    // Each refused length must leave no window, no routine and no window of the class behind; the
    // length is streamed to label any failure.
    for (size_t length : {64u, 65u, 300u}) {
        std::string id(length, 'k');
        EXPECT_FALSE(USBIO_SetDeviceNotify(1, (PCHAR)id.c_str(), Record<0, 1>)) << length;
        EXPECT_EQ((HWND)(LONG_PTR)-1, dllWindowsHandle[1]) << length;
        EXPECT_EQ(nullptr, dllNotifyRoutine[1]) << length;
        EXPECT_EQ(0, WindowsOfTheClass()) << length;
    }
}

struct EventCase {
    const char *name;
    // A null ID registers with no filter, so the routine sees every device.
    const char *id; // null: no filter
    std::string path;
    WPARAM code;
    DWORD deviceType;
    // A value of -1 means the routine must not be called at all.
    int event; // -1: no call
};

void PrintTo(const EventCase &c, std::ostream *os) {
    *os << c.name;
}

class PlainEventTest : public DeviceNotifyTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(PlainEventTest, RoutineSeesTheEventOfMatchingDevices) {
    const EventCase &c = GetParam();
    ASSERT_TRUE(USBIO_SetDeviceNotify(4, (PCHAR)c.id, Record<0, 4>));
    // Builds a broadcast from the case's path and device type; its lparam() is what the window
    // receives.
    DeviceBroadcast bc(c.path, c.deviceType);
    // The window procedure returns 0 for every case, whether or not it calls the routine.
    EXPECT_EQ(0, SendMessageA(dllWindowsHandle[4], WM_DEVICECHANGE, c.code, bc.lparam()));
    std::vector<Seen> expected;
    if (c.event >= 0) {
        expected.push_back(Seen{0, 4, (ULONG)c.event, 0});
    }
    EXPECT_EQ(expected, TakeSeen());
}

// Builds a path of exactly the given length: the prefix plus inside plus '#', padded with 'x'. For
// "sim#0009" the prefix is 19 characters, so length 127 adds 108 x's. The length must be at least
// the prefix's size.
std::string PathOfLength(size_t length, const std::string &inside) {
    std::string p = "\\\\?\\kt750#" + inside + "#";
    return p + std::string(length - p.size(), 'x');
}

// The cases show that an ID matches as a case-insensitive part of the path, that a null or empty
// ID matches any path, and that only arrival, remove-pending and remove-complete are passed on.
// Device type 5 (DBT_DEVTYP_DEVICEINTERFACE) is required, and a path of 128 characters or more is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainEventTest,
    ::testing::Values(
        EventCase{"Arrival", "sim#0000", SIM_PATH, DBT_DEVICEARRIVAL, 5, NOTIFY_ARRIVAL},
        EventCase{"RemovePending", "SIM#0000", SIM_PATH, DBT_DEVICEREMOVEPENDING, 5,
                  NOTIFY_REMOVE_PENDING},
        EventCase{"RemoveComplete", "sIm#0000#{5446F048", SIM_PATH, DBT_DEVICEREMOVECOMPLETE, 5,
                  NOTIFY_REMOVE_COMPLETE},
        EventCase{"UpperCasePath", "kt750#sim", "\\\\?\\KT750#SIM#0007#{X}", DBT_DEVICEARRIVAL, 5,
                  NOTIFY_ARRIVAL},
        EventCase{"NullIdEveryDevice", nullptr, "\\\\?\\other#dev", DBT_DEVICEREMOVECOMPLETE, 5,
                  NOTIFY_REMOVE_COMPLETE},
        EventCase{"EmptyIdEveryDevice", "", "\\\\?\\other#dev", DBT_DEVICEARRIVAL, 5,
                  NOTIFY_ARRIVAL},
        EventCase{"OtherDevice", "sim#0001", SIM_PATH, DBT_DEVICEARRIVAL, 5, -1},
        EventCase{"QueryRemoveIgnored", nullptr, SIM_PATH, 0x8001, 5, -1},
        EventCase{"NodesChangedIgnored", nullptr, SIM_PATH, 0x0007, 5, -1},
        EventCase{"NotAnInterfaceBroadcast", nullptr, SIM_PATH, DBT_DEVICEARRIVAL, 2, -1},
        EventCase{"Path127", "sim#0009", PathOfLength(127, "sim#0009"), DBT_DEVICEARRIVAL, 5,
                  NOTIFY_ARRIVAL},
        EventCase{"Path128Ignored", "sim#0009", PathOfLength(128, "sim#0009"), DBT_DEVICEARRIVAL, 5,
                  -1},
        EventCase{"Path400Ignored", nullptr, PathOfLength(400, "sim#0009"),
                  DBT_DEVICEREMOVECOMPLETE, 5, -1}),
    [](const ::testing::TestParamInfo<EventCase> &p) { return std::string(p.param.name); });

// A message other than WM_DEVICECHANGE, even one whose wparam equals the arrival code, calls no
// routine.
TEST_F(DeviceNotifyTest, OtherMessagesGoToTheDefaultProcedure) {
    ASSERT_TRUE(USBIO_SetDeviceNotify(0, NULL, Record<0, 0>));
    EXPECT_EQ(0, SendMessageA(dllWindowsHandle[0], WM_USER + 1, DBT_DEVICEARRIVAL, 0));
    EXPECT_TRUE(TakeSeen().empty());
}

TEST_F(DeviceNotifyTest, PlugAndUnplugOfTheSimulatedChipReachTheRoutines) {
    // The simulator numbers devices in order of addition, so a's path contains #0000# and b's
    // #0001#, which the two IDs below pick out.
    int a = ksim_add_device(nullptr, 0x30);
    int b = ksim_add_device(nullptr, 0x30);
    ASSERT_TRUE(USBIO_SetDeviceNotify(0, (PCHAR) "#0000#", Record<0, 0>));
    ASSERT_TRUE(USBIO_SetDeviceNotify(1, (PCHAR) "#0001#", Record<0, 1>));
    // The simulator keeps one notify window per registration and delivers its changes to each of
    // them.
    EXPECT_EQ(2, ksim_notify_windows());
    // Unplug sends remove-complete and replug sends arrival, so index 0 sees those two in order
    // before index 1's events.
    ASSERT_EQ(0, ksim_unplug(a));
    ASSERT_EQ(0, ksim_replug(a));
    // The return value is the number of windows the change was sent to, here both registered
    // windows.
    EXPECT_EQ(2, ksim_device_change(b, DBT_DEVICEREMOVEPENDING));
    ASSERT_EQ(0, ksim_unplug(b));
    EXPECT_EQ((std::vector<Seen>{{0, 0, NOTIFY_REMOVE_COMPLETE, 0},
                                 {0, 0, NOTIFY_ARRIVAL, 0},
                                 {0, 1, NOTIFY_REMOVE_PENDING, 0},
                                 {0, 1, NOTIFY_REMOVE_COMPLETE, 0}}),
              TakeSeen());
    // A device added while registered arrives.
    ksim_add_device(nullptr, 0x30);
    EXPECT_TRUE(TakeSeen().empty()) << "#0002# matches neither ID";
    // Re-registering index 1 with no ID makes it match every device, so the next added device
    // reaches it.
    ASSERT_TRUE(USBIO_SetDeviceNotify(1, NULL, Record<0, 1>));
    ksim_add_device(nullptr, 0x30);
    EXPECT_EQ((std::vector<Seen>{{0, 1, NOTIFY_ARRIVAL, 0}}), TakeSeen());
}

// Both families on one index and in either order of registration: each family's window is
// served by that family's procedure, whichever registered the class first.
class FamilyOrderTest : public DeviceNotifyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FamilyOrderTest, EachFamilyKeepsItsOwnProcedure) {
    bool exFirst = GetParam();
    int a = ksim_add_device(nullptr, 0x30);
    ksim_add_device(nullptr, 0x30);
    // Opening index 0 claims the first unclaimed device, a.
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0)); // index 0 claims device a
    if (exFirst) {
        ASSERT_TRUE(USBIO_SetDeviceNotifyEx(0, NULL, Record<1, 0>));
    }
    // The plain routine filters by an ID no device has; the Ex one follows its claim.
    ASSERT_TRUE(USBIO_SetDeviceNotify(0, (PCHAR) "no-such-device", Record<0, 0>));
    if (!exFirst) {
        ASSERT_TRUE(USBIO_SetDeviceNotifyEx(0, NULL, Record<1, 0>));
    }
    // One window per family, even though both families share index 0.
    EXPECT_EQ(2, WindowsOfTheClass());
    ASSERT_EQ(0, ksim_unplug(a));
    // Only the Ex routine reports the unplug, because the plain one's ID matches nothing.
    EXPECT_EQ((std::vector<Seen>{{1, 0, NOTIFY_REMOVE_COMPLETE, 0}}), TakeSeen());
    // Removing one family leaves the other working (the class stays while it has windows).
    EXPECT_TRUE(USBIO_SetDeviceNotify(0, NULL, NULL));
    ASSERT_EQ(0, ksim_replug(a));
    EXPECT_EQ((std::vector<Seen>{{1, 0, NOTIFY_ARRIVAL, 0}}), TakeSeen());
    EXPECT_TRUE(USBIO_SetDeviceNotifyEx(0, NULL, NULL));
    // With both families removed no window of the class is left, so the class itself can go.
    EXPECT_EQ(0, WindowsOfTheClass());
    // And the class can be registered again afterwards.
    ASSERT_TRUE(USBIO_SetDeviceNotify(0, NULL, Record<0, 0>));
    // A single window is registered now, so the change reaches exactly one.
    EXPECT_EQ(1, ksim_device_change(a, DBT_DEVICEARRIVAL));
    EXPECT_EQ((std::vector<Seen>{{0, 0, NOTIFY_ARRIVAL, 0}}), TakeSeen());
}

INSTANTIATE_TEST_SUITE_P(Orders, FamilyOrderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             // Names each instance after the order it tests.
                             return std::string(p.param ? "ExFirst" : "PlainFirst");
                         });

TEST_F(DeviceNotifyTest, ExIndexesMatchByIdOrByClaimedPath) {
    int a = ksim_add_device(nullptr, 0x30); // claimed by index 0
    int b = ksim_add_device(nullptr, 0x30); // claimed by nobody
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0));
    ASSERT_STREQ(ksim_device_path(a), USBIO_GetDeviceNameEx(0));
    ASSERT_TRUE(USBIO_SetDeviceNotifyEx(0, NULL, Record<1, 0>));               // its claim
    ASSERT_TRUE(USBIO_SetDeviceNotifyEx(1, NULL, Record<1, 1>));               // no claim
    ASSERT_TRUE(USBIO_SetDeviceNotifyEx(2, (PCHAR) "sim#0000", Record<1, 2>)); // an ID

    struct Case {
        std::string path;
        std::vector<Seen> expected;
    };
    // The upper-cased copy shows that matching a claimed path ignores case.
    std::string pathA = ksim_device_path(a);
    std::string upperA = pathA;
    CharUpperBuffA(&upperA[0], (DWORD)upperA.size());
    const Case cases[] = {
        // The claimed device: its claimant and the ID; not the unclaimed index.
        {pathA, {{1, 0, NOTIFY_ARRIVAL, 0}, {1, 2, NOTIFY_ARRIVAL, 0}}},
        {upperA, {{1, 0, NOTIFY_ARRIVAL, 0}, {1, 2, NOTIFY_ARRIVAL, 0}}},
        // An unclaimed device: only the index without claim or ID.
        {ksim_device_path(b), {{1, 1, NOTIFY_ARRIVAL, 0}}},
        {"\\\\?\\another#device", {{1, 1, NOTIFY_ARRIVAL, 0}}},
    };
    for (const Case &c : cases) {
        // Every broadcast reaches all three windows, which makes the return value 3; only the
        // matching indexes call their routines.
        EXPECT_EQ(3, ksim_device_change_path(c.path.c_str(), DBT_DEVICEARRIVAL)) << c.path;
        std::vector<Seen> got = TakeSeen();
        // Sorting by index keeps the comparison independent of the order in which windows receive
        // the broadcast.
        std::sort(got.begin(), got.end(),
                  [](const Seen &x, const Seen &y) { return x.index < y.index; });
        EXPECT_EQ(c.expected, got) << c.path;
    }
    // Once index 0 lets its claim go, its device is nobody's: the index follows every
    // unclaimed device, as index 1 does.
    USBIO_CloseDeviceEx(0);
    // Index 0, now unclaimed, joins index 1 in following b; index 2's ID does not match b's path.
    EXPECT_EQ(3, ksim_device_change(b, DBT_DEVICEREMOVECOMPLETE));
    std::vector<Seen> got = TakeSeen();
    std::sort(got.begin(), got.end(),
              [](const Seen &x, const Seen &y) { return x.index < y.index; });
    EXPECT_EQ(
        (std::vector<Seen>{{1, 0, NOTIFY_REMOVE_COMPLETE, 0}, {1, 1, NOTIFY_REMOVE_COMPLETE, 0}}),
        got);
}

TEST_F(DeviceNotifyTest, RoutinesRunOnTheRegisteringThreadWhileItDispatches) {
    int a = ksim_add_device(nullptr, 0x30);
    // These atomics pass the dispatching thread's ID, its registration result and its window to
    // the test thread.
    std::atomic<DWORD> uiThread{0};
    std::atomic<int> registered{0};
    std::atomic<HWND> uiWindow{NULL};
    // The windows belong to this thread, so only this thread's message loop runs their procedures
    // and routines.
    std::thread ui([&] {
        uiThread = GetCurrentThreadId();
        BOOL ok = USBIO_SetDeviceNotify(0, NULL, Record<0, 0>) &&
                  USBIO_SetDeviceNotifyEx(1, NULL, Record<1, 1>);
        uiWindow = dllWindowsHandle[0];
        // 1 means both registrations succeeded, -1 means one failed, and 0 means the thread has
        // not finished registering yet.
        registered = ok ? 1 : -1;
        MSG m;
        // GetMessageA returns 0 on WM_QUIT and -1 on error, and either value ends the loop.
        while (GetMessageA(&m, NULL, 0, 0) > 0) {
            DispatchMessageA(&m);
        }
        // Removal happens on the same thread, since Win32 lets only a window's owning thread
        // destroy it.
        USBIO_SetDeviceNotify(0, NULL, NULL);
        USBIO_SetDeviceNotifyEx(1, NULL, NULL);
    });
    ASSERT_TRUE(WaitFor([&] { return registered != 0; }));
    ASSERT_EQ(1, registered.load());
    // The sender waits until the window's thread has run the routines.
    ASSERT_EQ(0, ksim_unplug(a));
    // The list is already complete here: a message sent to another thread's window returns only
    // after that thread has processed it.
    std::vector<Seen> got = TakeSeen();
    // A posted device change is refused by design; a posted quit ends the loop.
    EXPECT_FALSE(PostMessageA(uiWindow, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0));
    EXPECT_TRUE(PostMessageA(uiWindow, WM_QUIT, 0, 0));
    ui.join();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ((Seen{0, 0, NOTIFY_REMOVE_COMPLETE, 0}), got[0]);
    EXPECT_EQ((Seen{1, 1, NOTIFY_REMOVE_COMPLETE, 0}), got[1]);
    // Both routines ran on the dispatching thread and not on the thread that caused the unplug.
    EXPECT_EQ(uiThread.load(), got[0].thread);
    EXPECT_EQ(uiThread.load(), got[1].thread);
    EXPECT_NE(GetCurrentThreadId(), got[0].thread);
    // The simulator's windows are gone once the dispatching thread has removed both registrations.
    EXPECT_EQ(0, ksim_notify_windows());
}

} // namespace
