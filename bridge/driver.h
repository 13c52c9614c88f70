// The driver seam: the only calls through which the library reaches the system's device
// enumeration and the chip's kernel driver. Everything else the library needs of the
// system (threads, events, windows, memory, strings) it calls directly, through the Win32
// API or, on Linux, our Win32 layer (standins/win32).
//
// Two implementations, chosen by what a build links, never by the library's sources:
//   driver_system.cpp    straight to the system: SETUPAPI, KERNEL32 and USER32 on Windows
//                        (the product DLL), our Win32 layer on Linux, which has no device
//   sim/sim_driver.cpp   the simulated chip, for the test build KT750A_sim (the overlapped
//                        calls and the notification registration in sim/sim_events.cpp)
#ifndef KT750A_DRIVER_H
#define KT750A_DRIVER_H

#include <windows.h>
#include <setupapi.h>

// Enumeration of the present interfaces of a device-interface class: a set (invalid handle
// value on failure), its member number member, the detail record of a member (the device
// path and the record's size field as the system checks it), and the release of the set.
HDEVINFO DrvGetClassDevs(const GUID *classGuid, DWORD flags);
BOOL DrvEnumInterface(HDEVINFO set, const GUID *classGuid, DWORD member,
                      PSP_DEVICE_INTERFACE_DATA interfaceData);
BOOL DrvGetInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                           PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize);
BOOL DrvDestroyClassDevs(HDEVINFO set);

// A driver handle on a device path (invalid handle value on failure), and its close.
// attributes carries FILE_FLAG_OVERLAPPED for a handle whose requests may pend.
HANDLE DrvOpen(LPCSTR path, DWORD access, DWORD share, DWORD disposition, DWORD attributes);
BOOL DrvClose(HANDLE device);

// One driver control request. The record is both the input (inSize bytes) and the output
// (room for outSize bytes) of the call: the driver rewrites it in place. *count receives
// the number of bytes returned (0 on failure).
BOOL DrvRequest(HANDLE device, DWORD code, PVOID record, DWORD inSize, DWORD outSize,
                LPDWORD count);
// The same on a handle opened for overlapped requests: a request that has to wait fails
// with ERROR_IO_PENDING and completes later into the record and the overlapped structure,
// whose event is then set; DrvOverlappedResult reports the completion (waiting for it when
// wait is TRUE).
BOOL DrvRequestOverlapped(HANDLE device, DWORD code, PVOID record, DWORD inSize, DWORD outSize,
                          LPDWORD count, LPOVERLAPPED overlapped);
BOOL DrvOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD count, BOOL wait);

// Device-change messages to a window for the devices a broadcast filter names (delivered
// to the window procedure as WM_DEVICECHANGE); null on failure. And the registration's end.
HDEVNOTIFY DrvRegisterNotify(HWND window, PVOID filter);
BOOL DrvUnregisterNotify(HDEVNOTIFY registration);

#endif
