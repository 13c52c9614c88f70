// Interrupt status: the single read and the interrupt thread with its routine, its start
// and stop, also when the device goes away.
#include "notify_helpers.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#ifdef __linux__
#include <dirent.h>
#endif

namespace {

// What the interrupt routine saw, shared with the interrupt thread.
std::mutex seenLock;
std::vector<ULONG> seenStatus;
std::vector<int> seenPriority;
std::atomic<int> seenCount{0};

VOID CALLBACK RecordInterrupt(ULONG status) {
    std::lock_guard<std::mutex> guard(seenLock);
    seenStatus.push_back(status);
    seenPriority.push_back(GetThreadPriority(GetCurrentThread()));
    seenCount++;
}

class InterruptTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        std::lock_guard<std::mutex> guard(seenLock);
        seenStatus.clear();
        seenPriority.clear();
        seenCount = 0;
    }
    // Queues a status, waiting for room when the pipe is full.
    static void Raise(int device, unsigned status) {
        ASSERT_TRUE(WaitFor([&] { return ksim_raise_interrupt(device, status) == 0; }));
    }
    static bool ThreadWaiting(int device) {
        return WaitFor([&] { return ksim_interrupt_waits(device) == 1; });
    }
};

unsigned OpenHandles(int device) {
    KSIM_DEVICE_STATE st;
    EXPECT_EQ(0, ksim_get_state(device, &st));
    return st.open_handles;
}

TEST_F(InterruptTest, StopWithoutThreadReturnsAtOnceAndOutOfRangeIsRefused) {
    ksim_add_device(nullptr, 0x30);
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(0));
    ksim_log_clear();
    EXPECT_TRUE(USBIO_SetIntRoutine(0, NULL));
    EXPECT_EQ(0u, ksim_log_count());
    EXPECT_FALSE(USBIO_SetIntRoutine(16, RecordInterrupt));
    EXPECT_EQ(0u, ksim_log_count());
}

TEST_F(InterruptTest, ReadInterReturnsTheTwelveBitStatus) {
    dev = ksim_add_device(nullptr, 0x30);
    HANDLE h = USBIO_OpenDevice(0);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    const unsigned statuses[] = {0x000, 0x001, 0x0FF, 0x100, 0xA5C, 0xFFF};
    for (unsigned status : statuses) {
        ASSERT_EQ(0, ksim_raise_interrupt(dev, status));
        ksim_log_clear();
        ULONG got = 0xDEAD;
        ASSERT_TRUE(USBIO_ReadInter(0, &got)) << status;
        EXPECT_EQ(status, got);
        std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ((unsigned)USBIO_CMD_READ_INTER, log[0].command);
        EXPECT_EQ(8u, log[0].length);
        EXPECT_EQ(40u, log[0].in_size);
        EXPECT_EQ(40u, log[0].out_size);
        EXPECT_EQ(0, log[0].overlapped);
    }
    // Through the raw handle as well; with nothing queued the read fails, status untouched.
    ASSERT_EQ(0, ksim_raise_interrupt(dev, 0x321));
    ULONG got = 0;
    EXPECT_TRUE(USBIO_ReadInter((USBIO_DEVICE)h, &got));
    EXPECT_EQ(0x321u, got);
    got = 0xDEAD;
    EXPECT_FALSE(USBIO_ReadInter(0, &got));
    EXPECT_EQ(0xDEADu, got);
}

TEST_F(InterruptTest, ThreadDeliversEveryStatusInOrderAtTimeCriticalPriority) {
    dev = ksim_add_device(nullptr, 0x30);
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(0));
    ksim_log_clear();
    ASSERT_TRUE(USBIO_SetIntRoutine(0, RecordInterrupt));
    EXPECT_NE(0u, dllIntThreadId[0].load());
    const int n = 600;
    for (int i = 0; i < n; i++) {
        Raise(dev, (unsigned)(i * 7) & 0xFFF);
    }
    ASSERT_TRUE(WaitFor([&] { return seenCount == n; }));
    std::lock_guard<std::mutex> guard(seenLock);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ((ULONG)(i * 7) & 0xFFF, seenStatus[i]) << i;
        ASSERT_EQ(THREAD_PRIORITY_TIME_CRITICAL, seenPriority[i]) << i;
    }
    // The thread's waits are overlapped standard records on a handle of its own.
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    ASSERT_FALSE(log.empty());
    for (const KSIM_LOG_ENTRY &e : log) {
        EXPECT_EQ((unsigned)USBIO_CMD_READ_INTER, e.command);
        EXPECT_EQ(1, e.overlapped);
        EXPECT_EQ(8u, e.length);
        EXPECT_EQ(40u, e.in_size);
        EXPECT_EQ(40u, e.out_size);
    }
    EXPECT_EQ(2u, OpenHandles(dev));
}

TEST_F(InterruptTest, FailingWaitsAreRetriedWhileTheRoutineIsSet) {
    dev = ksim_add_device(nullptr, 0x30);
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(0));
    ASSERT_EQ(0, ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_READ_INTER, -1, 5, 0));
    ASSERT_EQ(0, ksim_raise_interrupt(dev, 0x5A5));
    ASSERT_TRUE(USBIO_SetIntRoutine(0, RecordInterrupt));
    ASSERT_TRUE(WaitFor([&] { return seenCount == 1; }));
    std::lock_guard<std::mutex> guard(seenLock);
    EXPECT_EQ(0x5A5u, seenStatus[0]);
}

// How the index and its device are left before the thread is stopped.
enum class Before { Plugged, Unplugged, UnpluggedAndReplugged, ReplugThenStart, OnlyEnumerated };
enum class Stop { CloseDevice, CloseDeviceEx, SetIntRoutineNull };
struct StopCase {
    const char *name;
    Before before;
    Stop stop;
};

void PrintTo(const StopCase &c, std::ostream *os) {
    *os << c.name;
}

class InterruptStopTest : public InterruptTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(InterruptStopTest, StopReturnsOnlyAfterTheThreadHasEnded) {
    const StopCase &c = GetParam();
    dev = ksim_add_device(nullptr, 0x30);
    if (c.before == Before::OnlyEnumerated) {
        ASSERT_NE(nullptr, USBIO_GetDeviceName(0));
    } else if (c.stop == Stop::CloseDeviceEx) {
        ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0));
    } else {
        ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(0));
    }
    if (c.before == Before::ReplugThenStart) {
        // The index's handle is dead; the thread waits on a new one.
        ASSERT_EQ(0, ksim_unplug(dev));
        ASSERT_EQ(0, ksim_replug(dev));
    }
    ASSERT_TRUE(USBIO_SetIntRoutine(0, RecordInterrupt));
    ASSERT_TRUE(ThreadWaiting(dev));
    if (c.before == Before::Unplugged || c.before == Before::UnpluggedAndReplugged) {
        ASSERT_EQ(0, ksim_unplug(dev));
    }
    if (c.before == Before::UnpluggedAndReplugged) {
        ASSERT_EQ(0, ksim_replug(dev));
    }
    switch (c.stop) {
    case Stop::CloseDevice:
        USBIO_CloseDevice(0);
        break;
    case Stop::CloseDeviceEx:
        USBIO_CloseDeviceEx(0);
        break;
    case Stop::SetIntRoutineNull:
        EXPECT_TRUE(USBIO_SetIntRoutine(0, NULL));
        break;
    }
    EXPECT_EQ(0u, dllIntThreadId[0].load());
    EXPECT_EQ(nullptr, dllIntRoutine[0].load());
    EXPECT_EQ(0, ksim_interrupt_waits(dev));
    // No reader is left: a new status stays queued and no routine runs.
    ASSERT_EQ(0, ksim_raise_interrupt(dev, 0x42));
    EXPECT_EQ(1, ksim_interrupts_queued(dev));
    EXPECT_EQ(0, seenCount.load());
    EXPECT_EQ(c.stop == Stop::SetIntRoutineNull && c.before == Before::Plugged ? 1u : 0u,
              OpenHandles(dev));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptStopTest,
    ::testing::Values(
        StopCase{"CloseDevice", Before::Plugged, Stop::CloseDevice},
        StopCase{"CloseDeviceEx", Before::Plugged, Stop::CloseDeviceEx},
        StopCase{"SetIntRoutineNull", Before::Plugged, Stop::SetIntRoutineNull},
        StopCase{"CloseAfterUnplug", Before::Unplugged, Stop::CloseDevice},
        StopCase{"CloseExAfterUnplug", Before::Unplugged, Stop::CloseDeviceEx},
        StopCase{"CloseAfterReplug", Before::UnpluggedAndReplugged, Stop::CloseDevice},
        StopCase{"StartedOnReplugged", Before::ReplugThenStart, Stop::CloseDevice},
        StopCase{"IndexNeverOpened", Before::OnlyEnumerated, Stop::SetIntRoutineNull}),
    [](const ::testing::TestParamInfo<StopCase> &p) { return std::string(p.param.name); });

TEST_F(InterruptTest, ThreadThatCannotOpenEndsAtOnceAndClearsItsId) {
    // Index 3 has no device path: the thread's open fails and it ends at once, often
    // before its creator has recorded it. Each start must still leave an id of 0 behind.
    ksim_add_device(nullptr, 0x30);
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(USBIO_SetIntRoutine(3, RecordInterrupt));
        ASSERT_TRUE(WaitFor([] { return dllIntThreadId[3].load() == 0; })) << i;
        EXPECT_EQ(RecordInterrupt, dllIntRoutine[3].load()) << "the routine stays recorded";
    }
    EXPECT_TRUE(USBIO_SetIntRoutine(3, NULL));
    EXPECT_EQ(0, seenCount.load());
}

#ifdef __linux__
int ThreadsOfThisProcess() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) {
        return -1;
    }
    while (struct dirent *e = readdir(d)) {
        n += e->d_name[0] != '.';
    }
    closedir(d);
    return n;
}
#endif

TEST_F(InterruptTest, HundredsOfStartStopCyclesNeitherHangNorLeak) {
    dev = ksim_add_device(nullptr, 0x30);
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(0));
#ifdef __linux__
    // One cycle first: the first thread may bring runtime helpers (the sanitizers') along.
    ASSERT_TRUE(USBIO_SetIntRoutine(0, RecordInterrupt));
    ASSERT_TRUE(USBIO_SetIntRoutine(0, NULL));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int threadsBefore = ThreadsOfThisProcess();
#endif
    const int cycles = 200;
    for (int i = 0; i < cycles; i++) {
        ASSERT_TRUE(USBIO_SetIntRoutine(0, RecordInterrupt));
        if (i % 4 == 0) {
            Raise(dev, (unsigned)i);
            ASSERT_TRUE(WaitFor([&] { return seenCount == i / 4 + 1; })) << i;
        }
        // Some stops come while the thread is still starting, some while it waits.
        if (i % 2 == 1) {
            ASSERT_TRUE(ThreadWaiting(dev)) << i;
        }
        ASSERT_TRUE(USBIO_SetIntRoutine(0, i % 3 == 0 ? NULL : RecordInterrupt)) << i;
        ASSERT_TRUE(USBIO_SetIntRoutine(0, NULL)) << i;
        ASSERT_EQ(0u, dllIntThreadId[0].load()) << i;
    }
    EXPECT_EQ(cycles / 4, seenCount.load());
    EXPECT_EQ(1u, OpenHandles(dev)) << "every thread closed its own handle";
    EXPECT_EQ(0, ksim_interrupt_waits(dev));
#ifdef __linux__
    EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() <= threadsBefore; }))
        << ThreadsOfThisProcess() << " threads, " << threadsBefore << " before";
#endif
}

} // namespace
