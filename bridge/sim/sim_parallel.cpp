// Simulated pins and parallel port: the output groups kept in the chip registers, pin
// packets (levels, directions and samples of D0-D5, which also clock the bit-level SPI),
// the output packet, and the EPP and memory modes on the two extra channels.
#include "sim/sim_internal.h"

#include <string.h>

namespace {

// Replaces only bits 0-5 of the register and keeps bits 6 and 7, so the flag bits of a pin-packet
// byte never reach it. Example: register 0xC5 and value 0x9A give (0xC5 & 0xC0) | (0x9A & 0x3F) =
// 0xDA.
void SetLow6(SimDevice *dev, unsigned reg, unsigned char value) {
    dev->registers[reg] = (unsigned char)((dev->registers[reg] & 0xC0) | (value & 0x3F));
}

} // namespace

void SimParallelInit(SimParallelPort *port) {
    port->inputs = 0xFFFFFF; // lines nobody drives are pulled up
}

// A set bit marks an output. Bits 0-7 come from register 0x16 and bits 8-15 from 0x15. Bits 16-19
// are always outputs, and bits 20-23 are always zero, so those lines always read from the inputs.
unsigned SimPinDirections(const SimDevice *dev) {
    const unsigned char *r = dev->registers;
    return r[0x16] | (unsigned)r[0x15] << 8 | 0xFu << 16;
}

unsigned SimPinLevels(const SimDevice *dev) {
    const unsigned char *r = dev->registers;
    // Bits 16-19 of the data come from the low nibble of register 0x07. Output lines show the
    // register data and input lines show parallel.inputs. Example: 0x16 = 0x0F, 0x06 = 0x05 and
    // inputs low byte 0xF0 give a low byte of 0x05 | 0xF0 = 0xF5.
    unsigned data = r[0x06] | (unsigned)r[0x05] << 8 | (unsigned)(r[0x07] & 0x0F) << 16;
    unsigned dirs = SimPinDirections(dev);
    return ((data & dirs) | (dev->parallel.inputs & ~dirs)) & 0xFFFFFF;
}

// A pin packet: output levels, directions and samples of D0-D5.
int SimPinPacket(SimDevice *dev, const unsigned char *p, unsigned count, SimFifo *reply) {
    // Starts at 1 because p[0] is the packet's tag byte, which the caller has already used to
    // choose this handler.
    for (unsigned i = 1; i < count; i++) {
        unsigned char c = p[i];
        if (c == 0x20) {
            break;
        }
        // The levels before the change feed both the sample and the rising-edge test on D3.
        unsigned before = SimPinLevels(dev);
        if (c & 0x80) {
            SetLow6(dev, 0x06, c);
        } else if (c & 0x40) {
            SetLow6(dev, 0x16, c);
        } else if (c == 0x00) {
            unsigned char sample = (unsigned char)((before & 0x3F) | (SimSpiMiso(dev) ? 0x80 : 0));
            SimFifoPush(reply, &sample, 1);
            continue;
        } else {
            // Any other byte rejects the whole packet, but the bytes already applied stay applied.
            dev->spi.stats.errors++;
            return 0;
        }
        unsigned after = SimPinLevels(dev);
        // The select lines are handled before the clock edge, so a byte that drops a chip select
        // and raises D3 selects the device first. A falling clock edge does nothing.
        SimSpiPinsChanged(dev);
        if (!(before & 0x08) && (after & 0x08)) {
            SimSpiClockEdge(dev);
        }
    }
    return 1;
}

int SimSetOutputPacket(SimDevice *dev, const unsigned char *p, unsigned count) {
    // A packet needs at least 8 bytes with 0x6A in p[1]. Each enable bit picks one register and
    // its source byte, and registers whose bit is clear keep their value. Only select changes
    // follow; no clock edge is taken here.
    if (count < 8 || p[1] != 0x6A) {
        return 0;
    }
    unsigned char enable = p[2];
    if (enable & 0x01) {
        dev->registers[0x06] = p[5];
    }
    if (enable & 0x02) {
        dev->registers[0x16] = p[6];
    }
    if (enable & 0x04) {
        dev->registers[0x05] = p[3];
    }
    if (enable & 0x08) {
        dev->registers[0x15] = p[4];
    }
    if (enable & 0x10) {
        dev->registers[0x07] = p[7] & 0x0F;
    }
    SimSpiPinsChanged(dev);
    return 1;
}

int SimParallelActive(const SimDevice *dev) {
    // Modes 0, 1 and 2 count as parallel; a negative mode or one above 2 leaves the extra channels
    // as plain pipes.
    return dev->paraMode >= 0 && dev->paraMode <= 2;
}

void SimParallelWrite(SimDevice *dev, int channel, const unsigned char *bytes, unsigned count) {
    SimParallelPort *port = &dev->parallel;
    // In memory mode each channel (1 or 2) owns one buffer. A write replaces its start with at
    // most SIM_MEM_SIZE bytes and records how many.
    if (dev->paraMode == 2) {
        unsigned n = count < SIM_MEM_SIZE ? count : SIM_MEM_SIZE;
        memcpy(port->mem[channel - 1], bytes, n);
        port->memCount[channel - 1] = n;
        return;
    }
    // In EPP mode, channel-2 bytes set the address, and only the last byte counts. Channel-1 bytes
    // store at the address and then increment it, wrapping at 256: address 0xFF and two bytes
    // write registers 0xFF and 0x00 and leave the address at 0x01.
    for (unsigned i = 0; i < count; i++) {
        if (channel == 2) {
            port->eppAddress = bytes[i];
        } else {
            port->eppRegs[port->eppAddress] = bytes[i];
            port->eppAddress = (port->eppAddress + 1) & 0xFF;
        }
    }
}

void SimParallelRead(SimDevice *dev, int channel, unsigned char *bytes, unsigned count) {
    SimParallelPort *port = &dev->parallel;
    for (unsigned i = 0; i < count; i++) {
        if (dev->paraMode == 2) {
            // Memory mode reads from the buffer's start whatever memCount says, and gives 0xFF
            // past SIM_MEM_SIZE.
            bytes[i] = i < SIM_MEM_SIZE ? port->mem[channel - 1][i] : 0xFF;
        } else if (channel == 2) {
            // Channel 2 repeats the current address without moving it, while channel 1 reads
            // registers with the same increment as a write.
            bytes[i] = (unsigned char)port->eppAddress;
        } else {
            bytes[i] = port->eppRegs[port->eppAddress];
            port->eppAddress = (port->eppAddress + 1) & 0xFF;
        }
    }
}

int SimInitParallel(SimDevice *dev, const SimSetup *s, unsigned char *, unsigned *dataLen,
                    unsigned *) {
    // Only a setup value whose low byte is 2 sets the mode, taken from bit 8 up: 0x0102 gives mode
    // 1. Any other value still succeeds, returns no data and leaves the mode alone.
    if ((s->value & 0xFF) == 2) {
        dev->paraMode = s->value >> 8;
    }
    *dataLen = 0;
    return 1;
}

extern "C" {

int ksim_pins_get(int device, unsigned *levels, unsigned *directions) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr) {
        return -1;
    }
    if (levels != nullptr) {
        *levels = SimPinLevels(dev);
    }
    if (directions != nullptr) {
        *directions = SimPinDirections(dev);
    }
    return 0;
}

int ksim_pins_set_input(int device, unsigned levels) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr) {
        return -1;
    }
    // Only the low 24 bits are kept, and they show only on lines whose direction bit is clear.
    dev->parallel.inputs = levels & 0xFFFFFF;
    return 0;
}

int ksim_epp_get(int device, unsigned *address, unsigned char registers[256]) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr) {
        return -1;
    }
    if (address != nullptr) {
        *address = dev->parallel.eppAddress;
    }
    if (registers != nullptr) {
        memcpy(registers, dev->parallel.eppRegs, sizeof(dev->parallel.eppRegs));
    }
    return 0;
}

int ksim_epp_set(int device, unsigned address, const unsigned char registers[256]) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    // An out-of-range address rejects the call before either the address or the registers change.
    if (dev == nullptr || address > 0xFF) {
        return -1;
    }
    dev->parallel.eppAddress = address;
    if (registers != nullptr) {
        memcpy(dev->parallel.eppRegs, registers, sizeof(dev->parallel.eppRegs));
    }
    return 0;
}

int ksim_mem_peek(int device, int line, void *bytes, unsigned count) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr || line < 0 || line > 1 || count > SIM_MEM_SIZE ||
        (count > 0 && bytes == nullptr)) {
        return -1;
    }
    memcpy(bytes, dev->parallel.mem[line], count);
    return (int)dev->parallel.memCount[line];
}

} // extern "C"
