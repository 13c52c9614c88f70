// The claim table shared by two real processes: this test and bridge_claim_peer, which
// share the table through the library's shared section (POSIX shared memory on Linux).
#include "sim_fixture.h"

#include <string.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

std::string PeerPath() {
    char self[4096] = {0};
#ifdef _WIN32
    GetModuleFileNameA(NULL, self, sizeof(self) - 1);
    std::string dir(self);
    return dir.substr(0, dir.find_last_of("\\/") + 1) + "bridge_claim_peer.exe";
#else
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir(self, n > 0 ? (size_t)n : 0);
    return dir.substr(0, dir.find_last_of('/') + 1) + "bridge_claim_peer";
#endif
}

// Runs the peer with the given arguments and returns its exit status (-1 if it could not
// be run or did not end within a minute).
int RunPeer(const std::vector<std::string> &args) {
    std::string peer = PeerPath();
#ifdef _WIN32
    std::string line = "\"" + peer + "\"";
    for (const std::string &a : args) {
        line += " \"" + a + "\"";
    }
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    if (!CreateProcessA(peer.c_str(), &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        return -1;
    }
    DWORD status = (DWORD)-1;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &status);
    } else {
        TerminateProcess(pi.hProcess, 3);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return (int)status;
#else
    std::vector<char *> argv;
    argv.push_back(&peer[0]);
    std::vector<std::string> copies(args);
    for (std::string &a : copies) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    // The peer maps the very table this process uses.
    std::string share = Win32SharedSectionName("ShareArr");
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KT750A_SHARE_NAME", share.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    for (int waited = 0; waited < 6000; waited++) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
#endif
}

using ClaimTest = SimTest;

TEST_F(ClaimTest, TwoProcessesShareOutTheDevices) {
    int a = ksim_add_device(nullptr, 0x30);
    int b = ksim_add_device(nullptr, 0x30);
    std::string pathA = ksim_device_path(a), pathB = ksim_device_path(b);

    // This process claims the first device for index 0.
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(0));
    EXPECT_EQ(pathA, USBIO_GetDeviceNameEx(0));

    // The peer opens index 0 from the shared slot without a new claim.
    EXPECT_EQ(0, RunPeer({"open-ex", "0", pathA, pathB}));
    EXPECT_EQ(pathA, USBIO_GetDeviceNameEx(0));
    EXPECT_STREQ("", USBIO_GetDeviceNameEx(1));
    EXPECT_EQ(1u, GetUsedIndex(16));

    // Index 1 in the peer claims the second device; this process sees the claim.
    EXPECT_EQ(0, RunPeer({"open-ex", "1", pathA, pathB}));
    EXPECT_EQ(pathB, USBIO_GetDeviceNameEx(1));
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(1));
    EXPECT_EQ(2u, GetUsedIndex(16));
    EXPECT_EQ(INVALID_HANDLE_VALUE, USBIO_OpenDeviceEx(2)) << "no unclaimed device is left";

    // A release in the peer frees the slot for every process.
    EXPECT_EQ(0, RunPeer({"close-ex", "1", pathA, pathB}));
    EXPECT_STREQ("", USBIO_GetDeviceNameEx(1));
    USBIO_CloseDevice(1);

    // In a process where the first device is unplugged, its claim stays: index 0 cannot
    // open, and index 1 still gets the second device.
    EXPECT_EQ(1, RunPeer({"open-ex", "0", "-" + pathA, pathB}));
    EXPECT_EQ(pathA, USBIO_GetDeviceNameEx(0));
    EXPECT_EQ(0, RunPeer({"open-ex", "1", "-" + pathA, pathB}));
    EXPECT_EQ(pathB, USBIO_GetDeviceNameEx(1));

    USBIO_CloseDeviceEx(0);
    USBIO_CloseDeviceEx(1);
    EXPECT_EQ(0u, GetUsedIndex(16));
}

} // namespace
