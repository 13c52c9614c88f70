// The simulated chip's driver side: devices, enumeration, handles, the request log, fault
// injection and the C API of KT750A_sim.h. The chip's answers to each command are in
// sim_chip.cpp and in the files that register handlers of their own.
#include "sim_internal.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace {

const int kSets = 8;
const int kHandles = 64;
const GUID kClassGuid = {
    0x5446F048, 0x98B4, 0x4EF0, {0x96, 0xE8, 0x27, 0x99, 0x4B, 0xAC, 0x0D, 0x00}};

struct ClassSet {
    int used;
    int count;
    int devices[KSIM_MAX_DEVICES];
};

struct SimOpenFile {
    int used;
    int device;
    unsigned generation;
    int overlapped;
};

SimDevice devices[KSIM_MAX_DEVICES];
ClassSet sets[kSets];
SimOpenFile files[kHandles];
KSIM_LOG_ENTRY logRing[KSIM_LOG_ENTRIES];
unsigned logTotal;
int logEnabled = 1;
KSIM_STATS stats;
const int kResetHandlers = 8;
SimResetHandler resetHandlers[kResetHandlers];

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

SimDevice *DeviceLocked(int device) {
    if (device < 0 || device >= KSIM_MAX_DEVICES || !devices[device].used) {
        return nullptr;
    }
    return &devices[device];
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

KSIM_LOG_ENTRY *NewLogEntry() {
    if (!logEnabled) {
        return nullptr;
    }
    KSIM_LOG_ENTRY *e = &logRing[logTotal % KSIM_LOG_ENTRIES];
    logTotal++;
    return e;
}

} // namespace

std::mutex &SimLock() {
    static std::mutex lock;
    return lock;
}

SimDevice *SimDeviceAt(int device) {
    return DeviceLocked(device);
}

int SimRegisterReset(SimResetHandler handler) {
    std::lock_guard<std::mutex> guard(SimLock());
    for (int i = 0; i < kResetHandlers; i++) {
        if (resetHandlers[i] == nullptr || resetHandlers[i] == handler) {
            resetHandlers[i] = handler;
            return 1;
        }
    }
    return 0;
}

unsigned SimFifoPush(SimFifo *fifo, const unsigned char *bytes, unsigned count) {
    unsigned n = 0;
    while (n < count && fifo->count < SIM_FIFO_SIZE) {
        fifo->bytes[(fifo->head + fifo->count) % SIM_FIFO_SIZE] = bytes[n++];
        fifo->count++;
    }
    return n;
}

unsigned SimFifoPop(SimFifo *fifo, unsigned char *bytes, unsigned count) {
    unsigned n = 0;
    while (n < count && fifo->count > 0) {
        bytes[n++] = fifo->bytes[fifo->head];
        fifo->head = (fifo->head + 1) % SIM_FIFO_SIZE;
        fifo->count--;
    }
    return n;
}

// Win32-shaped front end: what the library calls in place of the system.
extern "C" {

HDEVINFO WINAPI SimSetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR, HWND, DWORD Flags) {
    std::lock_guard<std::mutex> guard(SimLock());
    stats.class_sets++;
    stats.last_flags = Flags;
    if (ClassGuid == nullptr || !(Flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    for (int s = 0; s < kSets; s++) {
        if (sets[s].used) {
            continue;
        }
        ClassSet *set = &sets[s];
        set->used = 1;
        set->count = 0;
        if (memcmp(ClassGuid, &kClassGuid, sizeof(GUID)) == 0) {
            for (int d = 0; d < KSIM_MAX_DEVICES; d++) {
                if (devices[d].used && (devices[d].present || !(Flags & DIGCF_PRESENT))) {
                    set->devices[set->count++] = d;
                }
            }
        }
        stats.open_sets++;
        return set;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI SimSetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA,
                                           const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                           PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    std::lock_guard<std::mutex> guard(SimLock());
    ClassSet *set = SlotIn(sets, DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (InterfaceClassGuid == nullptr ||
        memcmp(InterfaceClassGuid, &kClassGuid, sizeof(GUID)) != 0 ||
        MemberIndex >= (DWORD)set->count) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    DeviceInterfaceData->InterfaceClassGuid = kClassGuid;
    DeviceInterfaceData->Flags = 1;
    DeviceInterfaceData->Reserved = (ULONG_PTR)set->devices[MemberIndex] + 1;
    return TRUE;
}

BOOL WINAPI SimSetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA) {
    std::lock_guard<std::mutex> guard(SimLock());
    if (SlotIn(sets, DeviceInfoSet) == nullptr || DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > KSIM_MAX_DEVICES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SimDevice *dev = &devices[DeviceInterfaceData->Reserved - 1];
    DWORD need =
        (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + strlen(dev->path) + 1);
    if (RequiredSize != nullptr) {
        *RequiredSize = need;
    }
    if (DeviceInterfaceDetailData != nullptr &&
        DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (DeviceInterfaceDetailData == nullptr || DeviceInterfaceDetailDataSize < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(DeviceInterfaceDetailData->DevicePath, dev->path, strlen(dev->path) + 1);
    return TRUE;
}

BOOL WINAPI SimSetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    std::lock_guard<std::mutex> guard(SimLock());
    ClassSet *set = SlotIn(sets, DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    set->used = 0;
    stats.open_sets--;
    return TRUE;
}

HANDLE WINAPI SimCreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                             LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                             DWORD dwFlagsAndAttributes, HANDLE) {
    std::lock_guard<std::mutex> guard(SimLock());
    stats.opens++;
    stats.last_access = dwDesiredAccess;
    stats.last_share = dwShareMode;
    stats.last_disposition = dwCreationDisposition;
    stats.last_attributes = dwFlagsAndAttributes;
    int device = -1;
    for (int d = 0; lpFileName != nullptr && d < KSIM_MAX_DEVICES; d++) {
        if (devices[d].used && devices[d].present && SameText(devices[d].path, lpFileName)) {
            device = d;
            break;
        }
    }
    if (device >= 0) {
        for (int i = 0; i < SIM_FAULTS; i++) {
            SimFault *f = &devices[device].faults[i];
            if (f->kind == KSIM_FAULT_OPEN) {
                if (f->times > 0 && --f->times == 0) {
                    f->kind = 0;
                }
                device = -1;
                break;
            }
        }
    }
    if (device < 0 || dwCreationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Handles are handed out round the table, so a closed handle is not at once the value
    // of a new one and a use after close shows.
    static int next = 0;
    for (int k = 0; k < kHandles; k++) {
        int h = (next + k) % kHandles;
        if (!files[h].used) {
            next = h + 1;
            files[h].used = 1;
            files[h].device = device;
            files[h].generation = devices[device].generation;
            files[h].overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
            devices[device].openHandles++;
            stats.open_handles++;
            return &files[h];
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI SimCloseHandle(HANDLE hObject) {
    {
        std::lock_guard<std::mutex> guard(SimLock());
        SimOpenFile *file = SlotIn(files, hObject);
        if (file != nullptr) {
            file->used = 0;
            if (devices[file->device].used && devices[file->device].openHandles > 0) {
                devices[file->device].openHandles--;
            }
            stats.open_handles--;
            return TRUE;
        }
    }
    return CloseHandle(hObject); // not a device handle: the system's (events, threads)
}

BOOL WINAPI SimDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                               DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                               LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    if (lpBytesReturned != nullptr) {
        *lpBytesReturned = 0;
    }
    std::unique_lock<std::mutex> guard(SimLock());
    SimOpenFile *file = SlotIn(files, hDevice);
    if (file == nullptr) {
        guard.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SimDevice *dev = &devices[file->device];
    if (!dev->used || !dev->present || file->generation != dev->generation) {
        guard.unlock();
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    static unsigned char record[SIM_RECORD_MAX]; // guarded by SimLock
    SimRequest rq = {
        dev, file->device, record, nInBufferSize, nOutBufferSize, lpOverlapped != nullptr,
        0,   ERROR_SUCCESS};
    KSIM_LOG_ENTRY *e = NewLogEntry();
    int ok = 0;
    if (lpInBuffer == nullptr || nInBufferSize < 8 || nInBufferSize > SIM_RECORD_MAX) {
        rq.error = ERROR_INVALID_PARAMETER;
        memset(record, 0, 8);
    } else {
        memcpy(record, lpInBuffer, nInBufferSize);
        unsigned fill = nOutBufferSize < SIM_RECORD_MAX ? nOutBufferSize : SIM_RECORD_MAX;
        if (fill > nInBufferSize) {
            memset(record + nInBufferSize, 0, fill - nInBufferSize);
        }
    }
    if (e != nullptr) {
        e->device = file->device;
        e->ioctl = dwIoControlCode;
        e->overlapped = rq.overlapped;
        e->command = SimGetU32(record);
        e->length = SimGetU32(record + 4);
        e->in_size = nInBufferSize;
        e->out_size = nOutBufferSize;
        e->data_size = rq.error == ERROR_SUCCESS ? nInBufferSize - 8 : 0;
        if (e->data_size > KSIM_LOG_DATA) {
            e->data_size = KSIM_LOG_DATA;
        }
        memcpy(e->data, record + 8, e->data_size);
    }
    if (rq.error == ERROR_SUCCESS) {
        if (dwIoControlCode != IOCTL_USBIO_REQUEST) {
            rq.error = 1; // ERROR_INVALID_FUNCTION
        } else {
            SimFault *fault = TakeFault(dev, record, nInBufferSize);
            if (fault != nullptr && fault->kind == KSIM_FAULT_FAIL) {
                rq.error = ERROR_GEN_FAILURE;
            } else {
                ok = SimHandleRequest(&rq);
                unsigned command = SimGetU32(record);
                if (ok && fault != nullptr && ReportsLength(command)) {
                    unsigned length = SimGetU32(record + 4);
                    if (fault->kind == KSIM_FAULT_SHORT && length > fault->value) {
                        SimPutU32(record + 4, fault->value);
                        if (rq.outCount > 8 + fault->value) {
                            rq.outCount = 8 + fault->value;
                        }
                    } else if (fault->kind == KSIM_FAULT_LENGTH) {
                        SimPutU32(record + 4, fault->value);
                    }
                } else if (ok && fault != nullptr && fault->kind == KSIM_FAULT_SHORT &&
                           rq.outCount > 8 + fault->value) {
                    rq.outCount = 8 + fault->value;
                }
            }
        }
    }
    if (ok) {
        if (rq.outCount > nOutBufferSize) {
            rq.outCount = nOutBufferSize;
        }
        if (lpOutBuffer != nullptr) {
            memcpy(lpOutBuffer, record, rq.outCount);
        }
        if (lpBytesReturned != nullptr) {
            *lpBytesReturned = rq.outCount;
        }
        if (lpOverlapped != nullptr) {
            lpOverlapped->Internal = 0;
            lpOverlapped->InternalHigh = rq.outCount;
        }
    }
    if (e != nullptr) {
        e->ok = ok;
        e->error = ok ? 0 : rq.error;
        e->out_count = ok ? rq.outCount : 0;
        e->out_length = ok ? SimGetU32(record + 4) : 0;
    }
    guard.unlock();
    if (!ok) {
        SetLastError(rq.error);
    }
    return ok ? TRUE : FALSE;
}

// C API.

static int AddDevice(const char *path, unsigned version) {
    std::lock_guard<std::mutex> guard(SimLock());
    for (int d = 0; d < KSIM_MAX_DEVICES; d++) {
        SimDevice *dev = &devices[d];
        if (dev->used) {
            continue;
        }
        if (path != nullptr && strlen(path) >= sizeof(dev->path)) {
            return -1;
        }
        memset(dev, 0, sizeof(*dev));
        if (path != nullptr) {
            strcpy(dev->path, path);
        } else {
            snprintf(dev->path, sizeof(dev->path),
                     "\\\\?\\kt750#sim#%04d#{5446f048-98b4-4ef0-96e8-27994bac0d00}", d);
        }
        dev->used = 1;
        dev->present = 1;
        dev->version = version & 0xFFFF;
        SimChipInitDevice(dev);
        return d;
    }
    return -1;
}

int ksim_add_device(const char *path, unsigned version) {
    int device = AddDevice(path, version);
    if (device >= 0) {
        SimPlugged(device, 1); // outside the lock: arrival reaches windows of any thread
    }
    return device;
}

void ksim_reset(void) {
    std::lock_guard<std::mutex> guard(SimLock());
    for (int d = 0; d < KSIM_MAX_DEVICES; d++) {
        if (devices[d].used) {
            for (int r = 0; r < kResetHandlers && resetHandlers[r] != nullptr; r++) {
                resetHandlers[r](&devices[d]);
            }
        }
        memset(&devices[d], 0, sizeof(devices[d]));
    }
    memset(sets, 0, sizeof(sets));
    memset(files, 0, sizeof(files));
    memset(&stats, 0, sizeof(stats));
    logTotal = 0;
}

// Sets the device's presence; 1 when it changed, 0 when not, -1 for an unknown device.
static int SetPresent(int device, int present) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    if (dev == nullptr) {
        return -1;
    }
    if (dev->present == present) {
        return 0;
    }
    dev->present = present;
    if (!present) {
        dev->generation++;
    }
    return 1;
}

int ksim_unplug(int device) {
    int changed = SetPresent(device, 0);
    if (changed > 0) {
        SimPlugged(device, 0); // outside the lock, like the arrival
    }
    return changed < 0 ? -1 : 0;
}

int ksim_replug(int device) {
    int changed = SetPresent(device, 1);
    if (changed > 0) {
        SimPlugged(device, 1);
    }
    return changed < 0 ? -1 : 0;
}

const char *ksim_device_path(int device) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    return dev != nullptr ? dev->path : nullptr;
}

int ksim_set_version(int device, unsigned version) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    if (dev == nullptr) {
        return -1;
    }
    dev->version = version & 0xFFFF;
    return 0;
}

int ksim_set_driver_version(int device, unsigned char version) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    if (dev == nullptr) {
        return -1;
    }
    dev->drvVersion = version;
    return 0;
}

int ksim_set_status(int device, const unsigned char status[8]) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    if (dev == nullptr || status == nullptr) {
        return -1;
    }
    memcpy(dev->status, status, sizeof(dev->status));
    return 0;
}

int ksim_get_register(int device, unsigned reg) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    if (dev == nullptr || reg > 0xFF) {
        return -1;
    }
    return dev->registers[reg];
}

int ksim_set_register(int device, unsigned reg, unsigned char value) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    if (dev == nullptr || reg > 0xFF) {
        return -1;
    }
    dev->registers[reg] = value;
    return 0;
}

int ksim_set_descriptors(int device, const void *device_descr, unsigned device_size,
                         const void *config_descr, unsigned config_size) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    if (dev == nullptr || device_size > SIM_DESCR_MAX || config_size > SIM_DESCR_MAX ||
        (device_size > 0 && device_descr == nullptr) ||
        (config_size > 0 && config_descr == nullptr)) {
        return -1;
    }
    if (device_size > 0) {
        memcpy(dev->deviceDescr, device_descr, device_size);
    }
    dev->deviceDescrSize = device_size;
    if (config_size > 0) {
        memcpy(dev->configDescr, config_descr, config_size);
    }
    dev->configDescrSize = config_size;
    return 0;
}

int ksim_feed_read(int device, int channel, const void *bytes, unsigned count) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    if (dev == nullptr || channel < 0 || channel >= KSIM_CHANNELS ||
        (count > 0 && bytes == nullptr)) {
        return -1;
    }
    return (int)SimFifoPush(&dev->readPipe[channel], (const unsigned char *)bytes, count);
}

int ksim_take_written(int device, int channel, void *bytes, unsigned size) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    if (dev == nullptr || channel < 0 || channel >= KSIM_CHANNELS ||
        (size > 0 && bytes == nullptr)) {
        return -1;
    }
    return (int)SimFifoPop(&dev->writePipe[channel], (unsigned char *)bytes, size);
}

int ksim_raise_interrupt(int device, unsigned status) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    const unsigned capacity = sizeof(dev->interrupts) / sizeof(dev->interrupts[0]);
    if (dev == nullptr) {
        return -1;
    }
    int taken = SimRaiseInterrupt(dev, device, status & 0xFFF);
    if (taken >= 0) {
        return taken ? 0 : -1;
    }
    if (dev->interruptCount >= capacity) {
        return -1;
    }
    dev->interrupts[dev->interruptCount++] = status & 0xFFF;
    return 0;
}

int ksim_get_state(int device, KSIM_DEVICE_STATE *state) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
    if (dev == nullptr || state == nullptr) {
        return -1;
    }
    state->present = dev->present;
    state->version = dev->version;
    state->exclusive = dev->exclusive;
    state->timeout[0] = dev->timeout[0];
    state->timeout[1] = dev->timeout[1];
    state->resets = dev->resets;
    memcpy(state->pipe_resets, dev->pipeResets, sizeof(state->pipe_resets));
    memcpy(state->pipe_aborts, dev->pipeAborts, sizeof(state->pipe_aborts));
    state->flushes = dev->flushes;
    state->para_mode = dev->paraMode;
    state->buf_upload = dev->bufUpload;
    state->buf_download = dev->bufDownload;
    state->open_handles = dev->openHandles;
    return 0;
}

int ksim_inject_fault(int device, int kind, unsigned command, int request, int times,
                      unsigned value) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = DeviceLocked(device);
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
    SimDevice *dev = DeviceLocked(device);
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
