// Internal declarations of the interrupt thread and the device-change notification: the
// per-index state that the library's tests and the close calls reach.
#ifndef KT750A_NOTIFY_H
#define KT750A_NOTIFY_H

#include "library.h"

#define DLL_ID_SIZE 64

// Per-index notification state of the two families, plain and Ex. Registration and the
// window procedures run on the thread that registered the index.
extern PUSBIO_NOTIFY_ROUTINE dllNotifyRoutine[DLL_DEVICES];
extern PUSBIO_NOTIFY_ROUTINE dllNotifyRoutineEx[DLL_DEVICES];
extern CHAR dllNotifyID[DLL_DEVICES][DLL_ID_SIZE];
extern CHAR dllNotifyIDEx[DLL_DEVICES][DLL_ID_SIZE];
extern HWND dllWindowsHandle[DLL_DEVICES];
extern HWND dllWindowsHandleEx[DLL_DEVICES];
extern HDEVNOTIFY dllNotifyHandle[DLL_DEVICES];
extern HDEVNOTIFY dllNotifyHandleEx[DLL_DEVICES];
extern HINSTANCE dllModuleInstance[DLL_DEVICES];
extern HINSTANCE dllModuleInstanceEx[DLL_DEVICES];

extern const CHAR mWndClassName[];
extern const CHAR mWndTitle[];

DWORD WINAPI dllInterruptThread(LPVOID parameter);
LRESULT CALLBACK dllNotifyWndProc(HWND window, UINT message, WPARAM code, LPARAM broadcast);
LRESULT CALLBACK dllNotifyWndProcEx(HWND window, UINT message, WPARAM code, LPARAM broadcast);

#endif
