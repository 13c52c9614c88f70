// The simulated chip's answers: the driver commands and control requests of the request
// record, with the chip state they imply. Files that add buses or pipes register handlers
// that take precedence over the built-in behaviour here.
#include "sim_internal.h"

#include <string.h>

namespace {

const int kControls = 32;
struct ControlEntry {
    int used;
    unsigned char requestType;
    unsigned char request;
    SimControlHandler handler;
};

SimCommandHandler commandHandlers[256];
ControlEntry controlHandlers[kControls];
SimStreamHandler streamHandlers[256];
SimInterruptHandler interruptHandler;
SimPlugHandler plugHandler;

const unsigned kHeader = 8;

// A device descriptor for a device of the class (18 bytes) and a configuration with one
// interface and three endpoints (interrupt in, bulk out, bulk in).
const unsigned char kDeviceDescr[18] = {0x12, 0x01, 0x10, 0x01, 0xFF, 0x00, 0x02, 0x08, 0x50,
                                        0x4B, 0x50, 0x75, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01};
const unsigned char kConfigDescr[39] = {
    0x09, 0x02, 0x27, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // configuration
    0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0x01, 0x02, 0x00, // interface
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x01,             // interrupt in
    0x07, 0x05, 0x02, 0x02, 0x20, 0x00, 0x00,             // bulk out
    0x07, 0x05, 0x82, 0x02, 0x20, 0x00, 0x00};            // bulk in

// Reply bytes that do not fit the caller's output buffer are an error of the caller.
int Reply(SimRequest *rq, unsigned dataBytes) {
    rq->outCount = kHeader + dataBytes;
    if (rq->outCount > rq->outSize) {
        rq->error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    return 1;
}

int Standard(SimRequest *rq) {
    // Commands answered in the standard record return the whole record.
    if (rq->inSize < sizeof(USBIO_REQUEST)) {
        rq->error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    return Reply(rq, USBIO_PACKET_LENGTH);
}

int Fail(SimRequest *rq, unsigned error) {
    rq->error = error;
    return 0;
}

// Host-to-chip bytes: a stream handler takes them when their first byte is its command
// byte, otherwise they queue on the channel's write pipe.
unsigned WriteBulk(SimDevice *dev, int channel, const unsigned char *bytes, unsigned count) {
    if (count > 0 && streamHandlers[bytes[0]] != nullptr) {
        return streamHandlers[bytes[0]](dev, channel, bytes, count);
    }
    return SimFifoPush(&dev->writePipe[channel], bytes, count);
}

int BuiltinControl(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
                   unsigned *error) {
    unsigned n = 0;
    if (s->requestType == 0x80 && s->request == 6 && s->value == 0x0100) {
        n = dev->deviceDescrSize < s->length ? dev->deviceDescrSize : s->length;
        memcpy(data, dev->deviceDescr, n);
    } else if (s->requestType == 0xC0 && s->request == REQ_GET_STATUS) {
        n = s->length < 8 ? s->length : 8;
        memcpy(data, dev->status, n);
    } else if (s->requestType == 0xC0 && s->request == REQ_GET_VERSION &&
               (dev->version & 0xFF) >= 0x20) {
        unsigned char version[8] = {(unsigned char)dev->version,
                                    (unsigned char)(dev->version >> 8)};
        n = s->length < 8 ? s->length : 8;
        memcpy(data, version, n);
    } else if (s->requestType == 0xC0 && s->request == REQ_READ_REG2) {
        unsigned char regs[2] = {dev->registers[s->value & 0xFF], dev->registers[s->value >> 8]};
        n = s->length < 2 ? s->length : 2;
        memcpy(data, regs, n);
    } else if (s->requestType == 0x40 && s->request == REQ_WRITE_REG2 && s->length == 0) {
        dev->registers[s->value & 0xFF] = (unsigned char)s->index;
        dev->registers[s->value >> 8] = (unsigned char)(s->index >> 8);
    } else if (s->requestType == 0x40 && s->request == REQ_FLUSH && s->length == 0) {
        dev->flushes++;
        for (int c = 0; c < KSIM_CHANNELS; c++) {
            dev->readPipe[c].count = 0;
            dev->writePipe[c].count = 0;
        }
    } else {
        *error = ERROR_GEN_FAILURE; // the chip stalls requests it does not know
        return 0;
    }
    *dataLen = n;
    return 1;
}

int Control(SimRequest *rq) {
    if (rq->inSize < kHeader + 8) {
        return Fail(rq, ERROR_INVALID_PARAMETER);
    }
    unsigned char *d = rq->record + kHeader;
    SimSetup s = {d[0], d[1], (unsigned short)(d[2] | d[3] << 8),
                  (unsigned short)(d[4] | d[5] << 8), (unsigned short)(d[6] | d[7] << 8)};
    // IN data stages return in place of the setup packet; no OUT data stage exists.
    if ((s.requestType & 0x80) == 0 && s.length != 0) {
        return Fail(rq, ERROR_INVALID_PARAMETER);
    }
    SimControlHandler handler = BuiltinControl;
    for (int i = 0; i < kControls; i++) {
        if (controlHandlers[i].used && controlHandlers[i].requestType == s.requestType &&
            controlHandlers[i].request == s.request) {
            handler = controlHandlers[i].handler;
            break;
        }
    }
    unsigned char stage[SIM_DESCR_MAX];
    unsigned n = 0;
    unsigned error = ERROR_SUCCESS;
    if (!handler(rq->dev, &s, stage, &n, &error)) {
        return Fail(rq, error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
    }
    if (n > s.length) {
        n = s.length;
    }
    if (kHeader + n > rq->outSize) {
        return Fail(rq, ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(d, stage, n);
    SimPutU32(rq->record + 4, n);
    rq->outCount = kHeader + n;
    return 1;
}

int Builtin(SimRequest *rq) {
    SimDevice *dev = rq->dev;
    unsigned char *rec = rq->record;
    unsigned char *data = rec + kHeader;
    unsigned command = SimGetU32(rec);
    unsigned length = SimGetU32(rec + 4);
    unsigned capacity = rq->outSize > kHeader ? rq->outSize - kHeader : 0;
    if (capacity > SIM_RECORD_MAX - kHeader) {
        capacity = SIM_RECORD_MAX - kHeader;
    }
    switch (command) {
    case USBIO_CMD_DRV_VERSION:
        if (!Standard(rq)) {
            return 0;
        }
        data[0] = dev->drvVersion;
        return 1;
    case USBIO_CMD_CONFIG_DESCR: {
        if (length > SIM_DESCR_MAX) {
            return Fail(rq, ERROR_INVALID_PARAMETER);
        }
        unsigned n = dev->configDescrSize < length ? dev->configDescrSize : length;
        if (n > capacity) {
            return Fail(rq, ERROR_INSUFFICIENT_BUFFER);
        }
        memcpy(data, dev->configDescr, n);
        SimPutU32(rec + 4, n);
        return Reply(rq, n);
    }
    case USBIO_CMD_CONTROL:
        return Control(rq);
    case USBIO_CMD_READ_INTER:
        if (rq->inSize < sizeof(USBIO_REQUEST)) {
            return Fail(rq, ERROR_INVALID_PARAMETER);
        }
        if (dev->interruptCount == 0) {
            return Fail(rq, ERROR_SEM_TIMEOUT); // no report within the driver's timeout
        }
        data[1] = (unsigned char)((dev->interrupts[0] >> 8) & 0x0F);
        data[2] = (unsigned char)dev->interrupts[0];
        dev->interruptCount--;
        memmove(dev->interrupts, dev->interrupts + 1, dev->interruptCount * sizeof(unsigned));
        return Reply(rq, USBIO_PACKET_LENGTH);
    case USBIO_CMD_READ_DATA:
    case USBIO_CMD_READ_DATA0:
    case USBIO_CMD_READ_DATA1: {
        unsigned want = length < capacity ? length : capacity;
        unsigned n = SimFifoPop(&dev->readPipe[SimChannelOf(command)], data, want);
        SimPutU32(rec + 4, n);
        return Reply(rq, n);
    }
    case USBIO_CMD_WRITE_DATA:
    case USBIO_CMD_WRITE_DATA0:
    case USBIO_CMD_WRITE_DATA1: {
        if (length > rq->inSize - kHeader) {
            return Fail(rq, ERROR_INVALID_PARAMETER);
        }
        unsigned n = WriteBulk(dev, SimChannelOf(command), data, length);
        SimPutU32(rec + 4, n);
        rq->outCount = kHeader;
        return rq->outSize >= kHeader ? 1 : Fail(rq, ERROR_INSUFFICIENT_BUFFER);
    }
    case USBIO_CMD_WRITE_READ: {
        if (length < kHeader || length + kHeader > rq->inSize) {
            return Fail(rq, ERROR_INVALID_PARAMETER);
        }
        unsigned w = length - kHeader;
        unsigned chunk = SimGetU32(data + w);
        unsigned chunks = SimGetU32(data + w + 4);
        WriteBulk(dev, 0, data, w);
        unsigned want = (chunk != 0 && chunks > capacity / chunk) ? capacity : chunk * chunks;
        if (want > capacity) {
            want = capacity;
        }
        unsigned n = SimFifoPop(&dev->readPipe[0], data, want);
        SimPutU32(rec + 4, n);
        return Reply(rq, n);
    }
    case USBIO_CMD_SET_TIMEOUT:
        if (!Standard(rq)) {
            return 0;
        }
        dev->timeout[0] = SimGetU32(data);
        dev->timeout[1] = SimGetU32(data + 4);
        return 1;
    case USBIO_CMD_SET_EXCLUSIVE:
        if (!Standard(rq)) {
            return 0;
        }
        dev->exclusive = data[0];
        return 1;
    case USBIO_CMD_RESET_DEVICE:
        if (!Standard(rq)) {
            return 0;
        }
        dev->resets++;
        return 1;
    case USBIO_CMD_RESET_PIPE:
    case USBIO_CMD_ABORT_PIPE: {
        unsigned pipe = SimGetU32(data);
        if (pipe < USBIO_PIPE_INTERRUPT || pipe > USBIO_PIPE_WRITE) {
            return Fail(rq, ERROR_INVALID_PARAMETER);
        }
        if (!Standard(rq)) {
            return 0;
        }
        if (command == USBIO_CMD_RESET_PIPE) {
            dev->pipeResets[pipe]++;
        } else {
            dev->pipeAborts[pipe]++;
        }
        return 1;
    }
    case USBIO_CMD_SET_PARA_MODE:
        if (!Standard(rq)) {
            return 0;
        }
        dev->paraMode = data[0];
        return 1;
    case USBIO_CMD_BUF_UPLOAD:
    case USBIO_CMD_BUF_DOWNLOAD: {
        int *mode = command == USBIO_CMD_BUF_UPLOAD ? &dev->bufUpload : &dev->bufDownload;
        if (data[0] > 2) {
            return Fail(rq, ERROR_INVALID_PARAMETER);
        }
        if (!Standard(rq)) {
            return 0;
        }
        if (data[0] == 1) {
            // The count of bytes the driver holds for the host: pending reads for upload,
            // written bytes not yet taken by the chip for download.
            const SimFifo *fifo =
                command == USBIO_CMD_BUF_UPLOAD ? &dev->readPipe[0] : &dev->writePipe[0];
            SimPutU32(data, *mode ? fifo->count : 0);
        } else {
            *mode = data[0] == 2;
        }
        return 1;
    }
    default:
        return Fail(rq, ERROR_INVALID_PARAMETER);
    }
}

} // namespace

int SimRegisterCommand(unsigned command, SimCommandHandler handler) {
    std::lock_guard<std::mutex> guard(SimLock());
    if (command > 255) {
        return 0;
    }
    commandHandlers[command] = handler;
    return 1;
}

int SimRegisterControl(unsigned char requestType, unsigned char request,
                       SimControlHandler handler) {
    std::lock_guard<std::mutex> guard(SimLock());
    for (int i = 0; i < kControls; i++) {
        ControlEntry *e = &controlHandlers[i];
        if (!e->used || (e->requestType == requestType && e->request == request)) {
            *e = ControlEntry{1, requestType, request, handler};
            return 1;
        }
    }
    return 0;
}

int SimRegisterStream(unsigned char commandByte, SimStreamHandler handler) {
    std::lock_guard<std::mutex> guard(SimLock());
    streamHandlers[commandByte] = handler;
    return 1;
}

void SimChipInitDevice(SimDevice *dev) {
    dev->drvVersion = 0x12;
    dev->paraMode = -1;
    memcpy(dev->deviceDescr, kDeviceDescr, sizeof(kDeviceDescr));
    dev->deviceDescrSize = sizeof(kDeviceDescr);
    memcpy(dev->configDescr, kConfigDescr, sizeof(kConfigDescr));
    dev->configDescrSize = sizeof(kConfigDescr);
}

int SimChannelOf(unsigned command) {
    switch (command) {
    case USBIO_CMD_READ_DATA0:
    case USBIO_CMD_WRITE_DATA0:
        return 1;
    case USBIO_CMD_READ_DATA1:
    case USBIO_CMD_WRITE_DATA1:
        return 2;
    default:
        return 0;
    }
}

int SimHandleBuiltin(SimRequest *rq) {
    return Builtin(rq);
}

int SimRegisterInterrupt(SimInterruptHandler handler) {
    std::lock_guard<std::mutex> guard(SimLock());
    interruptHandler = handler;
    return 1;
}

int SimRaiseInterrupt(SimDevice *dev, int device, unsigned status) {
    return interruptHandler != nullptr ? interruptHandler(dev, device, status) : -1;
}

int SimRegisterPlug(SimPlugHandler handler) {
    std::lock_guard<std::mutex> guard(SimLock());
    plugHandler = handler;
    return 1;
}

void SimPlugged(int device, int present) {
    SimPlugHandler handler;
    {
        std::lock_guard<std::mutex> guard(SimLock());
        handler = plugHandler;
    }
    if (handler != nullptr) {
        handler(device, present);
    }
}

int SimHandleRequest(SimRequest *rq) {
    unsigned command = SimGetU32(rq->record);
    if (command < 256 && commandHandlers[command] != nullptr) {
        return commandHandlers[command](rq);
    }
    return Builtin(rq);
}
