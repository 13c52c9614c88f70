// The driver seam of the product: each call goes straight to the system. On Windows these
// are the SETUPAPI, KERNEL32 and USER32 calls the DLL imports; on Linux our Win32 layer,
// where the chip's class has no members and no device path opens.
#include "driver.h"

HDEVINFO DrvGetClassDevs(const GUID *classGuid, DWORD flags) {
    return SetupDiGetClassDevsA(classGuid, NULL, NULL, flags);
}

BOOL DrvEnumInterface(HDEVINFO set, const GUID *classGuid, DWORD member,
                      PSP_DEVICE_INTERFACE_DATA interfaceData) {
    return SetupDiEnumDeviceInterfaces(set, NULL, classGuid, member, interfaceData);
}

BOOL DrvGetInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                           PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize) {
    return SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, detailSize, NULL, NULL);
}

BOOL DrvDestroyClassDevs(HDEVINFO set) {
    return SetupDiDestroyDeviceInfoList(set);
}

HANDLE DrvOpen(LPCSTR path, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
    return CreateFileA(path, access, share, NULL, disposition, attributes, NULL);
}

BOOL DrvClose(HANDLE device) {
    return CloseHandle(device);
}

BOOL DrvRequest(HANDLE device, DWORD code, PVOID record, DWORD inSize, DWORD outSize,
                LPDWORD count) {
    return DeviceIoControl(device, code, record, inSize, record, outSize, count, NULL);
}

BOOL DrvRequestOverlapped(HANDLE device, DWORD code, PVOID record, DWORD inSize, DWORD outSize,
                          LPDWORD count, LPOVERLAPPED overlapped) {
    return DeviceIoControl(device, code, record, inSize, record, outSize, count, overlapped);
}

BOOL DrvOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD count, BOOL wait) {
    return GetOverlappedResult(device, overlapped, count, wait);
}

HDEVNOTIFY DrvRegisterNotify(HWND window, PVOID filter) {
    return RegisterDeviceNotificationA(window, filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

BOOL DrvUnregisterNotify(HDEVNOTIFY registration) {
    return UnregisterDeviceNotification(registration);
}
