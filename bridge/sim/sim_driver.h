// Test builds: the library's device calls go to the simulated chip. Included by the
// library's sources after the system headers, so only the library's own calls are
// redirected. The simulator passes handles it does not own on to the system.
#ifndef KT750A_SIM_DRIVER_H
#define KT750A_SIM_DRIVER_H

#include <windows.h>
#include <setupapi.h>

#ifdef __cplusplus
extern "C" {
#endif

HDEVINFO WINAPI SimSetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                        DWORD Flags);
BOOL WINAPI SimSetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                           PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SimSetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
HANDLE WINAPI SimCreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                             LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                             DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                             HANDLE hTemplateFile);
BOOL WINAPI SimCloseHandle(HANDLE hObject);
BOOL WINAPI SimDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                               DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                               LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
// The interrupt pipe's overlapped waits and the device-change registrations (sim_events.cpp).
BOOL WINAPI SimDeviceIoControlOverlapped(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                         DWORD nInBufferSize, LPVOID lpOutBuffer,
                                         DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                         LPOVERLAPPED lpOverlapped);
BOOL WINAPI SimGetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                   LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
HDEVNOTIFY WINAPI SimRegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                                 DWORD Flags);
BOOL WINAPI SimUnregisterDeviceNotification(HDEVNOTIFY Handle);

#ifdef __cplusplus
}
#endif

#ifndef KT750A_SIM_IMPLEMENTATION
#define SetupDiGetClassDevsA SimSetupDiGetClassDevsA
#define SetupDiEnumDeviceInterfaces SimSetupDiEnumDeviceInterfaces
#define SetupDiGetDeviceInterfaceDetailA SimSetupDiGetDeviceInterfaceDetailA
#define SetupDiDestroyDeviceInfoList SimSetupDiDestroyDeviceInfoList
#define CreateFileA SimCreateFileA
#define CloseHandle SimCloseHandle
#define DeviceIoControl SimDeviceIoControlOverlapped
#define GetOverlappedResult SimGetOverlappedResult
#define RegisterDeviceNotificationA SimRegisterDeviceNotificationA
#define UnregisterDeviceNotification SimUnregisterDeviceNotification
#endif

#endif
