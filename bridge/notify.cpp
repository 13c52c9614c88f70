// Interrupt status, read once or delivered by a thread per index to the caller's interrupt
// routine; device arrival and removal, delivered through a hidden window per index to the
// caller's notify routine.
#include "notify.h"

#include <dbt.h>
#include <stddef.h>

#define DLL_NO_WINDOW ((HWND)(LONG_PTR)-1)
#define DLL_NO_REGISTRATION ((HDEVNOTIFY)(LONG_PTR)-1)
#define DLL_NO_MODULE ((HINSTANCE)(LONG_PTR)-1)

PUSBIO_NOTIFY_ROUTINE dllNotifyRoutine[DLL_DEVICES];
PUSBIO_NOTIFY_ROUTINE dllNotifyRoutineEx[DLL_DEVICES];
CHAR dllNotifyID[DLL_DEVICES][DLL_ID_SIZE];
CHAR dllNotifyIDEx[DLL_DEVICES][DLL_ID_SIZE];
HWND dllWindowsHandle[DLL_DEVICES] = {DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW,
                                      DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW,
                                      DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW,
                                      DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW};
HWND dllWindowsHandleEx[DLL_DEVICES] = {DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW,
                                        DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW,
                                        DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW,
                                        DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW, DLL_NO_WINDOW};
HDEVNOTIFY dllNotifyHandle[DLL_DEVICES] = {
    DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION,
    DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION,
    DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION,
    DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION};
HDEVNOTIFY dllNotifyHandleEx[DLL_DEVICES] = {
    DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION,
    DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION,
    DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION,
    DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION, DLL_NO_REGISTRATION};
HINSTANCE dllModuleInstance[DLL_DEVICES] = {
    DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE,
    DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE,
    DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE};
HINSTANCE dllModuleInstanceEx[DLL_DEVICES] = {
    DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE,
    DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE,
    DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE, DLL_NO_MODULE};

const CHAR mWndClassName[] = "KT750PAR_NotifyWnd";
const CHAR mWndTitle[] = "KT750PAR_NotifyWnd_0";

// The interrupt thread's own device handle while it has one, and the number of stoppers
// using it at this moment: the thread closes the handle only when none is.
static std::atomic<HANDLE> dllIntHandle[DLL_DEVICES];
static std::atomic<LONG> dllIntAborting[DLL_DEVICES];

// dllIntThreadId holds this from just before the thread is created until its real id
// replaces it, so a thread that ends at once can never be waited for after it has gone.
#define DLL_THREAD_STARTING 0xFFFFFFFFu
#define DLL_RETRY_MS 5
#define DLL_STOP_POLL_MS 20

// Events a notify routine receives, by device-change code.
static BOOL EventOfCode(WPARAM code, ULONG *event) {
    switch (code) {
    case DBT_DEVICEARRIVAL:
        *event = NOTIFY_ARRIVAL;
        return TRUE;
    case DBT_DEVICEREMOVEPENDING:
        *event = NOTIFY_REMOVE_PENDING;
        return TRUE;
    case DBT_DEVICEREMOVECOMPLETE:
        *event = NOTIFY_REMOVE_COMPLETE;
        return TRUE;
    default:
        return FALSE;
    }
}

static ULONG InterruptStatus(const USBIO_REQUEST *rq) {
    return (rq->data[1] & 0x0Fu) * 256u + rq->data[2];
}

extern "C" BOOL WINAPI USBIO_ReadInter(USBIO_DEVICE iIndex, PULONG iStatus) {
    USBIO_REQUEST rq;
    dllInitRequest(&rq, USBIO_CMD_READ_INTER, 8);
    if (!dllSendRequest(dllResolveHandle(iIndex), &rq, DLL_RECORD_SIZE, DLL_RECORD_SIZE, NULL)) {
        return FALSE;
    }
    *iStatus = InterruptStatus(&rq);
    return TRUE;
}

// Waits for reports on the thread's own overlapped handle until the routine is cleared.
static void WaitForInterrupts(ULONG index, HANDLE device, HANDLE event) {
    while (dllIntRoutine[index].load(std::memory_order_relaxed) != NULL) {
        USBIO_REQUEST rq;
        dllInitRequest(&rq, USBIO_CMD_READ_INTER, 8);
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        ResetEvent(event);
        DWORD count = 0;
        BOOL ok = DrvRequestOverlapped(device, IOCTL_USBIO_REQUEST, &rq, DLL_RECORD_SIZE,
                                       DLL_RECORD_SIZE, &count, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            ok = DrvOverlappedResult(device, &overlapped, &count, TRUE);
        }
        if (ok) {
            PUSBIO_INT_ROUTINE routine = dllIntRoutine[index].load(std::memory_order_relaxed);
            if (routine != NULL) {
                routine(InterruptStatus(&rq));
            }
            continue;
        }
        if (dllIntRoutine[index].load(std::memory_order_relaxed) == NULL) {
            break;
        }
        Sleep(DLL_RETRY_MS);
    }
}

DWORD WINAPI dllInterruptThread(LPVOID parameter) {
    ULONG index = (ULONG)(ULONG_PTR)parameter;
    HANDLE device = dllOpenPath(dllInterruptPath(index), FILE_FLAG_OVERLAPPED);
    if (device != INVALID_HANDLE_VALUE) {
        HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (event != NULL) {
            dllIntHandle[index].store(device);
            WaitForInterrupts(index, device, event);
            dllIntHandle[index].store(NULL);
            while (dllIntAborting[index].load() != 0) {
                Sleep(1);
            }
            CloseHandle(event);
        }
        DrvClose(device);
    }
    // The last act of the thread: a stop waits for exactly this.
    dllIntThreadId[index].store(0);
    ExitThread(0);
    return 0;
}

// Aborts the interrupt pipe through the thread's own handle as well: the index's handle
// may be closed, or dead since an unplug, while the thread waits on a newer one.
static void AbortThreadWait(ULONG index) {
    dllIntAborting[index].fetch_add(1);
    HANDLE own = dllIntHandle[index].load();
    if (own != NULL) {
        USBIO_REQUEST rq;
        dllInitRequest(&rq, USBIO_CMD_ABORT_PIPE, 4);
        dllPutU32(rq.data, USBIO_PIPE_INTERRUPT);
        dllSendRequest(own, &rq, DLL_RECORD_SIZE, DLL_RECORD_SIZE, NULL);
    }
    dllIntAborting[index].fetch_sub(1);
}

extern "C" BOOL WINAPI USBIO_SetIntRoutine(ULONG iIndex, PUSBIO_INT_ROUTINE iIntRoutine) {
    if (!dllIsIndex(iIndex)) {
        return FALSE;
    }
    dllIntRoutine[iIndex].store(NULL, std::memory_order_relaxed);
    while (dllIntThreadId[iIndex].load() != 0) {
        USBIO_AbortInter(iIndex);
        AbortThreadWait(iIndex);
        Sleep(DLL_STOP_POLL_MS);
    }
    if (iIntRoutine == NULL) {
        return TRUE;
    }
    dllIntRoutine[iIndex].store(iIntRoutine, std::memory_order_relaxed);
    // Recorded before the thread exists, so its clearing at the end cannot come first.
    dllIntThreadId[iIndex].store(DLL_THREAD_STARTING);
    DWORD id = 0;
    HANDLE thread = CreateThread(NULL, 0, dllInterruptThread, (LPVOID)(ULONG_PTR)iIndex, 0, &id);
    if (thread == NULL) {
        dllIntRoutine[iIndex].store(NULL, std::memory_order_relaxed);
        dllIntThreadId[iIndex].store(0);
        return FALSE;
    }
    // The real id replaces the mark unless the thread has already ended and cleared it.
    DWORD expected = DLL_THREAD_STARTING;
    dllIntThreadId[iIndex].compare_exchange_strong(expected, id);
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    CloseHandle(thread);
    return TRUE;
}

// The arrays of one notification family.
struct NotifyFamily {
    PUSBIO_NOTIFY_ROUTINE *routine;
    CHAR (*id)[DLL_ID_SIZE];
    HWND *window;
    HDEVNOTIFY *registration;
    HINSTANCE *module;
};

static const NotifyFamily mPlainFamily = {dllNotifyRoutine, dllNotifyID, dllWindowsHandle,
                                          dllNotifyHandle, dllModuleInstance};
static const NotifyFamily mExFamily = {dllNotifyRoutineEx, dllNotifyIDEx, dllWindowsHandleEx,
                                       dllNotifyHandleEx, dllModuleInstanceEx};

// One class name serves both families, and the class keeps the procedure of whichever
// family registered it first. So the class procedure is this router, which hands each
// window to the procedure of the family that created it; a window of neither family (one
// still being created, say) gets the default handling.
static LRESULT CALLBACK RouteNotifyMessage(HWND window, UINT message, WPARAM code,
                                           LPARAM broadcast) {
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        if (dllWindowsHandle[i] == window) {
            return dllNotifyWndProc(window, message, code, broadcast);
        }
        if (dllWindowsHandleEx[i] == window) {
            return dllNotifyWndProcEx(window, message, code, broadcast);
        }
    }
    return DefWindowProcA(window, message, code, broadcast);
}

// Length of text up to its terminator, or limit when there is none within limit bytes.
static ULONG BoundedLength(const CHAR *text, ULONG limit) {
    ULONG n = 0;
    while (n < limit && text[n] != '\0') {
        n++;
    }
    return n;
}

// Copies text (cut at size - 1 characters) into dest and upper-cases it.
static void CopyUpper(CHAR *dest, const CHAR *text, ULONG size) {
    ULONG n = BoundedLength(text, size - 1);
    dllCopy(dest, text, n);
    dest[n] = '\0';
    CharUpperBuffA(dest, n);
}

static void RemoveNotify(const NotifyFamily &f, ULONG index) {
    f.routine[index] = NULL;
    if (f.registration[index] != DLL_NO_REGISTRATION) {
        DrvUnregisterNotify(f.registration[index]);
        f.registration[index] = DLL_NO_REGISTRATION;
    }
    DestroyWindow(f.window[index]);
    f.window[index] = DLL_NO_WINDOW;
    // Refused while windows of the other index or family remain; the last removal succeeds.
    UnregisterClassA(mWndClassName, f.module[index]);
}

static BOOL SetNotify(const NotifyFamily &f, ULONG index, PCHAR deviceID,
                      PUSBIO_NOTIFY_ROUTINE routine) {
    if (index > DLL_DEVICES - 1) {
        index = DLL_DEVICES - 1;
    }
    if (routine == NULL || f.routine[index] != NULL) {
        RemoveNotify(f, index);
    }
    if (routine == NULL) {
        return TRUE;
    }
    // An ID of 64 characters or more does not fit; cutting it would widen the filter to
    // devices the caller did not name, so the registration is refused instead.
    if (deviceID != NULL && BoundedLength(deviceID, DLL_ID_SIZE) >= DLL_ID_SIZE) {
        return FALSE;
    }
    HINSTANCE module = GetModuleHandleA(NULL);
    f.module[index] = module;
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = RouteNotifyMessage;
    windowClass.hInstance = module;
    windowClass.lpszClassName = mWndClassName;
    RegisterClassA(&windowClass); // fails when the class exists already, which is fine
    HWND window = CreateWindowExA(0, mWndClassName, mWndTitle, WS_POPUP, 0, 0, 0, 0, NULL, NULL,
                                  module, NULL);
    if (window == NULL) {
        UnregisterClassA(mWndClassName, module);
        return FALSE;
    }
    f.window[index] = window;
    ShowWindow(window, SW_HIDE);
    CopyUpper(f.id[index], deviceID != NULL ? deviceID : "", DLL_ID_SIZE);

    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof(filter); // 32
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = USBIO_Guid;
    HDEVNOTIFY registration = DrvRegisterNotify(window, &filter);
    if (registration == NULL) {
        DestroyWindow(window);
        f.window[index] = DLL_NO_WINDOW;
        UnregisterClassA(mWndClassName, module);
        return FALSE;
    }
    f.registration[index] = registration;
    f.routine[index] = routine;
    return TRUE;
}

extern "C" BOOL WINAPI USBIO_SetDeviceNotify(ULONG iIndex, PCHAR iDeviceID,
                                             PUSBIO_NOTIFY_ROUTINE iNotifyRoutine) {
    return SetNotify(mPlainFamily, iIndex, iDeviceID, iNotifyRoutine);
}

extern "C" BOOL WINAPI USBIO_SetDeviceNotifyEx(ULONG iIndex, PCHAR iDeviceID,
                                               PUSBIO_NOTIFY_ROUTINE iNotifyRoutine) {
    return SetNotify(mExFamily, iIndex, iDeviceID, iNotifyRoutine);
}

// The upper-cased device path of a device-interface broadcast, read no further than the
// broadcast's own size. A path of 128 characters or more cannot be any device of the
// library (enumeration refuses such paths), and cutting it could make it match a claim
// it is not, so such a broadcast is ignored (FALSE).
static BOOL BroadcastPath(LPARAM broadcast, CHAR path[DLL_NAME_SIZE]) {
    const DEV_BROADCAST_DEVICEINTERFACE_A *bc = (const DEV_BROADCAST_DEVICEINTERFACE_A *)broadcast;
    const DWORD nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    if (bc == NULL || bc->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        bc->dbcc_size <= nameOffset) {
        return FALSE;
    }
    ULONG available = bc->dbcc_size - nameOffset;
    ULONG limit = available < DLL_NAME_SIZE ? available : DLL_NAME_SIZE;
    ULONG n = BoundedLength(bc->dbcc_name, limit);
    if (n >= limit) {
        return FALSE;
    }
    CopyUpper(path, bc->dbcc_name, DLL_NAME_SIZE);
    return TRUE;
}

static ULONG IndexOfWindow(const HWND *windows, HWND window) {
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        if (windows[i] == window) {
            return i;
        }
    }
    return 0;
}

// The text a routine looks for in the upper-cased path of a broadcast, or null when the
// broadcast is not for the index. A plain index looks for its ID.
typedef const CHAR *(*PatternOf)(ULONG index, PCHAR path, CHAR buffer[DLL_NAME_SIZE]);

static const CHAR *PlainPattern(ULONG index, PCHAR, CHAR *) {
    return dllNotifyID[index];
}

// Without an ID an Ex index follows the device it has claimed, or, while it has claimed
// none, every device that no index has claimed.
static const CHAR *ExPattern(ULONG index, PCHAR path, CHAR buffer[DLL_NAME_SIZE]) {
    const CHAR *source = dllNotifyIDEx[index];
    if (source[0] == '\0') {
        source = dllDeviceNameEx[index];
        if (source[0] == '\0' && IsDeviceNameUsed(path)) {
            return NULL;
        }
    }
    CopyUpper(buffer, source, DLL_NAME_SIZE);
    return buffer;
}

// Both window procedures: a device-change message for a device the index's pattern names
// reaches the index's routine; other messages get the default handling.
static LRESULT NotifyMessage(const NotifyFamily &f, PatternOf patternOf, HWND window, UINT message,
                             WPARAM code, LPARAM broadcast) {
    if (message != WM_DEVICECHANGE) {
        return DefWindowProcA(window, message, code, broadcast);
    }
    ULONG event;
    CHAR path[DLL_NAME_SIZE];
    if (!EventOfCode(code, &event) || !BroadcastPath(broadcast, path)) {
        return 0;
    }
    ULONG index = IndexOfWindow(f.window, window);
    CHAR buffer[DLL_NAME_SIZE];
    const CHAR *pattern = patternOf(index, path, buffer);
    if (pattern != NULL && CmpSubStrInStr(path, (PCHAR)pattern) != NULL &&
        f.routine[index] != NULL) {
        f.routine[index](event);
    }
    return 0;
}

LRESULT CALLBACK dllNotifyWndProc(HWND window, UINT message, WPARAM code, LPARAM broadcast) {
    return NotifyMessage(mPlainFamily, PlainPattern, window, message, code, broadcast);
}

LRESULT CALLBACK dllNotifyWndProcEx(HWND window, UINT message, WPARAM code, LPARAM broadcast) {
    return NotifyMessage(mExFamily, ExPattern, window, message, code, broadcast);
}
