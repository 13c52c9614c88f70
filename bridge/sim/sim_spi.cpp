// Simulated SPI: byte streams and the bit-level pin stream against an SPI flash and a
// loopback device on the four chip-select lines.
#include "sim/sim_internal.h"

#include <string.h>

namespace {

// Lines of the four chip selects (D0, D1, D2, D4), the clock (D3) and data out (D5).
const unsigned mSelectLine[SIM_SPI_SELECTS] = {0, 1, 2, 4};
// D5 carries data from the host into the selected device.
#define SIM_DATA_OUT_LINE 5
// The number of status reads for which a flash reports busy after a program or erase.
#define SIM_FLASH_BUSY_READS 2
#define SIM_FLASH_PAGE 256
#define SIM_FLASH_SECTOR 4096

// A line selects only when register 0x16 makes it an output and it reads low; an input held low by
// ksim_pins_set_input never selects.
int LineIsOutputLow(const SimDevice *dev, unsigned line) {
    unsigned dirs = dev->registers[0x16];
    return (dirs >> line & 1) && !(SimPinLevels(dev) >> line & 1);
}

int SelectedDevice(const SimDevice *dev) {
    // When several select lines are low, the lowest select index wins. The result is -1 when none
    // is low.
    for (int s = 0; s < SIM_SPI_SELECTS; s++) {
        if (dev->spi.devices[s].kind != SIM_SPI_NONE && LineIsOutputLow(dev, mSelectLine[s])) {
            return s;
        }
    }
    return -1;
}

// The byte the device shifts out next; it depends only on the bytes before.
unsigned char DeviceOut(SimSpiDevice *d) {
    // Loopback devices also get 0xFF here, because their echo is produced by Exchange and
    // SimSpiClockEdge instead.
    if (d->kind != SIM_SPI_FLASH) {
        return 0xFF;
    }
    switch (d->command) {
    case 0x9F: {
        // The third ID byte is the base-2 log of the size: 65536 bytes give 16.
        unsigned log2 = 0;
        while ((1u << log2) < d->size) {
            log2++;
        }
        const unsigned char id[3] = {0x4B, 0x40, (unsigned char)log2};
        return d->position >= 1 && d->position <= 3 ? id[d->position - 1] : 0xFF;
    }
    case 0x05:
        if (d->position >= 1) {
            // Status bit 0 is busy and bit 1 is write enable.
            return (unsigned char)((d->busyReads > 0 ? 1 : 0) | (d->wel ? 2 : 0));
        }
        return 0xFF;
    case 0x03:
        // Data starts at position 4, after the command and three address bytes, and reads memory
        // at the current address.
        return d->position >= 4 ? d->memory[d->address] : 0xFF;
    default:
        return 0xFF;
    }
}

void DeviceIn(SimSpiDevice *d, unsigned char value) {
    if (d->kind != SIM_SPI_FLASH) {
        d->position++;
        return;
    }
    // Position 0 is the command byte. Forcing command to 0 while busy also stops Deselect from
    // programming or erasing.
    if (d->position == 0) {
        d->command = value;
        d->address = 0;
        if (d->busyReads > 0 && value != 0x05) {
            d->command = 0; // a busy flash ignores everything but the status read
        } else if (value == 0x06) {
            d->wel = 1;
        } else if (value == 0x04) {
            d->wel = 0;
        } else if (value == 0x02) {
            // Clearing pageSet means only bytes sent in this program command are written at
            // deselect.
            memset(d->pageSet, 0, sizeof(d->pageSet));
        }
    } else if (d->position <= 3 &&
               (d->command == 0x03 || d->command == 0x02 || d->command == 0x20)) {
        // The mask needs a power-of-two size, which ksim_spi_add_flash enforces. Example: size
        // 0x10000 and bytes 0x12 0x34 0x56 give 0x3456, so pageBase is 0x3400 and column is 0x56.
        d->address = ((d->address << 8) | value) & (d->size - 1);
        if (d->position == 3) {
            d->pageBase = d->address - d->address % SIM_FLASH_PAGE;
            d->column = d->address % SIM_FLASH_PAGE;
        }
    } else if (d->command == 0x03) {
        // The address moves after each read byte and wraps at the end of the flash.
        d->address = (d->address + 1) % d->size;
    } else if (d->command == 0x02) {
        d->page[d->column] = value;
        d->pageSet[d->column] = 1;
        // The column wraps inside the page, so bytes beyond 256 overwrite the page from its start.
        d->column = (d->column + 1) % SIM_FLASH_PAGE;
    } else if (d->command == 0x05 && d->busyReads > 0) {
        // Each status byte after the command uses up one busy read. DeviceOut runs first, so the
        // byte that takes the count to zero still reports busy.
        d->busyReads--;
    }
    d->position++;
}

unsigned char Exchange(SimSpiDevice *d, unsigned char in) {
    // A loopback echoes the byte and never touches position. A flash gives its output before
    // taking the input, as a full-duplex exchange does.
    if (d->kind == SIM_SPI_LOOPBACK) {
        return in;
    }
    unsigned char out = DeviceOut(d);
    DeviceIn(d, in);
    return out;
}

// Each selection restarts the command from position 0 and the bit counter from 0.
void Select(SimSpiBus *bus, SimSpiDevice *d) {
    bus->stats.selects++;
    d->selected = 1;
    d->position = 0;
    d->command = 0;
    d->bitIndex = 0;
}

// Program and erase run when the select line goes high.
void Deselect(SimSpiDevice *d) {
    d->selected = 0;
    if (d->kind != SIM_SPI_FLASH) {
        return;
    }
    // Programming needs write enable and at least one data byte after the command and three
    // address bytes. It ANDs the page into memory, so bits only go from 1 to 0 until an erase.
    if (d->command == 0x02 && d->wel && d->position > 4) {
        for (unsigned i = 0; i < SIM_FLASH_PAGE; i++) {
            if (d->pageSet[i]) {
                d->memory[d->pageBase + i] &= d->page[i];
            }
        }
        d->wel = 0;
        d->busyReads = SIM_FLASH_BUSY_READS;
    } else if (d->command == 0x20 && d->wel && d->position >= 4) {
        // The erase clears the whole 4096-byte sector that holds the address: address 0x1234
        // erases from 0x1000.
        unsigned base = d->address - d->address % SIM_FLASH_SECTOR;
        memset(d->memory + base, 0xFF, SIM_FLASH_SECTOR);
        d->wel = 0;
        d->busyReads = SIM_FLASH_BUSY_READS;
    }
    d->command = 0;
}

SimSpiBus *BusOf(int device) {
    SimDevice *dev = SimDeviceAt(device);
    return dev != nullptr ? &dev->spi : nullptr;
}

void Record(SimSpiBus *bus, int lane, unsigned char value) {
    // Once a lane holds SIM_FIFO_SIZE bytes, further bytes are dropped without notice.
    if (bus->lastCount[lane] < SIM_FIFO_SIZE) {
        bus->last[lane][bus->lastCount[lane]++] = value;
    }
}

} // namespace

void SimSpiPinsChanged(SimDevice *dev) {
    SimSpiBus *bus = &dev->spi;
    for (int s = 0; s < SIM_SPI_SELECTS; s++) {
        SimSpiDevice *d = &bus->devices[s];
        if (d->kind == SIM_SPI_NONE) {
            continue;
        }
        int low = LineIsOutputLow(dev, mSelectLine[s]);
        if (low && !d->selected) {
            Select(bus, d);
            // Each new selection clears all three recorded lanes.
            memset(bus->lastCount, 0, sizeof(bus->lastCount));
        } else if (!low && d->selected) {
            Deselect(d);
        }
    }
}

// A rising edge of the clock: the selected device takes data out, and shows its next bit.
void SimSpiClockEdge(SimDevice *dev) {
    // Bits are counted even when no device is selected.
    dev->spi.stats.bits++;
    int s = SelectedDevice(dev);
    if (s < 0) {
        return;
    }
    SimSpiDevice *d = &dev->spi.devices[s];
    int mosi = SimPinLevels(dev) >> SIM_DATA_OUT_LINE & 1;
    if (d->bitIndex == 0) {
        // The output byte is latched at the first bit of each byte and shifted out MSB first: 0xA5
        // puts 1 on MISO at bit 0.
        d->shiftOut = DeviceOut(d);
    }
    // A loopback mirrors the data line at once, while a flash shows its latched byte.
    d->miso = d->kind == SIM_SPI_LOOPBACK ? mosi : (d->shiftOut >> (7 - d->bitIndex)) & 1;
    d->shiftIn = (unsigned char)(d->shiftIn << 1 | mosi);
    if (++d->bitIndex == 8) {
        d->bitIndex = 0;
        // Only a flash takes the byte after 8 bits. Bytes clocked through pins are never recorded
        // in the lanes.
        if (d->kind == SIM_SPI_FLASH) {
            DeviceIn(d, d->shiftIn);
        }
    }
}

int SimSpiMiso(SimDevice *dev) {
    int s = SelectedDevice(dev);
    // MISO reads 1 when no device is selected.
    return s >= 0 ? dev->spi.devices[s].miso : 1;
}

int SimSpiPacket(SimDevice *dev, const unsigned char *p, unsigned count, SimFifo *reply) {
    SimSpiBus *bus = &dev->spi;
    bus->stats.packets++;
    int two = (dev->chipMode & 0x04) != 0;
    bus->stats.two_stream = two;
    // The device is found once per packet because nothing in a byte packet changes the pins.
    int s = SelectedDevice(dev);
    for (unsigned i = 1; i < count; i++) {
        unsigned char in = p[i];
        // With no device selected, each byte still gets a 0xFF reply so the reply stays as long as
        // the packet.
        unsigned char out = s >= 0 ? Exchange(&bus->devices[s], in) : 0xFF;
        SimFifoPush(reply, &out, 1);
        bus->stats.bytes++;
        // slot is lane 0's count before this byte is added, so even slots open new bytes in lanes
        // 1 and 2. Example: 0x12 then 0x34 give lane 1 the byte 0x31 and lane 2 the byte 0x42.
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

void SimSpiFree(SimSpiBus *bus) {
    for (int s = 0; s < SIM_SPI_SELECTS; s++) {
        // Each pointer is reset to nullptr, so a second call deletes nothing.
        delete[] bus->devices[s].memory;
        bus->devices[s].memory = nullptr;
    }
}

extern "C" {

int ksim_spi_add_flash(int device, unsigned select, unsigned size) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimSpiBus *bus = BusOf(device);
    // A flash needs a free select from 0 to 3 and a power-of-two size from 4096 bytes to 16 MiB,
    // so that DeviceIn's address mask works.
    if (bus == nullptr || select > 3 || bus->devices[select].kind != SIM_SPI_NONE ||
        size < SIM_FLASH_SECTOR || size > (16u << 20) || (size & (size - 1)) != 0) {
        return -1;
    }
    SimSpiDevice *d = &bus->devices[select];
    // Zeroing the whole device starts the flash with write enable, busy count and position clear;
    // its memory starts erased to 0xFF.
    memset(d, 0, sizeof(*d));
    d->kind = SIM_SPI_FLASH;
    d->size = size;
    d->memory = new unsigned char[size];
    memset(d->memory, 0xFF, size);
    return 0;
}

int ksim_spi_add_loopback(int device, unsigned select) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimSpiBus *bus = BusOf(device);
    if (bus == nullptr || select > 3 || bus->devices[select].kind != SIM_SPI_NONE) {
        return -1;
    }
    memset(&bus->devices[select], 0, sizeof(bus->devices[select]));
    bus->devices[select].kind = SIM_SPI_LOOPBACK;
    return 0;
}

int ksim_spi_flash_peek(int device, unsigned select, unsigned offset, void *bytes, unsigned count) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimSpiBus *bus = BusOf(device);
    if (bus == nullptr || select > 3 || bus->devices[select].kind != SIM_SPI_FLASH) {
        return -1;
    }
    SimSpiDevice *d = &bus->devices[select];
    // The test is written without offset + count, so it cannot overflow: size 4096, offset 4000
    // and count 100 fail because 100 > 96.
    if (offset > d->size || count > d->size - offset || (count > 0 && bytes == nullptr)) {
        return -1;
    }
    memcpy(bytes, d->memory + offset, count);
    return 0;
}

int ksim_spi_last(int device, int lane, void *bytes, unsigned size) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimSpiBus *bus = BusOf(device);
    if (bus == nullptr || lane < 0 || lane > 2 || (size > 0 && bytes == nullptr)) {
        return -1;
    }
    // Lane 0 holds the raw bytes and lanes 1 and 2 the split streams. The result is the count
    // copied, which is at most size.
    unsigned n = bus->lastCount[lane] < size ? bus->lastCount[lane] : size;
    memcpy(bytes, bus->last[lane], n);
    return (int)n;
}

int ksim_spi_stats(int device, KSIM_SPI_STATS *stats) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimSpiBus *bus = BusOf(device);
    if (bus == nullptr || stats == nullptr) {
        return -1;
    }
    *stats = bus->stats;
    return 0;
}

} // extern "C"
