// Helpers of the interrupt and device-change tests: bounded waits, and device-interface
// broadcasts as the system sends them.
#ifndef KT750A_TESTS_NOTIFY_HELPERS_H
#define KT750A_TESTS_NOTIFY_HELPERS_H

#include "notify.h"
#include "sim/KT750A_sim_events.h"
#include "sim_fixture.h"

#include <dbt.h>

#include <functional>
#include <string>
#include <vector>

// Polls until done() holds or timeoutMs pass; returns done(). With dispatch, this thread's
// window messages are dispatched meanwhile.
bool WaitFor(const std::function<bool()> &done, bool dispatch = false, int timeoutMs = 20000);

// A device-interface broadcast of the chip's class carrying path.
struct DeviceBroadcast {
    explicit DeviceBroadcast(const std::string &path,
                             DWORD deviceType = DBT_DEVTYP_DEVICEINTERFACE);
    LPARAM lparam() {
        return (LPARAM)bytes.data();
    }
    std::vector<unsigned long long> bytes; // aligned storage
};

// Sends WM_DEVICECHANGE with code and a broadcast carrying path to window.
LRESULT SendDeviceChange(HWND window, WPARAM code, const std::string &path);

#endif
