// The simulated chip's events: the interrupt pipe with overlapped waits that a status, an
// abort or an unplug completes, and device-change broadcasts to the windows the library
// registers. See KT750A_sim_events.h.
#include "sim_internal.h"
#include "KT750A_sim_events.h"

#include <dbt.h>
#include <stddef.h>
#include <string.h>

namespace {

const unsigned kWords = 1024;
const int kWaits = 8;
const int kRegistrations = 32;
const unsigned kRecord = sizeof(USBIO_REQUEST);
const DWORD kBroadcastTimeoutMs = 5000;

// The completion codes a driver leaves in a failed overlapped request.
const ULONG_PTR kStatusCancelled = 0xC0000120u;
const ULONG_PTR kStatusNotConnected = 0xC000009Du;

const GUID kClassGuid = {
    0x5446F048, 0x98B4, 0x4EF0, {0x96, 0xE8, 0x27, 0x99, 0x4B, 0xAC, 0x0D, 0x00}};

struct PendingWait {
    void *out;
    unsigned outSize;
    LPOVERLAPPED ovl;
    unsigned char record[kRecord];
};

// Per device, guarded by SimLock: queued statuses and the waits in arrival order.
struct InterruptPipe {
    unsigned words[kWords];
    unsigned head;
    unsigned count;
    PendingWait waits[kWaits];
    int waitCount;
};

struct Registration {
    int used;
    HDEVNOTIFY handle;
    HWND hwnd;
    GUID guid;
};

InterruptPipe pipes[KSIM_MAX_DEVICES];
Registration registrations[kRegistrations];

// The caller's side of the overlapped request being handled on this thread.
struct OverlappedCall {
    void *out;
    unsigned outSize;
    LPOVERLAPPED ovl;
};
thread_local const OverlappedCall *currentCall;

// The report's byte 1 carries other flags of the chip in its upper four bits.
const unsigned char kReportFlags = 0xA0;

void PutStatus(unsigned char *record, unsigned status) {
    record[8 + 1] = (unsigned char)(kReportFlags | ((status >> 8) & 0x0F));
    record[8 + 2] = (unsigned char)status;
}

// Completes the oldest wait; the event is set last, after the record and the result.
void CompleteFirstWait(InterruptPipe *p, ULONG_PTR result, unsigned status) {
    PendingWait w = p->waits[0];
    p->waitCount--;
    memmove(p->waits, p->waits + 1, (size_t)p->waitCount * sizeof(PendingWait));
    ULONG_PTR count = 0;
    if (result == 0) {
        PutStatus(w.record, status);
        count = w.outSize < kRecord ? w.outSize : kRecord;
        memcpy(w.out, w.record, count);
    }
    w.ovl->InternalHigh = count;
    __atomic_store_n(&w.ovl->Internal, result, __ATOMIC_RELEASE);
    if (w.ovl->hEvent != nullptr) {
        SetEvent(w.ovl->hEvent);
    }
}

void FailWaits(int device, ULONG_PTR result) {
    InterruptPipe *p = &pipes[device];
    while (p->waitCount > 0) {
        CompleteFirstWait(p, result, 0);
    }
}

int HandleReadInter(SimRequest *rq) {
    if (rq->inSize < kRecord || rq->outSize < kRecord) {
        rq->error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    InterruptPipe *p = &pipes[rq->device];
    if (p->count > 0) {
        PutStatus(rq->record, p->words[p->head]);
        p->head = (p->head + 1) % kWords;
        p->count--;
        rq->outCount = kRecord;
        return 1;
    }
    const OverlappedCall *call = currentCall;
    if (!rq->overlapped || call == nullptr) {
        rq->error = ERROR_SEM_TIMEOUT;
        return 0;
    }
    if (p->waitCount >= kWaits) {
        rq->error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    PendingWait *w = &p->waits[p->waitCount++];
    w->out = call->out;
    w->outSize = call->outSize;
    w->ovl = call->ovl;
    memcpy(w->record, rq->record, kRecord);
    w->ovl->InternalHigh = 0;
    __atomic_store_n(&w->ovl->Internal, (ULONG_PTR)STATUS_PENDING, __ATOMIC_RELEASE);
    rq->error = ERROR_IO_PENDING;
    return 0;
}

// Aborting the interrupt pipe ends the waits on it, on every handle of the device.
int HandleAbortPipe(SimRequest *rq) {
    int ok = SimHandleBuiltin(rq);
    if (ok && SimGetU32(rq->record + 8) == USBIO_PIPE_INTERRUPT) {
        FailWaits(rq->device, kStatusCancelled);
    }
    return ok;
}

int RaiseInterrupt(SimDevice *, int device, unsigned status) {
    InterruptPipe *p = &pipes[device];
    if (p->waitCount > 0) {
        CompleteFirstWait(p, 0, status);
        return 1;
    }
    if (p->count >= kWords) {
        return 0;
    }
    p->words[(p->head + p->count) % kWords] = status;
    p->count++;
    return 1;
}

int DeviceNumber(SimDevice *dev) {
    for (int d = 0; d < KSIM_MAX_DEVICES; d++) {
        if (SimDeviceAt(d) == dev) {
            return d;
        }
    }
    return -1;
}

void ResetDevice(SimDevice *dev) {
    int device = DeviceNumber(dev);
    if (device >= 0) {
        FailWaits(device, kStatusNotConnected);
        pipes[device].count = 0;
        pipes[device].head = 0;
    }
}

// Sends the broadcast to every window registered for the class; the lock is not held
// while the windows run.
int Broadcast(const char *path, DWORD code) {
    HWND targets[kRegistrations];
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(SimLock());
        for (int i = 0; i < kRegistrations; i++) {
            if (registrations[i].used &&
                memcmp(&registrations[i].guid, &kClassGuid, sizeof(GUID)) == 0) {
                targets[n++] = registrations[i].hwnd;
            }
        }
    }
    size_t length = strlen(path);
    if (length >= KSIM_MAX_PATH) {
        return -1;
    }
    union {
        DEV_BROADCAST_DEVICEINTERFACE_A bc;
        char bytes[offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + KSIM_MAX_PATH];
    } message;
    memset(&message, 0, sizeof(message));
    message.bc.dbcc_size =
        (DWORD)(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + length + 1);
    message.bc.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    message.bc.dbcc_classguid = kClassGuid;
    memcpy(message.bc.dbcc_name, path, length + 1);
    int reached = 0;
    for (int i = 0; i < n; i++) {
        DWORD_PTR result = 0;
        if (SendMessageTimeoutA(targets[i], WM_DEVICECHANGE, code, (LPARAM)&message.bc, SMTO_BLOCK,
                                kBroadcastTimeoutMs, &result)) {
            reached++;
        }
    }
    return reached;
}

int BroadcastDevice(int device, DWORD code) {
    char path[KSIM_MAX_PATH];
    {
        std::lock_guard<std::mutex> guard(SimLock());
        SimDevice *dev = SimDeviceAt(device);
        if (dev == nullptr) {
            return -1;
        }
        memcpy(path, dev->path, sizeof(path));
    }
    return Broadcast(path, code);
}

void Plugged(int device, int present) {
    if (!present) {
        std::lock_guard<std::mutex> guard(SimLock());
        FailWaits(device, kStatusNotConnected);
        pipes[device].count = 0;
        pipes[device].head = 0;
    }
    BroadcastDevice(device, present ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE);
}

const int registered = SimRegisterCommand(USBIO_CMD_READ_INTER, HandleReadInter) &
                       SimRegisterCommand(USBIO_CMD_ABORT_PIPE, HandleAbortPipe) &
                       SimRegisterInterrupt(RaiseInterrupt) & SimRegisterPlug(Plugged) &
                       SimRegisterReset(ResetDevice);

} // namespace

extern "C" {

BOOL WINAPI SimDeviceIoControlOverlapped(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                         DWORD nInBufferSize, LPVOID lpOutBuffer,
                                         DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                         LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped == nullptr) {
        return SimDeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                  nOutBufferSize, lpBytesReturned, nullptr);
    }
    OverlappedCall call = {lpOutBuffer, lpOutBuffer != nullptr ? nOutBufferSize : 0, lpOverlapped};
    currentCall = &call;
    BOOL ok = SimDeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                 nOutBufferSize, lpBytesReturned, lpOverlapped);
    currentCall = nullptr;
    return ok;
}

BOOL WINAPI SimGetOverlappedResult(HANDLE, LPOVERLAPPED lpOverlapped,
                                   LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    ULONG_PTR status = __atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE);
    if (status == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (lpOverlapped->hEvent == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The event is set after the result: wait until the result is there.
        while ((status = __atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)) ==
               STATUS_PENDING) {
            WaitForSingleObject(lpOverlapped->hEvent, INFINITE);
        }
    }
    // The completer wrote the record and the count before it released the result.
    *lpNumberOfBytesTransferred = (DWORD)lpOverlapped->InternalHigh;
    if (status == 0) {
        return TRUE;
    }
    SetLastError(status == kStatusCancelled ? ERROR_OPERATION_ABORTED : ERROR_DEVICE_NOT_CONNECTED);
    return FALSE;
}

HDEVNOTIFY WINAPI SimRegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                                 DWORD Flags) {
    HDEVNOTIFY handle = RegisterDeviceNotificationA(hRecipient, NotificationFilter, Flags);
    const DEV_BROADCAST_DEVICEINTERFACE_A *filter =
        (const DEV_BROADCAST_DEVICEINTERFACE_A *)NotificationFilter;
    if (handle == nullptr || Flags != DEVICE_NOTIFY_WINDOW_HANDLE ||
        filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return handle;
    }
    std::lock_guard<std::mutex> guard(SimLock());
    for (int i = 0; i < kRegistrations; i++) {
        if (!registrations[i].used) {
            registrations[i] = Registration{1, handle, (HWND)hRecipient, filter->dbcc_classguid};
            break;
        }
    }
    return handle;
}

BOOL WINAPI SimUnregisterDeviceNotification(HDEVNOTIFY Handle) {
    {
        std::lock_guard<std::mutex> guard(SimLock());
        for (int i = 0; i < kRegistrations; i++) {
            if (registrations[i].used && registrations[i].handle == Handle) {
                registrations[i].used = 0;
            }
        }
    }
    return UnregisterDeviceNotification(Handle);
}

int ksim_device_change(int device, unsigned code) {
    return BroadcastDevice(device, code);
}

int ksim_device_change_path(const char *path, unsigned code) {
    return path != nullptr ? Broadcast(path, code) : -1;
}

int ksim_interrupt_waits(int device) {
    std::lock_guard<std::mutex> guard(SimLock());
    return SimDeviceAt(device) != nullptr ? pipes[device].waitCount : -1;
}

int ksim_interrupts_queued(int device) {
    std::lock_guard<std::mutex> guard(SimLock());
    return SimDeviceAt(device) != nullptr ? (int)pipes[device].count : -1;
}

int ksim_notify_windows(void) {
    std::lock_guard<std::mutex> guard(SimLock());
    int n = 0;
    for (int i = 0; i < kRegistrations; i++) {
        if (registrations[i].used &&
            memcmp(&registrations[i].guid, &kClassGuid, sizeof(GUID)) == 0) {
            n++;
        }
    }
    return n;
}

} // extern "C"
