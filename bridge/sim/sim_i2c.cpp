// Simulated I2C bus: the chip's I2C stream packets and control requests, serial EEPROMs of
// the thirteen types and a register device.
#include "sim/sim_internal.h"

#include <string.h>

namespace {

#define SIM_EEPROM_WRITE_MS 5

struct EepromPart {
    unsigned capacity;
    unsigned page;
    unsigned addressBytes;
};

// The usual 24-series part for each type's addressing and page size.
const EepromPart mParts[13] = {{128, 8, 1},     {256, 8, 1},     {512, 16, 1},     {1024, 16, 1},
                               {2048, 16, 1},   {4096, 32, 2},   {8192, 32, 2},    {16384, 64, 2},
                               {32768, 64, 2},  {65536, 128, 2}, {131072, 128, 2}, {262144, 128, 2},
                               {524288, 128, 2}};

int Acknowledges(SimI2cDevice *d, unsigned address) {
    if (d->kind == SIM_I2C_EEPROM) {
        const SimEeprom *e = &d->eeprom;
        return (address & 0x78) == 0x50 && (address & 7) < e->blocks && e->busyMs == 0;
    }
    return d->kind == SIM_I2C_REGISTERS && d->reg.address == address;
}

// A device byte: the device that acknowledges it becomes the target.
int AddressDevice(SimI2cBus *bus, unsigned char value) {
    unsigned address = value >> 1;
    bus->target = -1;
    bus->expectAddress = 0;
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        SimI2cDevice *d = &bus->devices[i];
        if (!Acknowledges(d, address)) {
            continue;
        }
        bus->target = i;
        bus->reading = value & 1;
        if (d->kind == SIM_I2C_EEPROM) {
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
    bus->stats.nacks++;
    return 0;
}

int WriteByte(SimI2cBus *bus, unsigned char value) {
    if (bus->expectAddress) {
        return AddressDevice(bus, value);
    }
    if (bus->target < 0 || bus->reading) {
        return 0;
    }
    SimI2cDevice *d = &bus->devices[bus->target];
    if (d->kind == SIM_I2C_REGISTERS) {
        if (!d->reg.gotPointer) {
            d->reg.pointer = value;
            d->reg.gotPointer = 1;
        } else {
            d->reg.regs[d->reg.pointer] = value;
            d->reg.pointer = (d->reg.pointer + 1) & 0xFF;
        }
        return 1;
    }
    SimEeprom *e = &d->eeprom;
    if (e->gotAddress < e->addressBytes) {
        unsigned shift = 8 * (e->addressBytes - 1 - e->gotAddress);
        e->pointer = (e->pointer & ~(0xFFu << shift)) | ((unsigned)value << shift);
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
    e->pending[e->column] = value;
    e->pendingSet[e->column] = 1;
    e->column = (e->column + 1) % e->page;
    e->writing = 1;
    return 1;
}

unsigned char ReadByte(SimI2cBus *bus) {
    if (bus->expectAddress || bus->target < 0 || !bus->reading) {
        return 0xFF; // nobody drives the bus
    }
    SimI2cDevice *d = &bus->devices[bus->target];
    if (d->kind == SIM_I2C_REGISTERS) {
        unsigned char b = d->reg.regs[d->reg.pointer];
        d->reg.pointer = (d->reg.pointer + 1) & 0xFF;
        return b;
    }
    SimEeprom *e = &d->eeprom;
    unsigned char b = e->memory[e->pointer];
    e->pointer = (e->pointer + 1) % e->capacity;
    return b;
}

void Start(SimI2cBus *bus) {
    // A repeated start abandons a page write that has not seen its stop condition.
    if (bus->target >= 0 && bus->devices[bus->target].kind == SIM_I2C_EEPROM) {
        bus->devices[bus->target].eeprom.writing = 0;
    }
    bus->stats.starts++;
    bus->expectAddress = 1;
    bus->target = -1;
}

void Stop(SimI2cBus *bus) {
    bus->stats.stops++;
    if (bus->target >= 0 && bus->devices[bus->target].kind == SIM_I2C_EEPROM) {
        SimEeprom *e = &bus->devices[bus->target].eeprom;
        if (e->writing) {
            for (unsigned i = 0; i < e->page; i++) {
                if (e->pendingSet[i]) {
                    e->memory[e->pageBase + i] = e->pending[i];
                }
            }
            e->pointer = e->pageBase + e->column;
            e->writing = 0;
            e->busyMs = SIM_EEPROM_WRITE_MS;
            bus->stats.page_writes++;
        }
    }
    bus->target = -1;
    bus->expectAddress = 0;
}

void Advance(SimI2cBus *bus, unsigned ms) {
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        if (bus->devices[i].kind == SIM_I2C_EEPROM) {
            SimEeprom *e = &bus->devices[i].eeprom;
            e->busyMs = e->busyMs > ms ? e->busyMs - ms : 0;
        }
    }
}

SimI2cBus *BusOf(int device) {
    SimDevice *dev = SimDeviceAt(device);
    return dev != nullptr ? &dev->i2c : nullptr;
}

SimEeprom *EepromOf(SimI2cBus *bus) {
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        if (bus->devices[i].kind == SIM_I2C_EEPROM) {
            return &bus->devices[i].eeprom;
        }
    }
    return nullptr;
}

// The EEPROM's memory from offset for count bytes of the caller's; null when the device has
// no EEPROM or the range does not fit it.
unsigned char *EepromRange(int device, unsigned offset, const void *bytes, unsigned count) {
    SimI2cBus *bus = BusOf(device);
    SimEeprom *e = bus != nullptr ? EepromOf(bus) : nullptr;
    if (e == nullptr || offset > e->capacity || count > e->capacity - offset ||
        (count > 0 && bytes == nullptr)) {
        return nullptr;
    }
    return e->memory + offset;
}

SimRegDevice *RegDeviceOf(SimI2cBus *bus, unsigned address) {
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        if (bus->devices[i].kind == SIM_I2C_REGISTERS && bus->devices[i].reg.address == address) {
            return &bus->devices[i].reg;
        }
    }
    return nullptr;
}

SimI2cDevice *FreeSlot(SimI2cBus *bus) {
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        if (bus->devices[i].kind == SIM_I2C_NONE) {
            return &bus->devices[i];
        }
    }
    return nullptr;
}

} // namespace

void SimI2cInit(SimI2cBus *bus) {
    bus->target = -1;
    bus->busyPolls = 1;
}

// One-byte register read of the chips of version 0x20 and above: wValue high byte the
// register, wIndex high byte the device byte (write form), low byte the count.
int SimI2cRead(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
               unsigned *error) {
    SimI2cBus *bus = &dev->i2c;
    bus->stats.legacy++;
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
int SimI2cLegacy(SimDevice *dev, const SimSetup *s, unsigned char *, unsigned *dataLen,
                 unsigned *error) {
    SimI2cBus *bus = &dev->i2c;
    bus->stats.legacy++;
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
int SimI2cStatus(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
                 unsigned *) {
    SimI2cBus *bus = &dev->i2c;
    unsigned char status[8];
    memcpy(status, dev->status, sizeof(status));
    Advance(bus, 1);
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

void SimI2cFree(SimI2cBus *bus) {
    for (int i = 0; i < KSIM_I2C_DEVICES; i++) {
        delete[] bus->devices[i].eeprom.memory;
        bus->devices[i].eeprom.memory = nullptr;
    }
}

int SimI2cPacket(SimDevice *dev, const unsigned char *p, unsigned count, SimFifo *reply) {
    SimI2cBus *bus = &dev->i2c;
    bus->stats.packets++;
    unsigned i = 1;
    while (i < count) {
        unsigned char c = p[i++];
        if (c == 0x00) {
            return 1; // end of this packet's commands
        }
        if (c == 0x4A) {
            bus->stats.pads++;
        } else if ((c & 0xF0) == 0x50 && (c & 0x0F) != 0) {
            bus->stats.delay_ms += c & 0x0F;
            Advance(bus, c & 0x0F);
        } else if ((c & 0xF0) == 0x60) {
            dev->chipMode = c & 0x0F;
            bus->stats.mode = c & 0x0F;
            bus->stats.mode_sets++;
        } else if (c == 0x74) {
            Start(bus);
        } else if (c == 0x75) {
            Stop(bus);
        } else if ((c & 0xC0) == 0x80) {
            unsigned n = c & 0x3F;
            if (n == 0 || n > 29 || i + n > count) {
                bus->stats.errors++;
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
                bus->stats.errors++;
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
            bus->stats.errors++;
            return 0;
        }
    }
    return 1;
}

extern "C" {

unsigned ksim_eeprom_capacity(unsigned type) {
    return type < 13 ? mParts[type].capacity : 0;
}

int ksim_i2c_add_eeprom(int device, unsigned type) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimI2cBus *bus = BusOf(device);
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
    e->capacity = mParts[type].capacity;
    e->page = mParts[type].page;
    e->addressBytes = mParts[type].addressBytes;
    unsigned span = e->addressBytes == 1 ? 256 : 65536;
    e->blocks = e->capacity > span ? e->capacity / span : 1;
    e->memory = new unsigned char[e->capacity];
    memset(e->memory, 0xFF, e->capacity);
    d->kind = SIM_I2C_EEPROM;
    return 0;
}

int ksim_eeprom_peek(int device, unsigned offset, void *bytes, unsigned count) {
    std::lock_guard<std::mutex> guard(SimLock());
    unsigned char *memory = EepromRange(device, offset, bytes, count);
    if (memory == nullptr) {
        return -1;
    }
    memcpy(bytes, memory, count);
    return 0;
}

int ksim_eeprom_poke(int device, unsigned offset, const void *bytes, unsigned count) {
    std::lock_guard<std::mutex> guard(SimLock());
    unsigned char *memory = EepromRange(device, offset, bytes, count);
    if (memory == nullptr) {
        return -1;
    }
    memcpy(memory, bytes, count);
    return 0;
}

int ksim_i2c_add_register_device(int device, unsigned address) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimI2cBus *bus = BusOf(device);
    if (bus == nullptr || address > 0x7F || RegDeviceOf(bus, address) != nullptr) {
        return -1;
    }
    SimI2cDevice *d = FreeSlot(bus);
    if (d == nullptr) {
        return -1;
    }
    memset(&d->reg, 0, sizeof(d->reg));
    d->reg.address = address;
    d->kind = SIM_I2C_REGISTERS;
    return 0;
}

int ksim_i2c_get_register(int device, unsigned address, unsigned reg) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimI2cBus *bus = BusOf(device);
    SimRegDevice *r = bus != nullptr ? RegDeviceOf(bus, address) : nullptr;
    if (r == nullptr || reg > 0xFF) {
        return -1;
    }
    return r->regs[reg];
}

int ksim_i2c_set_register(int device, unsigned address, unsigned reg, unsigned char value) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimI2cBus *bus = BusOf(device);
    SimRegDevice *r = bus != nullptr ? RegDeviceOf(bus, address) : nullptr;
    if (r == nullptr || reg > 0xFF) {
        return -1;
    }
    r->regs[reg] = value;
    return 0;
}

int ksim_i2c_set_busy_polls(int device, int polls) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimI2cBus *bus = BusOf(device);
    if (bus == nullptr || polls < -1) {
        return -1;
    }
    bus->busyPolls = polls;
    return 0;
}

int ksim_i2c_stats(int device, KSIM_I2C_STATS *stats) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimI2cBus *bus = BusOf(device);
    if (bus == nullptr || stats == nullptr) {
        return -1;
    }
    *stats = bus->stats;
    return 0;
}

} // extern "C"
