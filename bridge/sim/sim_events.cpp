// The simulated chip's events: the interrupt pipe with overlapped waits that a status, an
// abort or an unplug completes, and device-change broadcasts to the windows the library
// registers through the driver seam. See KT750A_sim_events.h.
#include "sim/sim_internal.h"
#include "sim/KT750A_sim_events.h"

#include <dbt.h>
#include <stddef.h>
#include <string.h>

namespace {

#define SIM_REGISTRATIONS 32
#define SIM_BROADCAST_TIMEOUT_MS 5000
#define SIM_RECORD sizeof(USBIO_REQUEST)

// The completion codes a driver leaves in a failed overlapped request.
#define SIM_STATUS_CANCELLED 0xC0000120u
#define SIM_STATUS_NOT_CONNECTED 0xC000009Du

// The report's byte 1 carries other flags of the chip in its upper four bits.
#define SIM_REPORT_FLAGS 0xA0

struct Registration {
    int used;
    HDEVNOTIFY handle;
    HWND hwnd;
    GUID guid;
};

Registration registrations[SIM_REGISTRATIONS];

void PutStatus(unsigned char *record, unsigned status) {
    record[SIM_HEADER + 1] = (unsigned char)(SIM_REPORT_FLAGS | ((status >> 8) & 0x0F));
    record[SIM_HEADER + 2] = (unsigned char)status;
}

// Completes the oldest wait; the event is set last, after the record and the result.
void CompleteFirstWait(SimInterruptPipe *p, ULONG_PTR result, unsigned status) {
    SimInterruptWait w = p->waits[0];
    p->waitCount--;
    memmove(p->waits, p->waits + 1, (size_t)p->waitCount * sizeof(SimInterruptWait));
    ULONG_PTR count = 0;
    if (result == 0) {
        PutStatus(w.record, status);
        count = w.outSize < SIM_RECORD ? w.outSize : SIM_RECORD;
        memcpy(w.out, w.record, count);
    }
    w.overlapped->InternalHigh = count;
    __atomic_store_n(&w.overlapped->Internal, result, __ATOMIC_RELEASE);
    if (w.overlapped->hEvent != nullptr) {
        SetEvent(w.overlapped->hEvent);
    }
}

void FailWaits(SimInterruptPipe *p, ULONG_PTR result) {
    while (p->waitCount > 0) {
        CompleteFirstWait(p, result, 0);
    }
}

// Sends the broadcast to every window registered for the class; the lock is not held
// while the windows run.
int Broadcast(const char *path, DWORD code) {
    HWND targets[SIM_REGISTRATIONS];
    int n = 0;
    {
        std::lock_guard<std::mutex> guard(SimLock());
        for (int i = 0; i < SIM_REGISTRATIONS; i++) {
            if (registrations[i].used && SimIsChipClass(&registrations[i].guid)) {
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
    message.bc.dbcc_classguid = mSimChipClass;
    memcpy(message.bc.dbcc_name, path, length + 1);
    int reached = 0;
    for (int i = 0; i < n; i++) {
        DWORD_PTR result = 0;
        if (SendMessageTimeoutA(targets[i], WM_DEVICECHANGE, code, (LPARAM)&message.bc, SMTO_BLOCK,
                                SIM_BROADCAST_TIMEOUT_MS, &result)) {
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

} // namespace

// An interrupt report: the oldest queued status, or, for an overlapped request with none
// queued, a wait that the next status completes.
int SimReadInterrupt(SimRequest *rq) {
    if (rq->inSize < SIM_RECORD || rq->outSize < SIM_RECORD) {
        return SimFail(rq, ERROR_INVALID_PARAMETER);
    }
    SimInterruptPipe *p = &rq->dev->interrupt;
    if (p->count > 0) {
        PutStatus(rq->record, p->words[p->head]);
        p->head = (p->head + 1) % SIM_INTERRUPT_WORDS;
        p->count--;
        rq->outCount = SIM_RECORD;
        return 1;
    }
    if (rq->overlapped == nullptr || rq->callerRecord == nullptr) {
        return SimFail(rq, ERROR_SEM_TIMEOUT); // no report within the driver's timeout
    }
    if (p->waitCount >= SIM_INTERRUPT_WAITS) {
        return SimFail(rq, ERROR_NOT_ENOUGH_MEMORY);
    }
    SimInterruptWait *w = &p->waits[p->waitCount++];
    w->out = rq->callerRecord;
    w->outSize = rq->outSize;
    w->overlapped = rq->overlapped;
    memcpy(w->record, rq->record, SIM_RECORD);
    w->overlapped->InternalHigh = 0;
    __atomic_store_n(&w->overlapped->Internal, (ULONG_PTR)STATUS_PENDING, __ATOMIC_RELEASE);
    return SimFail(rq, ERROR_IO_PENDING);
}

void SimInterruptAbort(SimDevice *dev) {
    FailWaits(&dev->interrupt, SIM_STATUS_CANCELLED);
}

void SimInterruptDisconnect(SimDevice *dev) {
    FailWaits(&dev->interrupt, SIM_STATUS_NOT_CONNECTED);
    dev->interrupt.count = 0;
    dev->interrupt.head = 0;
}

void SimPlugged(int device, int present) {
    if (!present) {
        std::lock_guard<std::mutex> guard(SimLock());
        SimDevice *dev = SimDeviceAt(device);
        if (dev != nullptr) {
            SimInterruptDisconnect(dev);
        }
    }
    BroadcastDevice(device, present ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE);
}

// The library's registrations go to the system (the windows get real device-change
// messages there too), and the simulator keeps those for the chip's class to send its own.
HDEVNOTIFY DrvRegisterNotify(HWND window, PVOID filter) {
    HDEVNOTIFY handle = RegisterDeviceNotificationA(window, filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    const DEV_BROADCAST_DEVICEINTERFACE_A *f = (const DEV_BROADCAST_DEVICEINTERFACE_A *)filter;
    if (handle == nullptr || f->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return handle;
    }
    std::lock_guard<std::mutex> guard(SimLock());
    for (int i = 0; i < SIM_REGISTRATIONS; i++) {
        if (!registrations[i].used) {
            registrations[i] = Registration{1, handle, window, f->dbcc_classguid};
            break;
        }
    }
    return handle;
}

BOOL DrvUnregisterNotify(HDEVNOTIFY registration) {
    {
        std::lock_guard<std::mutex> guard(SimLock());
        for (int i = 0; i < SIM_REGISTRATIONS; i++) {
            if (registrations[i].used && registrations[i].handle == registration) {
                registrations[i].used = 0;
            }
        }
    }
    return UnregisterDeviceNotification(registration);
}

extern "C" {

int ksim_raise_interrupt(int device, unsigned status) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr) {
        return -1;
    }
    SimInterruptPipe *p = &dev->interrupt;
    if (p->waitCount > 0) {
        CompleteFirstWait(p, 0, status & 0xFFF);
        return 0;
    }
    if (p->count >= SIM_INTERRUPT_WORDS) {
        return -1;
    }
    p->words[(p->head + p->count) % SIM_INTERRUPT_WORDS] = status & 0xFFF;
    p->count++;
    return 0;
}

int ksim_device_change(int device, unsigned code) {
    return BroadcastDevice(device, code);
}

int ksim_device_change_path(const char *path, unsigned code) {
    return path != nullptr ? Broadcast(path, code) : -1;
}

int ksim_interrupt_waits(int device) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    return dev != nullptr ? dev->interrupt.waitCount : -1;
}

int ksim_interrupts_queued(int device) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    return dev != nullptr ? (int)dev->interrupt.count : -1;
}

int ksim_notify_windows(void) {
    std::lock_guard<std::mutex> guard(SimLock());
    int n = 0;
    for (int i = 0; i < SIM_REGISTRATIONS; i++) {
        if (registrations[i].used && SimIsChipClass(&registrations[i].guid)) {
            n++;
        }
    }
    return n;
}

} // extern "C"
