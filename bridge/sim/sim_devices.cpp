// The simulated chips: the device table and the device calls of KT750A_sim.h (creation,
// reset, plugging, the chip's settings and the state the driver commands leave).
#include "sim/sim_internal.h"

#include <stdio.h>
#include <string.h>

namespace {

SimDevice devices[KSIM_MAX_DEVICES];

int AddDevice(const char *path, unsigned version) {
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

// Sets the device's presence; 1 when it changed, 0 when not, -1 for an unknown device.
int SetPresent(int device, int present) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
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

} // namespace

std::mutex &SimLock() {
    static std::mutex lock;
    return lock;
}

const GUID mSimChipClass = {
    0x5446F048, 0x98B4, 0x4EF0, {0x96, 0xE8, 0x27, 0x99, 0x4B, 0xAC, 0x0D, 0x00}};

int SimIsChipClass(const GUID *guid) {
    return guid != nullptr && memcmp(guid, &mSimChipClass, sizeof(GUID)) == 0;
}

SimDevice *SimDeviceAt(int device) {
    if (device < 0 || device >= KSIM_MAX_DEVICES || !devices[device].used) {
        return nullptr;
    }
    return &devices[device];
}

extern "C" {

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
        SimDevice *dev = &devices[d];
        if (dev->used) {
            SimInterruptDisconnect(dev);
            SimI2cFree(&dev->i2c);
            SimSpiFree(&dev->spi);
        }
        memset(dev, 0, sizeof(*dev));
    }
    SimDriverReset();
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
    SimDevice *dev = SimDeviceAt(device);
    return dev != nullptr ? dev->path : nullptr;
}

int ksim_set_version(int device, unsigned version) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr) {
        return -1;
    }
    dev->version = version & 0xFFFF;
    return 0;
}

int ksim_set_driver_version(int device, unsigned char version) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr) {
        return -1;
    }
    dev->drvVersion = version;
    return 0;
}

int ksim_set_status(int device, const unsigned char status[8]) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr || status == nullptr) {
        return -1;
    }
    memcpy(dev->status, status, sizeof(dev->status));
    return 0;
}

int ksim_get_register(int device, unsigned reg) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr || reg > 0xFF) {
        return -1;
    }
    return dev->registers[reg];
}

int ksim_set_register(int device, unsigned reg, unsigned char value) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr || reg > 0xFF) {
        return -1;
    }
    dev->registers[reg] = value;
    return 0;
}

int ksim_set_descriptors(int device, const void *device_descr, unsigned device_size,
                         const void *config_descr, unsigned config_size) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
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

int ksim_get_state(int device, KSIM_DEVICE_STATE *state) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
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

} // extern "C"
