// Simulated I2C bus: the chip's I2C stream packets and control requests, serial EEPROMs of
// the thirteen types and a register device.
#include "sim_bus_internal.h"

#include <string.h>

namespace {

const unsigned kWriteCycleMs = 5;

struct EepromPart {
    unsigned capacity;
    unsigned page;
    unsigned addressBytes;
};

// The usual 24-series part for each type's addressing and page size.
const EepromPart kParts[13] = {{128, 8, 1},     {256, 8, 1},     {512, 16, 1},     {1024, 16, 1},
                               {2048, 16, 1},   {4096, 32, 2},   {8192, 32, 2},    {16384, 64, 2},
                               {32768, 64, 2},  {65536, 128, 2}, {131072, 128, 2}, {262144, 128, 2},
                               {524288, 128, 2}};

int Acknowledges(SimI2cDevice *d, unsigned address) {
    if (d->kind == 1) {
        const SimEeprom *e = &d->eeprom;
        return (address & 0x78) == 0x50 && (address & 7) < e->blocks && e->busyMs == 0;
    }
    return d->kind == 2 && d->reg.address == address;
}

// A device byte: the device that acknowledges it becomes the target.
int AddressDevice(SimBus *bus, unsigned char byte) {
    unsigned address = byte >> 1;
    bus->target = -1;
    bus->expectAddress = 0;
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        SimI2cDevice *d = &bus->i2c[i];
        if (!Acknowledges(d, address)) {
            continue;
        }
        bus->target = i;
        bus->reading = byte & 1;
        if (d->kind == 1) {
            SimEeprom *e = &d->eeprom;
            unsigned block = address & 7;
            if (!bus->reading) {
                e->gotAddress = 0;
                e->writing = 0;
                memset(e->pendingSet, 0, sizeof(e->pendingSet));
                // The block bits are the high address bits of this transfer.
                e->pointer = (block << (8 * e->addressBytes)) & (e->capacity - 1);
            }
        } else {
            d->reg.gotPointer = 0;
        }
        return 1;
    }
    bus->i2cStats.nacks++;
    return 0;
}

int WriteByte(SimBus *bus, unsigned char byte) {
    if (bus->expectAddress) {
        return AddressDevice(bus, byte);
    }
    if (bus->target < 0 || bus->reading) {
        return 0;
    }
    SimI2cDevice *d = &bus->i2c[bus->target];
    if (d->kind == 2) {
        if (!d->reg.gotPointer) {
            d->reg.pointer = byte;
            d->reg.gotPointer = 1;
        } else {
            d->reg.regs[d->reg.pointer] = byte;
            d->reg.pointer = (d->reg.pointer + 1) & 0xFF;
        }
        return 1;
    }
    SimEeprom *e = &d->eeprom;
    if (e->gotAddress < e->addressBytes) {
        unsigned shift = 8 * (e->addressBytes - 1 - e->gotAddress);
        e->pointer = (e->pointer & ~(0xFFu << shift)) | ((unsigned)byte << shift);
        e->pointer &= e->capacity - 1;
        e->gotAddress++;
        if (e->gotAddress == e->addressBytes) {
            e->pageBase = e->pointer - e->pointer % e->page;
            e->column = e->pointer % e->page;
        }
        return 1;
    }
    // Data bytes wait in the page buffer for the stop condition; past the page end they
    // wrap to its start.
    e->pending[e->column] = byte;
    e->pendingSet[e->column] = 1;
    e->column = (e->column + 1) % e->page;
    e->writing = 1;
    return 1;
}

unsigned char ReadByte(SimBus *bus) {
    if (bus->expectAddress || bus->target < 0 || !bus->reading) {
        return 0xFF; // nobody drives the bus
    }
    SimI2cDevice *d = &bus->i2c[bus->target];
    if (d->kind == 2) {
        unsigned char b = d->reg.regs[d->reg.pointer];
        d->reg.pointer = (d->reg.pointer + 1) & 0xFF;
        return b;
    }
    SimEeprom *e = &d->eeprom;
    unsigned char b = e->memory[e->pointer];
    e->pointer = (e->pointer + 1) % e->capacity;
    return b;
}

void Start(SimBus *bus) {
    // A repeated start abandons a page write that has not seen its stop condition.
    if (bus->target >= 0 && bus->i2c[bus->target].kind == 1) {
        bus->i2c[bus->target].eeprom.writing = 0;
    }
    bus->i2cStats.starts++;
    bus->expectAddress = 1;
    bus->target = -1;
}

void Stop(SimBus *bus) {
    bus->i2cStats.stops++;
    if (bus->target >= 0 && bus->i2c[bus->target].kind == 1) {
        SimEeprom *e = &bus->i2c[bus->target].eeprom;
        if (e->writing) {
            for (unsigned i = 0; i < e->page; i++) {
                if (e->pendingSet[i]) {
                    e->memory[e->pageBase + i] = e->pending[i];
                }
            }
            e->pointer = e->pageBase + e->column;
            e->writing = 0;
            e->busyMs = kWriteCycleMs;
            bus->i2cStats.page_writes++;
        }
    }
    bus->target = -1;
    bus->expectAddress = 0;
}

SimBus *BusOf(int device) {
    SimDevice *dev = SimDeviceAt(device);
    return dev != nullptr ? SimBusOf(dev) : nullptr;
}

SimEeprom *EepromOf(SimBus *bus) {
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        if (bus->i2c[i].kind == 1) {
            return &bus->i2c[i].eeprom;
        }
    }
    return nullptr;
}

SimRegDevice *RegDeviceOf(SimBus *bus, unsigned address) {
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        if (bus->i2c[i].kind == 2 && bus->i2c[i].reg.address == address) {
            return &bus->i2c[i].reg;
        }
    }
    return nullptr;
}

SimI2cDevice *FreeSlot(SimBus *bus) {
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        if (bus->i2c[i].kind == 0) {
            return &bus->i2c[i];
        }
    }
    return nullptr;
}

// One-byte register read of the chips of version 0x20 and above: wValue high byte the
// register, wIndex high byte the device byte (write form), low byte the count.
int I2cRead(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
            unsigned *error) {
    SimBus *bus = SimBusOf(dev);
    bus->i2cStats.legacy++;
    unsigned char device = (unsigned char)(s->index >> 8);
    Start(bus);
    if (!WriteByte(bus, device & 0xFE) || !WriteByte(bus, (unsigned char)(s->value >> 8))) {
        Stop(bus);
        *error = ERROR_GEN_FAILURE;
        return 0;
    }
    Start(bus);
    if (!WriteByte(bus, device | 1)) {
        Stop(bus);
        *error = ERROR_GEN_FAILURE;
        return 0;
    }
    data[0] = ReadByte(bus);
    Stop(bus);
    *dataLen = 1;
    return 1;
}

// Legacy one-byte transfer: wIndex high byte the device byte (bit 0 set to read), low
// byte the register; wValue the byte to write. The result shows in the status bytes.
int I2cLegacy(SimDevice *dev, const SimSetup *s, unsigned char *, unsigned *dataLen,
              unsigned *error) {
    SimBus *bus = SimBusOf(dev);
    bus->i2cStats.legacy++;
    unsigned char device = (unsigned char)(s->index >> 8);
    Start(bus);
    int ok = WriteByte(bus, device & 0xFE) && WriteByte(bus, (unsigned char)s->index);
    if (ok && (device & 1)) {
        Start(bus);
        ok = WriteByte(bus, device);
        if (ok) {
            bus->legacyByte = ReadByte(bus);
        }
    } else if (ok) {
        ok = WriteByte(bus, (unsigned char)s->value);
    }
    Stop(bus);
    if (!ok) {
        *error = ERROR_GEN_FAILURE;
        return 0;
    }
    bus->legacyDone = 1;
    bus->legacyBusy = bus->busyPolls;
    *dataLen = 0;
    return 1;
}

// Status: the chip's status bytes, with the legacy transfer's busy bit and byte.
int Status(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen, unsigned *) {
    SimBus *bus = SimBusOf(dev);
    unsigned char status[8];
    memcpy(status, dev->status, sizeof(status));
    SimI2cAdvance(bus, 1);
    if (bus->legacyDone) {
        status[4] = bus->legacyByte;
        status[5] = (unsigned char)((status[5] & 0xFE) | (bus->legacyBusy != 0 ? 1 : 0));
        if (bus->legacyBusy > 0) {
            bus->legacyBusy--;
        }
    }
    unsigned n = s->length < 8 ? s->length : 8;
    memcpy(data, status, n);
    *dataLen = n;
    return 1;
}

} // namespace

int SimI2cInstallControls() {
    SimRegisterControl(0xC0, REQ_I2C_READ, I2cRead);
    SimRegisterControl(0x40, REQ_I2C_LEGACY, I2cLegacy);
    SimRegisterControl(0xC0, REQ_GET_STATUS, Status);
    return 1;
}

void SimI2cAdvance(SimBus *bus, unsigned ms) {
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        if (bus->i2c[i].kind == 1) {
            SimEeprom *e = &bus->i2c[i].eeprom;
            e->busyMs = e->busyMs > ms ? e->busyMs - ms : 0;
        }
    }
}

void SimI2cFreeDevices(SimBus *bus) {
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        delete[] bus->i2c[i].eeprom.memory;
        bus->i2c[i].eeprom.memory = nullptr;
    }
}

int SimI2cPacket(SimDevice *, SimBus *bus, const unsigned char *p, unsigned count, SimFifo *reply) {
    bus->i2cStats.packets++;
    unsigned i = 1;
    while (i < count) {
        unsigned char c = p[i++];
        if (c == 0x00) {
            return 1; // end of this packet's commands
        }
        if (c == 0x4A) {
            bus->i2cStats.pads++;
        } else if ((c & 0xF0) == 0x50 && (c & 0x0F) != 0) {
            bus->i2cStats.delay_ms += c & 0x0F;
            SimI2cAdvance(bus, c & 0x0F);
        } else if ((c & 0xF0) == 0x60) {
            bus->chipMode = c & 0x0F;
            bus->i2cStats.mode = c & 0x0F;
            bus->i2cStats.mode_sets++;
        } else if (c == 0x74) {
            Start(bus);
        } else if (c == 0x75) {
            Stop(bus);
        } else if ((c & 0xC0) == 0x80) {
            unsigned n = c & 0x3F;
            if (n == 0 || n > 29 || i + n > count) {
                bus->i2cStats.errors++;
                return 0;
            }
            for (unsigned k = 0; k < n; k++) {
                if (!WriteByte(bus, p[i + k])) {
                    Stop(bus);
                    return 0;
                }
            }
            i += n;
        } else if ((c & 0xC0) == 0xC0) {
            unsigned n = c & 0x3F;
            if (n > 32) {
                bus->i2cStats.errors++;
                return 0;
            }
            if (n == 0) {
                n = 1; // the final byte of a read, not acknowledged by the chip
            }
            for (unsigned k = 0; k < n; k++) {
                unsigned char b = ReadByte(bus);
                SimFifoPush(reply, &b, 1);
            }
        } else {
            bus->i2cStats.errors++;
            return 0;
        }
    }
    return 1;
}

extern "C" {

unsigned ksim_eeprom_capacity(unsigned type) {
    return type < 13 ? kParts[type].capacity : 0;
}

int ksim_i2c_add_eeprom(int device, unsigned type) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || type > 12 || EepromOf(bus) != nullptr) {
        return -1;
    }
    SimI2cDevice *d = FreeSlot(bus);
    if (d == nullptr) {
        return -1;
    }
    SimEeprom *e = &d->eeprom;
    memset(e, 0, sizeof(*e));
    e->type = type;
    e->capacity = kParts[type].capacity;
    e->page = kParts[type].page;
    e->addressBytes = kParts[type].addressBytes;
    unsigned span = e->addressBytes == 1 ? 256 : 65536;
    e->blocks = e->capacity > span ? e->capacity / span : 1;
    e->memory = new unsigned char[e->capacity];
    memset(e->memory, 0xFF, e->capacity);
    d->kind = 1;
    return 0;
}

int ksim_eeprom_peek(int device, unsigned offset, void *bytes, unsigned count) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    SimEeprom *e = bus != nullptr ? EepromOf(bus) : nullptr;
    if (e == nullptr || offset > e->capacity || count > e->capacity - offset ||
        (count > 0 && bytes == nullptr)) {
        return -1;
    }
    memcpy(bytes, e->memory + offset, count);
    return 0;
}

int ksim_eeprom_poke(int device, unsigned offset, const void *bytes, unsigned count) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    SimEeprom *e = bus != nullptr ? EepromOf(bus) : nullptr;
    if (e == nullptr || offset > e->capacity || count > e->capacity - offset ||
        (count > 0 && bytes == nullptr)) {
        return -1;
    }
    memcpy(e->memory + offset, bytes, count);
    return 0;
}

int ksim_i2c_add_register_device(int device, unsigned address) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || address > 0x7F || RegDeviceOf(bus, address) != nullptr) {
        return -1;
    }
    SimI2cDevice *d = FreeSlot(bus);
    if (d == nullptr) {
        return -1;
    }
    memset(&d->reg, 0, sizeof(d->reg));
    d->reg.address = address;
    d->kind = 2;
    return 0;
}

int ksim_i2c_get_register(int device, unsigned address, unsigned reg) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    SimRegDevice *r = bus != nullptr ? RegDeviceOf(bus, address) : nullptr;
    if (r == nullptr || reg > 0xFF) {
        return -1;
    }
    return r->regs[reg];
}

int ksim_i2c_set_register(int device, unsigned address, unsigned reg, unsigned char value) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    SimRegDevice *r = bus != nullptr ? RegDeviceOf(bus, address) : nullptr;
    if (r == nullptr || reg > 0xFF) {
        return -1;
    }
    r->regs[reg] = value;
    return 0;
}

int ksim_i2c_set_busy_polls(int device, int polls) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || polls < -1) {
        return -1;
    }
    bus->busyPolls = polls;
    return 0;
}

int ksim_i2c_stats(int device, KSIM_I2C_STATS *stats) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || stats == nullptr) {
        return -1;
    }
    *stats = bus->i2cStats;
    return 0;
}

} // extern "C"
