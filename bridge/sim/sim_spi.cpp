// Simulated SPI: byte streams and the bit-level pin stream against an SPI flash and a
// loopback device on the four chip-select lines.
#include "sim_bus_internal.h"

#include <string.h>

namespace {

// Lines of the four chip selects (D0, D1, D2, D4), the clock (D3) and data out (D5).
const unsigned kSelectLine[4] = {0, 1, 2, 4};
const unsigned kClockLine = 3;
const unsigned kDataOutLine = 5;
const unsigned kFlashBusyReads = 2;
const unsigned kFlashPage = 256;
const unsigned kFlashSector = 4096;

int LineIsOutputLow(SimDevice *dev, SimBus *bus, unsigned line) {
    unsigned dirs = dev->registers[0x16];
    return (dirs >> line & 1) && !(SimPinLevels(dev, bus) >> line & 1);
}

int SelectedDevice(SimDevice *dev, SimBus *bus) {
    for (int s = 0; s < 4; s++) {
        if (bus->spi[s].kind != 0 && LineIsOutputLow(dev, bus, kSelectLine[s])) {
            return s;
        }
    }
    return -1;
}

// The byte the device shifts out next; it depends only on the bytes before.
unsigned char DeviceOut(SimSpiDevice *d) {
    if (d->kind != 1) {
        return 0xFF;
    }
    switch (d->command) {
    case 0x9F: {
        unsigned log2 = 0;
        while ((1u << log2) < d->size) {
            log2++;
        }
        const unsigned char id[3] = {0x4B, 0x40, (unsigned char)log2};
        return d->position >= 1 && d->position <= 3 ? id[d->position - 1] : 0xFF;
    }
    case 0x05:
        if (d->position >= 1) {
            return (unsigned char)((d->busyReads > 0 ? 1 : 0) | (d->wel ? 2 : 0));
        }
        return 0xFF;
    case 0x03:
        return d->position >= 4 ? d->memory[d->address] : 0xFF;
    default:
        return 0xFF;
    }
}

void DeviceIn(SimSpiDevice *d, unsigned char byte) {
    if (d->kind != 1) {
        d->position++;
        return;
    }
    if (d->position == 0) {
        d->command = byte;
        d->address = 0;
        if (d->busyReads > 0 && byte != 0x05) {
            d->command = 0; // a busy flash ignores everything but the status read
        } else if (byte == 0x06) {
            d->wel = 1;
        } else if (byte == 0x04) {
            d->wel = 0;
        } else if (byte == 0x02) {
            memset(d->pageSet, 0, sizeof(d->pageSet));
        }
    } else if (d->position <= 3 &&
               (d->command == 0x03 || d->command == 0x02 || d->command == 0x20)) {
        d->address = ((d->address << 8) | byte) & (d->size - 1);
        if (d->position == 3) {
            d->pageBase = d->address - d->address % kFlashPage;
            d->column = d->address % kFlashPage;
        }
    } else if (d->command == 0x03) {
        d->address = (d->address + 1) % d->size;
    } else if (d->command == 0x02) {
        d->page[d->column] = byte;
        d->pageSet[d->column] = 1;
        d->column = (d->column + 1) % kFlashPage;
    } else if (d->command == 0x05 && d->busyReads > 0) {
        d->busyReads--;
    }
    d->position++;
}

unsigned char Exchange(SimSpiDevice *d, unsigned char in) {
    if (d->kind == 2) {
        return in;
    }
    unsigned char out = DeviceOut(d);
    DeviceIn(d, in);
    return out;
}

void Select(SimBus *bus, SimSpiDevice *d) {
    bus->spiStats.selects++;
    d->selected = 1;
    d->position = 0;
    d->command = 0;
    d->bitIndex = 0;
}

// Program and erase run when the select line goes high.
void Deselect(SimSpiDevice *d) {
    d->selected = 0;
    if (d->kind != 1) {
        return;
    }
    if (d->command == 0x02 && d->wel && d->position > 4) {
        for (unsigned i = 0; i < kFlashPage; i++) {
            if (d->pageSet[i]) {
                d->memory[d->pageBase + i] &= d->page[i];
            }
        }
        d->wel = 0;
        d->busyReads = kFlashBusyReads;
    } else if (d->command == 0x20 && d->wel && d->position >= 4) {
        unsigned base = d->address - d->address % kFlashSector;
        memset(d->memory + base, 0xFF, kFlashSector);
        d->wel = 0;
        d->busyReads = kFlashBusyReads;
    }
    d->command = 0;
}

SimBus *BusOf(int device) {
    SimDevice *dev = SimDeviceAt(device);
    return dev != nullptr ? SimBusOf(dev) : nullptr;
}

void Record(SimBus *bus, int lane, unsigned char byte) {
    if (bus->lastCount[lane] < SIM_FIFO_SIZE) {
        bus->last[lane][bus->lastCount[lane]++] = byte;
    }
}

} // namespace

void SimSpiPinsChanged(SimDevice *dev, SimBus *bus, unsigned) {
    for (int s = 0; s < 4; s++) {
        SimSpiDevice *d = &bus->spi[s];
        if (d->kind == 0) {
            continue;
        }
        int low = LineIsOutputLow(dev, bus, kSelectLine[s]);
        if (low && !d->selected) {
            Select(bus, d);
            bus->lastCount[0] = bus->lastCount[1] = bus->lastCount[2] = 0;
        } else if (!low && d->selected) {
            Deselect(d);
        }
    }
}

// A rising edge of the clock: the selected device takes data out, and shows its next bit.
void SimSpiClockEdge(SimDevice *dev, SimBus *bus) {
    bus->spiStats.bits++;
    int s = SelectedDevice(dev, bus);
    if (s < 0) {
        return;
    }
    SimSpiDevice *d = &bus->spi[s];
    int mosi = SimPinLevels(dev, bus) >> kDataOutLine & 1;
    if (d->bitIndex == 0) {
        d->shiftOut = DeviceOut(d);
    }
    d->miso = d->kind == 2 ? mosi : (d->shiftOut >> (7 - d->bitIndex)) & 1;
    d->shiftIn = (unsigned char)(d->shiftIn << 1 | mosi);
    if (++d->bitIndex == 8) {
        d->bitIndex = 0;
        if (d->kind == 1) {
            DeviceIn(d, d->shiftIn);
        }
    }
}

int SimSpiMiso(SimDevice *dev, SimBus *bus) {
    int s = SelectedDevice(dev, bus);
    return s >= 0 ? bus->spi[s].miso : 1;
}

int SimSpiPacket(SimDevice *dev, SimBus *bus, const unsigned char *p, unsigned count,
                 SimFifo *reply) {
    bus->spiStats.packets++;
    int two = (bus->chipMode & 0x04) != 0;
    bus->spiStats.two_stream = two;
    int s = SelectedDevice(dev, bus);
    for (unsigned i = 1; i < count; i++) {
        unsigned char in = p[i];
        unsigned char out = s >= 0 ? Exchange(&bus->spi[s], in) : 0xFF;
        SimFifoPush(reply, &out, 1);
        bus->spiStats.bytes++;
        unsigned slot = bus->lastCount[0];
        Record(bus, 0, in);
        if (two) {
            // Each data byte carries a half of both streams: the high half for the first,
            // the low half for the second, the low halves of their bytes first.
            if (slot % 2 == 0) {
                Record(bus, 1, (unsigned char)(in >> 4));
                Record(bus, 2, (unsigned char)(in & 0x0F));
            } else if (bus->lastCount[1] > 0) {
                bus->last[1][bus->lastCount[1] - 1] |= (unsigned char)(in & 0xF0);
                bus->last[2][bus->lastCount[2] - 1] |= (unsigned char)(in << 4);
            }
        }
    }
    return 1;
}

void SimSpiFreeDevices(SimBus *bus) {
    for (int s = 0; s < 4; s++) {
        delete[] bus->spi[s].memory;
        bus->spi[s].memory = nullptr;
    }
}

extern "C" {

int ksim_spi_add_flash(int device, unsigned select, unsigned size) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || select > 3 || bus->spi[select].kind != 0 || size < kFlashSector ||
        size > (16u << 20) || (size & (size - 1)) != 0) {
        return -1;
    }
    SimSpiDevice *d = &bus->spi[select];
    memset(d, 0, sizeof(*d));
    d->kind = 1;
    d->size = size;
    d->memory = new unsigned char[size];
    memset(d->memory, 0xFF, size);
    return 0;
}

int ksim_spi_add_loopback(int device, unsigned select) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || select > 3 || bus->spi[select].kind != 0) {
        return -1;
    }
    memset(&bus->spi[select], 0, sizeof(bus->spi[select]));
    bus->spi[select].kind = 2;
    return 0;
}

int ksim_spi_flash_peek(int device, unsigned select, unsigned offset, void *bytes, unsigned count) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || select > 3 || bus->spi[select].kind != 1) {
        return -1;
    }
    SimSpiDevice *d = &bus->spi[select];
    if (offset > d->size || count > d->size - offset || (count > 0 && bytes == nullptr)) {
        return -1;
    }
    memcpy(bytes, d->memory + offset, count);
    return 0;
}

int ksim_spi_last(int device, int lane, void *bytes, unsigned size) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || lane < 0 || lane > 2 || (size > 0 && bytes == nullptr)) {
        return -1;
    }
    unsigned n = bus->lastCount[lane] < size ? bus->lastCount[lane] : size;
    memcpy(bytes, bus->last[lane], n);
    return (int)n;
}

int ksim_spi_stats(int device, KSIM_SPI_STATS *stats) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimBus *bus = BusOf(device);
    if (bus == nullptr || stats == nullptr) {
        return -1;
    }
    *stats = bus->spiStats;
    return 0;
}

} // extern "C"
