// Simulated chip, bus side: the bulk pipes as the chip's command-stream interpreter, the
// pins, the EPP and memory-mode registers, the serial setup registers as a line setting,
// and the per-device bus state.
#include "sim_bus_internal.h"

#include <string.h>

namespace {

const unsigned kHeader = 8;

int IsStreamByte(unsigned char b) {
    return b == 0xAA || b == 0xA8 || b == 0xAB || b == 0xA0 || b == 0xA1;
}

int Fail(SimRequest *rq, unsigned error) {
    rq->error = error;
    return 0;
}

void SetLow6(SimDevice *dev, unsigned reg, unsigned char value) {
    dev->registers[reg] = (unsigned char)((dev->registers[reg] & 0xC0) | (value & 0x3F));
}

// A pin packet: output levels, directions and samples of D0-D5.
int PinPacket(SimDevice *dev, SimBus *bus, const unsigned char *p, unsigned count, SimFifo *reply) {
    for (unsigned i = 1; i < count; i++) {
        unsigned char c = p[i];
        if (c == 0x20) {
            break;
        }
        unsigned before = SimPinLevels(dev, bus);
        if (c & 0x80) {
            SetLow6(dev, 0x06, c);
        } else if (c & 0x40) {
            SetLow6(dev, 0x16, c);
        } else if (c == 0x00) {
            unsigned char sample =
                (unsigned char)((before & 0x3F) | (SimSpiMiso(dev, bus) ? 0x80 : 0));
            SimFifoPush(reply, &sample, 1);
            continue;
        } else {
            bus->spiStats.errors++;
            return 0;
        }
        unsigned after = SimPinLevels(dev, bus);
        SimSpiPinsChanged(dev, bus, before);
        if (!(before & 0x08) && (after & 0x08)) {
            SimSpiClockEdge(dev, bus);
        }
    }
    return 1;
}

int SetOutputPacket(SimDevice *dev, SimBus *bus, const unsigned char *p, unsigned count) {
    if (count < 8 || p[1] != 0x6A) {
        return 0;
    }
    unsigned before = SimPinLevels(dev, bus);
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
    SimSpiPinsChanged(dev, bus, before);
    return 1;
}

// Runs the packets of one bulk write; reply bytes go to the read pipe. 0 when the chip
// rejects the stream (the request then fails).
int Execute(SimDevice *dev, const unsigned char *bytes, unsigned count, SimFifo *reply) {
    SimBus *bus = SimBusOf(dev);
    unsigned version = dev->version & 0xFF;
    if (version < 0x20) {
        return 0; // the oldest chips have no command streams
    }
    int spiSeen = 0;
    for (unsigned at = 0; at < count; at += 32) {
        const unsigned char *p = bytes + at;
        unsigned n = count - at < 32 ? count - at : 32;
        if (bus->expectEmpty && p[0] != 0x00) {
            bus->spiStats.errors++;
            bus->expectEmpty = 0;
            return 0;
        }
        int ok = 1;
        switch (p[0]) {
        case 0xAA:
            ok = SimI2cPacket(dev, bus, p, n, reply);
            break;
        case 0xA8:
            if (!spiSeen) {
                bus->lastCount[0] = bus->lastCount[1] = bus->lastCount[2] = 0;
                spiSeen = 1;
            }
            ok = SimSpiPacket(dev, bus, p, n, reply);
            bus->expectEmpty = version == 0x20 && n == 32;
            break;
        case 0x00:
            bus->spiStats.empty_packets++;
            bus->expectEmpty = 0;
            break;
        case 0xAB:
            ok = PinPacket(dev, bus, p, n, reply);
            break;
        case 0xA0: {
            unsigned levels = SimPinLevels(dev, bus);
            unsigned char status[3] = {(unsigned char)levels, (unsigned char)(levels >> 8),
                                       (unsigned char)(levels >> 16)};
            SimFifoPush(reply, status, sizeof(status));
            break;
        }
        case 0xA1:
            ok = SetOutputPacket(dev, bus, p, n);
            break;
        default:
            ok = 0;
            break;
        }
        if (!ok) {
            return 0;
        }
    }
    if (bus->expectEmpty) {
        bus->expectEmpty = 0;
        bus->spiStats.errors++;
        return 0;
    }
    return 1;
}

int ParallelActive(SimDevice *dev) {
    return dev->paraMode >= 0 && dev->paraMode <= 2;
}

void ParallelWrite(SimDevice *dev, int channel, const unsigned char *bytes, unsigned count) {
    SimBus *bus = SimBusOf(dev);
    if (dev->paraMode == 2) {
        unsigned n = count < SIM_MEM_SIZE ? count : SIM_MEM_SIZE;
        memcpy(bus->mem[channel - 1], bytes, n);
        bus->memCount[channel - 1] = n;
        return;
    }
    for (unsigned i = 0; i < count; i++) {
        if (channel == 2) {
            bus->eppAddress = bytes[i];
        } else {
            bus->eppRegs[bus->eppAddress] = bytes[i];
            bus->eppAddress = (bus->eppAddress + 1) & 0xFF;
        }
    }
}

void ParallelRead(SimDevice *dev, int channel, unsigned char *bytes, unsigned count) {
    SimBus *bus = SimBusOf(dev);
    for (unsigned i = 0; i < count; i++) {
        if (dev->paraMode == 2) {
            bytes[i] = i < SIM_MEM_SIZE ? bus->mem[channel - 1][i] : 0xFF;
        } else if (channel == 2) {
            bytes[i] = (unsigned char)bus->eppAddress;
        } else {
            bytes[i] = bus->eppRegs[bus->eppAddress];
            bus->eppAddress = (bus->eppAddress + 1) & 0xFF;
        }
    }
}

unsigned Capacity(const SimRequest *rq) {
    unsigned capacity = rq->outSize > kHeader ? rq->outSize - kHeader : 0;
    return capacity < SIM_RECORD_MAX - kHeader ? capacity : SIM_RECORD_MAX - kHeader;
}

int WriteData(SimRequest *rq) {
    SimDevice *dev = rq->dev;
    unsigned char *data = rq->record + kHeader;
    unsigned command = SimGetU32(rq->record);
    unsigned length = SimGetU32(rq->record + 4);
    if (length > rq->inSize - kHeader) {
        return Fail(rq, ERROR_INVALID_PARAMETER);
    }
    int channel = SimChannelOf(command);
    unsigned n = length;
    if (channel == 0 && length > 0 && IsStreamByte(data[0])) {
        if (!Execute(dev, data, length, &dev->readPipe[0])) {
            return Fail(rq, ERROR_GEN_FAILURE); // the chip stalls its pipe
        }
    } else if (channel != 0 && ParallelActive(dev)) {
        ParallelWrite(dev, channel, data, length);
    } else {
        n = SimFifoPush(&dev->writePipe[channel], data, length);
    }
    SimPutU32(rq->record + 4, n);
    rq->outCount = kHeader;
    return rq->outSize >= kHeader ? 1 : Fail(rq, ERROR_INSUFFICIENT_BUFFER);
}

int ReadData(SimRequest *rq) {
    SimDevice *dev = rq->dev;
    unsigned char *data = rq->record + kHeader;
    unsigned command = SimGetU32(rq->record);
    unsigned length = SimGetU32(rq->record + 4);
    int channel = SimChannelOf(command);
    unsigned want = length < Capacity(rq) ? length : Capacity(rq);
    unsigned n = SimFifoPop(&dev->readPipe[channel], data, want);
    if (n == 0 && ParallelActive(dev)) {
        ParallelRead(dev, channel, data, want);
        n = want;
    }
    SimPutU32(rq->record + 4, n);
    rq->outCount = kHeader + n;
    return rq->outCount <= rq->outSize ? 1 : Fail(rq, ERROR_INSUFFICIENT_BUFFER);
}

int WriteRead(SimRequest *rq) {
    SimDevice *dev = rq->dev;
    unsigned char *data = rq->record + kHeader;
    unsigned length = SimGetU32(rq->record + 4);
    if (length < kHeader || length + kHeader > rq->inSize) {
        return Fail(rq, ERROR_INVALID_PARAMETER);
    }
    unsigned w = length - kHeader;
    unsigned chunk = SimGetU32(data + w);
    unsigned chunks = SimGetU32(data + w + 4);
    SimFifo *reply = &dev->readPipe[0];
    unsigned before = reply->count;
    if (w > 0 && IsStreamByte(data[0])) {
        if (!Execute(dev, data, w, reply)) {
            reply->count = before; // what the failed stream read is lost
            return Fail(rq, ERROR_GEN_FAILURE);
        }
    } else {
        SimFifoPush(&dev->writePipe[0], data, w);
    }
    unsigned capacity = Capacity(rq);
    unsigned want = (chunk != 0 && chunks > capacity / chunk) ? capacity : chunk * chunks;
    if (want > capacity) {
        want = capacity;
    }
    unsigned n = SimFifoPop(reply, data, want);
    SimPutU32(rq->record + 4, n);
    rq->outCount = kHeader + n;
    return rq->outCount <= rq->outSize ? 1 : Fail(rq, ERROR_INSUFFICIENT_BUFFER);
}

int InitParallel(SimDevice *dev, const SimSetup *s, unsigned char *, unsigned *dataLen,
                 unsigned *) {
    if ((s->value & 0xFF) == 2) {
        dev->paraMode = s->value >> 8;
    }
    *dataLen = 0;
    return 1;
}

void FreeBus(SimDevice *dev) {
    SimBusFree(dev);
}

int Install() {
    SimRegisterCommand(USBIO_CMD_WRITE_DATA, WriteData);
    SimRegisterCommand(USBIO_CMD_WRITE_DATA0, WriteData);
    SimRegisterCommand(USBIO_CMD_WRITE_DATA1, WriteData);
    SimRegisterCommand(USBIO_CMD_READ_DATA0, ReadData);
    SimRegisterCommand(USBIO_CMD_READ_DATA1, ReadData);
    SimRegisterCommand(USBIO_CMD_WRITE_READ, WriteRead);
    SimRegisterControl(0x40, REQ_INIT_PARALLEL, InitParallel);
    SimRegisterReset(FreeBus);
    return SimI2cInstallControls();
}

const int installed = Install();

SimBus *BusOf(int device) {
    SimDevice *dev = SimDeviceAt(device);
    return dev != nullptr ? SimBusOf(dev) : nullptr;
}

} // namespace

SimBus *SimBusOf(SimDevice *dev) {
    (void)installed;
    SimBus *bus = (SimBus *)dev->ext[SIM_BUS_SLOT];
    if (bus == nullptr) {
        bus = new SimBus();
        bus->target = -1;
        bus->busyPolls = 1;
        bus->inputs = 0xFFFFFF; // lines nobody drives are pulled up
        dev->ext[SIM_BUS_SLOT] = bus;
    }
    return bus;
}

void SimBusFree(SimDevice *dev) {
    SimBus *bus = (SimBus *)dev->ext[SIM_BUS_SLOT];
    if (bus != nullptr) {
        SimI2cFreeDevices(bus);
        SimSpiFreeDevices(bus);
        delete bus;
        dev->ext[SIM_BUS_SLOT] = nullptr;
    }
}

unsigned SimPinLevels(SimDevice *dev, SimBus *bus) {
    const unsigned char *r = dev->registers;
    unsigned data = r[0x06] | (unsigned)r[0x05] << 8 | (unsigned)(r[0x07] & 0x0F) << 16;
    unsigned dirs = r[0x16] | (unsigned)r[0x15] << 8 | 0xFu << 16;
    return ((data & dirs) | (bus->inputs & ~dirs)) & 0xFFFFFF;
}

extern "C" {

int ksim_pins_get(int device, unsigned *levels, unsigned *directions) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr) {
        return -1;
    }
    const unsigned char *r = dev->registers;
    if (levels != nullptr) {
        *levels = SimPinLevels(dev, SimBusOf(dev));
    }
    if (directions != nullptr) {
        *directions = r[0x16] | (unsigned)r[0x15] << 8 | 0xFu << 16;
    }
    return 0;
}

int ksim_pins_set_input(int device, unsigned levels) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr) {
        return -1;
    }
    bus->inputs = levels & 0xFFFFFF;
    return 0;
}

int ksim_epp_get(int device, unsigned *address, unsigned char registers[256]) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr) {
        return -1;
    }
    if (address != nullptr) {
        *address = bus->eppAddress;
    }
    if (registers != nullptr) {
        memcpy(registers, bus->eppRegs, sizeof(bus->eppRegs));
    }
    return 0;
}

int ksim_epp_set(int device, unsigned address, const unsigned char registers[256]) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || address > 0xFF) {
        return -1;
    }
    bus->eppAddress = address;
    if (registers != nullptr) {
        memcpy(bus->eppRegs, registers, sizeof(bus->eppRegs));
    }
    return 0;
}

int ksim_mem_peek(int device, int line, void *bytes, unsigned count) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || line < 0 || line > 1 || count > SIM_MEM_SIZE ||
        (count > 0 && bytes == nullptr)) {
        return -1;
    }
    memcpy(bytes, bus->mem[line], count);
    return (int)bus->memCount[line];
}

int ksim_serial_get(int device, unsigned *baud, int *mode, unsigned *timeout) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr) {
        return -1;
    }
    const unsigned char *r = dev->registers;
    static const unsigned kBase[4] = {11719, 93750, 750000, 6000000};
    unsigned prescaler = r[0x12] & 0x07;
    unsigned q = 256 - r[0x13];
    unsigned rate = 0;
    if (prescaler == 7) {
        rate = r[0x13] == 0xD9 ? 307200 : r[0x13] == 0xF3 ? 921600 : 0;
    } else if (prescaler < 4 && q != 0) {
        rate = (kBase[prescaler] + q / 2) / q;
    }
    int line = -1;
    if ((dev->version & 0xFF) >= 0x30) {
        static const unsigned char kLine[5] = {0xC3, 0xCB, 0xDB, 0xEB, 0xFB};
        for (int m = 0; m < 5; m++) {
            if (r[0x18] == kLine[m]) {
                line = m;
            }
        }
    } else if (!(r[0x18] & 0x80)) {
        line = r[0x25] == 0 ? 0 : -1;
    } else {
        static const unsigned char kParity[5] = {0, 6, 7, 5, 4};
        for (int m = 1; m < 5; m++) {
            if (r[0x25] == kParity[m]) {
                line = m;
            }
        }
    }
    if (baud != nullptr) {
        *baud = rate;
    }
    if (mode != nullptr) {
        *mode = line;
    }
    if (timeout != nullptr) {
        *timeout = r[0x2C];
    }
    return 0;
}

} // extern "C"
