// Simulated chip, bulk side: the three pipes, the interpreter of the command streams the
// library writes to the plain pipe (each 32-byte packet to its bus), the parallel port on
// the two extra channels, and the serial setup registers read back as a line setting.
#include "sim/sim_internal.h"

#include <string.h>

namespace {

int IsStreamByte(unsigned char b) {
    return b == 0xAA || b == 0xA8 || b == 0xAB || b == 0xA0 || b == 0xA1;
}

// Runs the packets of one bulk write; reply bytes go to the read pipe. 0 when the chip
// rejects the stream (the request then fails).
int Execute(SimDevice *dev, const unsigned char *bytes, unsigned count, SimFifo *reply) {
    SimSpiBus *spi = &dev->spi;
    unsigned version = dev->version & 0xFF;
    if (version < 0x20) {
        return 0; // the oldest chips have no command streams
    }
    int spiSeen = 0;
    for (unsigned at = 0; at < count; at += 32) {
        const unsigned char *p = bytes + at;
        unsigned n = count - at < 32 ? count - at : 32;
        if (spi->expectEmpty && p[0] != 0x00) {
            spi->stats.errors++;
            spi->expectEmpty = 0;
            return 0;
        }
        int ok = 1;
        switch (p[0]) {
        case 0xAA:
            ok = SimI2cPacket(dev, p, n, reply);
            break;
        case 0xA8:
            if (!spiSeen) {
                memset(spi->lastCount, 0, sizeof(spi->lastCount));
                spiSeen = 1;
            }
            ok = SimSpiPacket(dev, p, n, reply);
            spi->expectEmpty = version == 0x20 && n == 32;
            break;
        case 0x00:
            spi->stats.empty_packets++;
            spi->expectEmpty = 0;
            break;
        case 0xAB:
            ok = SimPinPacket(dev, p, n, reply);
            break;
        case 0xA0: {
            unsigned levels = SimPinLevels(dev);
            unsigned char status[3] = {(unsigned char)levels, (unsigned char)(levels >> 8),
                                       (unsigned char)(levels >> 16)};
            SimFifoPush(reply, status, sizeof(status));
            break;
        }
        case 0xA1:
            ok = SimSetOutputPacket(dev, p, n);
            break;
        default:
            ok = 0;
            break;
        }
        if (!ok) {
            return 0;
        }
    }
    if (spi->expectEmpty) {
        spi->expectEmpty = 0;
        spi->stats.errors++;
        return 0;
    }
    return 1;
}

// The chunks of a write-read answer the caller has room for.
unsigned ChunksWanted(const SimRequest *rq, unsigned chunk, unsigned chunks) {
    unsigned capacity = SimCapacity(rq);
    unsigned want = (chunk != 0 && chunks > capacity / chunk) ? capacity : chunk * chunks;
    return want < capacity ? want : capacity;
}

} // namespace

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

// A bulk write: a command stream on the plain pipe, a parallel transfer on the extra
// channels once a parallel mode is set, else bytes queued for whoever takes them.
int SimWriteData(SimRequest *rq) {
    SimDevice *dev = rq->dev;
    unsigned char *data = rq->record + SIM_HEADER;
    unsigned command = SimGetU32(rq->record);
    unsigned length = SimGetU32(rq->record + 4);
    if (length > rq->inSize - SIM_HEADER) {
        return SimFail(rq, ERROR_INVALID_PARAMETER);
    }
    int channel = SimChannelOf(command);
    unsigned n = length;
    if (channel == 0 && length > 0 && IsStreamByte(data[0])) {
        if (!Execute(dev, data, length, &dev->readPipe[0])) {
            return SimFail(rq, ERROR_GEN_FAILURE); // the chip stalls its pipe
        }
    } else if (channel != 0 && SimParallelActive(dev)) {
        SimParallelWrite(dev, channel, data, length);
    } else {
        n = SimFifoPush(&dev->writePipe[channel], data, length);
    }
    SimPutU32(rq->record + 4, n);
    rq->outCount = SIM_HEADER;
    return rq->outSize >= SIM_HEADER ? 1 : SimFail(rq, ERROR_INSUFFICIENT_BUFFER);
}

// A bulk read: queued bytes first; on the extra channels in a parallel mode, the port.
int SimReadData(SimRequest *rq) {
    SimDevice *dev = rq->dev;
    unsigned char *data = rq->record + SIM_HEADER;
    unsigned command = SimGetU32(rq->record);
    unsigned length = SimGetU32(rq->record + 4);
    int channel = SimChannelOf(command);
    unsigned want = length < SimCapacity(rq) ? length : SimCapacity(rq);
    unsigned n = SimFifoPop(&dev->readPipe[channel], data, want);
    if (n == 0 && channel != 0 && SimParallelActive(dev)) {
        SimParallelRead(dev, channel, data, want);
        n = want;
    }
    SimPutU32(rq->record + 4, n);
    rq->outCount = SIM_HEADER + n;
    return rq->outCount <= rq->outSize ? 1 : SimFail(rq, ERROR_INSUFFICIENT_BUFFER);
}

int SimWriteRead(SimRequest *rq) {
    SimDevice *dev = rq->dev;
    unsigned char *data = rq->record + SIM_HEADER;
    unsigned length = SimGetU32(rq->record + 4);
    if (length < SIM_HEADER || length + SIM_HEADER > rq->inSize) {
        return SimFail(rq, ERROR_INVALID_PARAMETER);
    }
    unsigned w = length - SIM_HEADER;
    unsigned chunk = SimGetU32(data + w);
    unsigned chunks = SimGetU32(data + w + 4);
    SimFifo *reply = &dev->readPipe[0];
    unsigned before = reply->count;
    if (w > 0 && IsStreamByte(data[0])) {
        if (!Execute(dev, data, w, reply)) {
            reply->count = before; // what the failed stream read is lost
            return SimFail(rq, ERROR_GEN_FAILURE);
        }
    } else {
        SimFifoPush(&dev->writePipe[0], data, w);
    }
    unsigned n = SimFifoPop(reply, data, ChunksWanted(rq, chunk, chunks));
    SimPutU32(rq->record + 4, n);
    rq->outCount = SIM_HEADER + n;
    return rq->outCount <= rq->outSize ? 1 : SimFail(rq, ERROR_INSUFFICIENT_BUFFER);
}

extern "C" {

int ksim_feed_read(int device, int channel, const void *bytes, unsigned count) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr || channel < 0 || channel >= KSIM_CHANNELS ||
        (count > 0 && bytes == nullptr)) {
        return -1;
    }
    return (int)SimFifoPush(&dev->readPipe[channel], (const unsigned char *)bytes, count);
}

int ksim_take_written(int device, int channel, void *bytes, unsigned size) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr || channel < 0 || channel >= KSIM_CHANNELS ||
        (size > 0 && bytes == nullptr)) {
        return -1;
    }
    return (int)SimFifoPop(&dev->writePipe[channel], (unsigned char *)bytes, size);
}

int ksim_serial_get(int device, unsigned *baud, int *mode, unsigned *timeout) {
    std::lock_guard<std::mutex> guard(SimLock());
    SimDevice *dev = SimDeviceAt(device);
    if (dev == nullptr) {
        return -1;
    }
    const unsigned char *r = dev->registers;
    static const unsigned mBase[4] = {11719, 93750, 750000, 6000000};
    unsigned prescaler = r[0x12] & 0x07;
    unsigned q = 256 - r[0x13];
    unsigned rate = 0;
    if (prescaler == 7) {
        rate = r[0x13] == 0xD9 ? 307200 : r[0x13] == 0xF3 ? 921600 : 0;
    } else if (prescaler < 4 && q != 0) {
        rate = (mBase[prescaler] + q / 2) / q;
    }
    int line = -1;
    if ((dev->version & 0xFF) >= 0x30) {
        static const unsigned char mLine[5] = {0xC3, 0xCB, 0xDB, 0xEB, 0xFB};
        for (int m = 0; m < 5; m++) {
            if (r[0x18] == mLine[m]) {
                line = m;
            }
        }
    } else if (!(r[0x18] & 0x80)) {
        line = r[0x25] == 0 ? 0 : -1;
    } else {
        static const unsigned char mParity[5] = {0, 6, 7, 5, 4};
        for (int m = 1; m < 5; m++) {
            if (r[0x25] == mParity[m]) {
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
