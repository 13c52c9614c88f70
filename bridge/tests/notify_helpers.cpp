#include "notify_helpers.h"

#include <stddef.h>
#include <string.h>

#include <chrono>
#include <thread>

bool WaitFor(const std::function<bool()> &done, bool dispatch, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        if (dispatch) {
            MSG m;
            while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
                DispatchMessageA(&m);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

DeviceBroadcast::DeviceBroadcast(const std::string &path, DWORD deviceType) {
    size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    size_t size = nameOffset + path.size() + 1;
    bytes.assign(size / sizeof(unsigned long long) + 1, 0);
    DEV_BROADCAST_DEVICEINTERFACE_A *bc = (DEV_BROADCAST_DEVICEINTERFACE_A *)bytes.data();
    bc->dbcc_size = (DWORD)size;
    bc->dbcc_devicetype = deviceType;
    bc->dbcc_classguid = USBIO_Guid;
    memcpy(bc->dbcc_name, path.c_str(), path.size() + 1);
}

LRESULT SendDeviceChange(HWND window, WPARAM code, const std::string &path) {
    DeviceBroadcast bc(path);
    return SendMessageA(window, WM_DEVICECHANGE, code, bc.lparam());
}
