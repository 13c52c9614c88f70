// The simulated chip behind the driver seam (driver.h): enumeration of the chip's class,
// handles on device paths, and the request path that logs every request, applies the
// injected faults and hands the request to the chip (sim_chip.cpp). Also the calls of
// KT750A_sim.h about what reached the driver: the request log, the faults and the counters.
#include "sim/sim_internal.h"

#include <stddef.h>
#include <string.h>

namespace {

#define SIM_CLASS_SETS 8
#define SIM_HANDLES 64

struct ClassSet {
    int used;
    int count;
    int devices[KSIM_MAX_DEVICES];
};

struct DeviceFile {
    int used;
    int device;
    unsigned generation;
};

ClassSet sets[SIM_CLASS_SETS];
DeviceFile files[SIM_HANDLES];
int nextFile;
KSIM_LOG_ENTRY logRing[KSIM_LOG_ENTRIES];
unsigned logTotal;
int logEnabled = 1;
KSIM_STATS stats;

template <typename T, int N> T *SlotIn(T (&table)[N], const void *handle) {
    uintptr_t p = (uintptr_t)handle;
    uintptr_t base = (uintptr_t)&table[0];
    if (p < base || p >= base + sizeof(table) || (p - base) % sizeof(T) != 0) {
        return nullptr;
    }
    T *slot = &table[(p - base) / sizeof(T)];
    return slot->used ? slot : nullptr;
}

int SameText(const char *a, const char *b) {
    for (;; a++, b++) {
        int ca = (*a >= 'A' && *a <= 'Z') ? *a + 32 : *a;
        int cb = (*b >= 'A' && *b <= 'Z') ? *b + 32 : *b;
        if (ca != cb) {
            return 0;
        }
        if (ca == 0) {
            return 1;
        }
    }
}

// The fault that applies to a request, consumed by one use; null when none.
SimFault *TakeFault(SimDevice *dev, const unsigned char *record, unsigned inSize) {
    unsigned command = SimGetU32(record);
    for (int i = 0; i < SIM_FAULTS; i++) {
        SimFault *f = &dev->faults[i];
        if (f->kind == 0 || f->kind == KSIM_FAULT_OPEN || f->command != command) {
            continue;
        }
        if (command == USBIO_CMD_CONTROL && f->request >= 0 &&
            (inSize < 10 || record[9] != (unsigned char)f->request)) {
            continue;
        }
        if (f->times > 0 && --f->times == 0) {
            static SimFault spent;
            spent = *f;
            f->kind = 0;
            return &spent;
        }
        return f;
    }
    return nullptr;
}

// An open fault of the device, consumed by one use: the open fails.
int TakeOpenFault(SimDevice *dev) {
    for (int i = 0; i < SIM_FAULTS; i++) {
        SimFault *f = &dev->faults[i];
        if (f->kind == KSIM_FAULT_OPEN) {
            if (f->times > 0 && --f->times == 0) {
                f->kind = 0;
            }
            return 1;
        }
    }
    return 0;
}

// Commands whose returned length field counts data bytes returned or moved.
int ReportsLength(unsigned command) {
    switch (command) {
    case USBIO_CMD_CONFIG_DESCR:
    case USBIO_CMD_CONTROL:
    case USBIO_CMD_READ_DATA:
    case USBIO_CMD_WRITE_DATA:
    case USBIO_CMD_READ_DATA0:
    case USBIO_CMD_READ_DATA1:
    case USBIO_CMD_WRITE_DATA0:
    case USBIO_CMD_WRITE_DATA1:
    case USBIO_CMD_WRITE_READ:
        return 1;
    default:
        return 0;
    }
}

// A fault that lets the request succeed changes what it returns.
void ApplyFault(const SimFault *fault, SimRequest *rq) {
    if (ReportsLength(SimGetU32(rq->record))) {
        unsigned length = SimGetU32(rq->record + 4);
        if (fault->kind == KSIM_FAULT_SHORT && length > fault->value) {
            SimPutU32(rq->record + 4, fault->value);
            if (rq->outCount > SIM_HEADER + fault->value) {
                rq->outCount = SIM_HEADER + fault->value;
            }
        } else if (fault->kind == KSIM_FAULT_LENGTH) {
            SimPutU32(rq->record + 4, fault->value);
        }
    } else if (fault->kind == KSIM_FAULT_SHORT && rq->outCount > SIM_HEADER + fault->value) {
        rq->outCount = SIM_HEADER + fault->value;
    }
}

KSIM_LOG_ENTRY *NewLogEntry() {
    if (!logEnabled) {
        return nullptr;
    }
    KSIM_LOG_ENTRY *e = &logRing[logTotal % KSIM_LOG_ENTRIES];
    logTotal++;
    return e;
}

void LogRequest(KSIM_LOG_ENTRY *e, const SimRequest *rq, DWORD code) {
    e->device = rq->device;
    e->ioctl = code;
    e->overlapped = rq->overlapped != nullptr;
    e->command = SimGetU32(rq->record);
    e->length = SimGetU32(rq->record + 4);
    e->in_size = rq->inSize;
    e->out_size = rq->outSize;
    e->data_size = rq->error == ERROR_SUCCESS ? rq->inSize - SIM_HEADER : 0;
    if (e->data_size > KSIM_LOG_DATA) {
        e->data_size = KSIM_LOG_DATA;
    }
    memcpy(e->data, rq->record + SIM_HEADER, e->data_size);
}

void LogResult(KSIM_LOG_ENTRY *e, const SimRequest *rq, int ok) {
    e->ok = ok;
    e->error = ok ? 0 : rq->error;
    e->out_count = ok ? rq->outCount : 0;
    e->out_length = ok ? SimGetU32(rq->record + 4) : 0;
}

// One request on a device handle, plain or overlapped: the record is copied in, logged,
// faulted or handled by the chip, and the answer copied back to the caller's record.
BOOL Submit(HANDLE device, DWORD code, PVOID record, DWORD inSize, DWORD outSize, LPDWORD count,
            LPOVERLAPPED overlapped) {
    if (count != nullptr) {
        *count = 0;
    }
    std::unique_lock<std::mutex> guard(SimLock());
    DeviceFile *file = SlotIn(files, device);
    if (file == nullptr) {
        guard.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SimDevice *dev = SimDeviceAt(file->device);
    if (dev == nullptr || !dev->present || file->generation != dev->generation) {
        guard.unlock();
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    static unsigned char copy[SIM_RECORD_MAX]; // guarded by SimLock
    SimRequest rq = {dev,    file->device, copy, inSize,       outSize,
                     record, overlapped,   0,    ERROR_SUCCESS};
    if (record == nullptr || inSize < SIM_HEADER || inSize > SIM_RECORD_MAX) {
        rq.error = ERROR_INVALID_PARAMETER;
        memset(copy, 0, SIM_HEADER);
    } else {
        memcpy(copy, record, inSize);
        unsigned fill = outSize < SIM_RECORD_MAX ? outSize : SIM_RECORD_MAX;
        if (fill > inSize) {
            memset(copy + inSize, 0, fill - inSize);
        }
    }
    KSIM_LOG_ENTRY *e = NewLogEntry();
    if (e != nullptr) {
        LogRequest(e, &rq, code);
    }
    int ok = 0;
    if (rq.error != ERROR_SUCCESS) {
        // refused above
    } else if (code != IOCTL_USBIO_REQUEST) {
        rq.error = 1; // ERROR_INVALID_FUNCTION
    } else {
        SimFault *fault = TakeFault(dev, copy, inSize);
        if (fault != nullptr && fault->kind == KSIM_FAULT_FAIL) {
            rq.error = ERROR_GEN_FAILURE;
        } else {
            ok = SimHandleRequest(&rq);
            if (ok && fault != nullptr) {
                ApplyFault(fault, &rq);
            }
        }
    }
    if (ok) {
        if (rq.outCount > outSize) {
            rq.outCount = outSize;
        }
        if (record != nullptr) {
            memcpy(record, copy, rq.outCount);
        }
        if (count != nullptr) {
            *count = rq.outCount;
        }
        if (overlapped != nullptr) {
            overlapped->Internal = 0;
            overlapped->InternalHigh = rq.outCount;
        }
    }
    if (e != nullptr) {
        LogResult(e, &rq, ok);
    }
    guard.unlock();
    if (!ok) {
        SetLastError(rq.error);
    }
    return ok ? TRUE : FALSE;
}

} // namespace

void SimDriverReset() {
    memset(sets, 0, sizeof(sets));
    memset(files, 0, sizeof(files));
    memset(&stats, 0, sizeof(stats));
    logTotal = 0;
}

HDEVINFO DrvGetClassDevs(const GUID *classGuid, DWORD flags) {
    std::lock_guard<std::mutex> guard(SimLock());
    stats.class_sets++;
    stats.last_flags = flags;
    if (classGuid == nullptr || !(flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    for (int s = 0; s < SIM_CLASS_SETS; s++) {
        if (sets[s].used) {
            continue;
        }
        ClassSet *set = &sets[s];
        set->used = 1;
        set->count = 0;
        for (int d = 0; SimIsChipClass(classGuid) && d < KSIM_MAX_DEVICES; d++) {
            SimDevice *dev = SimDeviceAt(d);
            if (dev != nullptr && (dev->present || !(flags & DIGCF_PRESENT))) {
                set->devices[set->count++] = d;
            }
        }
        stats.open_sets++;
        return set;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

BOOL DrvEnumInterface(HDEVINFO set, const GUID *classGuid, DWORD member,
                      PSP_DEVICE_INTERFACE_DATA interfaceData) {
    std::lock_guard<std::mutex> guard(SimLock());
    ClassSet *s = SlotIn(sets, set);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (!SimIsChipClass(classGuid) || member >= (DWORD)s->count) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    interfaceData->InterfaceClassGuid = mSimChipClass;
    interfaceData->Flags = 1;
    interfaceData->Reserved = (ULONG_PTR)s->devices[member] + 1;
    return TRUE;
}

BOOL DrvGetInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                           PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = nullptr;
    if (SlotIn(sets, set) != nullptr && interfaceData != nullptr && interfaceData->Reserved != 0) {
        dev = SimDeviceAt((int)interfaceData->Reserved - 1);
    }
    if (dev == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    size_t need = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + strlen(dev->path) + 1;
    if (detail == nullptr || detailSize < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(detail->DevicePath, dev->path, strlen(dev->path) + 1);
    return TRUE;
}

BOOL DrvDestroyClassDevs(HDEVINFO set) {
    std::lock_guard<std::mutex> guard(SimLock());
    ClassSet *s = SlotIn(sets, set);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    s->used = 0;
    stats.open_sets--;
    return TRUE;
}

HANDLE DrvOpen(LPCSTR path, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
    std::lock_guard<std::mutex> guard(SimLock());
    stats.opens++;
    stats.last_access = access;
    stats.last_share = share;
    stats.last_disposition = disposition;
    stats.last_attributes = attributes;
    int device = -1;
    for (int d = 0; path != nullptr && d < KSIM_MAX_DEVICES; d++) {
        SimDevice *dev = SimDeviceAt(d);
        if (dev != nullptr && dev->present && SameText(dev->path, path)) {
            device = TakeOpenFault(dev) ? -1 : d;
            break;
        }
    }
    if (device < 0 || disposition != OPEN_EXISTING) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Handles are handed out round the table, so a closed handle is not at once the value
    // of a new one and a use after close shows.
    for (int k = 0; k < SIM_HANDLES; k++) {
        int h = (nextFile + k) % SIM_HANDLES;
        if (!files[h].used) {
            nextFile = h + 1;
            files[h].used = 1;
            files[h].device = device;
            files[h].generation = SimDeviceAt(device)->generation;
            SimDeviceAt(device)->openHandles++;
            stats.open_handles++;
            return &files[h];
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

BOOL DrvClose(HANDLE device) {
    std::lock_guard<std::mutex> guard(SimLock());
    DeviceFile *file = SlotIn(files, device);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    file->used = 0;
    SimDevice *dev = SimDeviceAt(file->device);
    if (dev != nullptr && dev->openHandles > 0) {
        dev->openHandles--;
    }
    stats.open_handles--;
    return TRUE;
}

BOOL DrvRequest(HANDLE device, DWORD code, PVOID record, DWORD inSize, DWORD outSize,
                LPDWORD count) {
    return Submit(device, code, record, inSize, outSize, count, nullptr);
}

BOOL DrvRequestOverlapped(HANDLE device, DWORD code, PVOID record, DWORD inSize, DWORD outSize,
                          LPDWORD count, LPOVERLAPPED overlapped) {
    return Submit(device, code, record, inSize, outSize, count, overlapped);
}

// The chip completes a pending request as a driver does: the record, then the count and
// the status in the overlapped structure, then its event. What remains is the system's.
BOOL DrvOverlappedResult(HANDLE device, LPOVERLAPPED overlapped, LPDWORD count, BOOL wait) {
    return GetOverlappedResult(device, overlapped, count, wait);
}

extern "C" {

int ksim_inject_fault(int device, int kind, unsigned command, int request, int times,
                      unsigned value) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr || kind < KSIM_FAULT_FAIL || kind > KSIM_FAULT_OPEN || times == 0) {
        return -1;
    }
    for (int i = 0; i < SIM_FAULTS; i++) {
        if (dev->faults[i].kind == 0) {
            dev->faults[i] = SimFault{kind, command, request, times, value};
            return 0;
        }
    }
    return -1;
}

int ksim_refuse(int device, unsigned command, int request) {
    return ksim_inject_fault(device, KSIM_FAULT_FAIL, command, request, -1, 0);
}

int ksim_clear_faults(int device) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr) {
        return -1;
    }
    memset(dev->faults, 0, sizeof(dev->faults));
    return 0;
}

unsigned ksim_log_count(void) {
    std::lock_guard<std::mutex> guard(SimLock());
    return logTotal;
}

int ksim_log_entry(unsigned i, KSIM_LOG_ENTRY *entry) {
    std::lock_guard<std::mutex> guard(SimLock());
    if (entry == nullptr || i >= logTotal || logTotal - i > KSIM_LOG_ENTRIES) {
        return -1;
    }
    *entry = logRing[i % KSIM_LOG_ENTRIES];
    return 0;
}

void ksim_log_clear(void) {
    std::lock_guard<std::mutex> guard(SimLock());
    logTotal = 0;
}

void ksim_log_enable(int enable) {
    std::lock_guard<std::mutex> guard(SimLock());
    logEnabled = enable != 0;
}

void ksim_get_stats(KSIM_STATS *out) {
    std::lock_guard<std::mutex> guard(SimLock());
    if (out != nullptr) {
        *out = stats;
    }
}

} // extern "C"
