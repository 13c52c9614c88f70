// The simulated chip's answers: one handler for each command of the request record and for
// each control request the chip knows, found in two plain tables. The chip's own state
// (versions, status, registers, descriptors, pipe counters) is answered here; the bulk
// pipes, buses and the interrupt pipe by the files named in the tables.
#include "sim/sim_internal.h"

#include <string.h>

namespace {

// A device descriptor for a device of the class (18 bytes) and a configuration with one
// interface and three endpoints (interrupt in, bulk out, bulk in).
const unsigned char mDeviceDescr[18] = {0x12, 0x01, 0x10, 0x01, 0xFF, 0x00, 0x02, 0x08, 0x50,
                                        0x4B, 0x50, 0x75, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01};
const unsigned char mConfigDescr[39] = {
    0x09, 0x02, 0x27, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // configuration
    0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0x01, 0x02, 0x00, // interface
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x01,             // interrupt in
    0x07, 0x05, 0x02, 0x02, 0x20, 0x00, 0x00,             // bulk out
    0x07, 0x05, 0x82, 0x02, 0x20, 0x00, 0x00};            // bulk in

// Reply bytes that do not fit the caller's output buffer are an error of the caller.
int Reply(SimRequest *rq, unsigned dataBytes) {
    rq->outCount = SIM_HEADER + dataBytes;
    if (rq->outCount > rq->outSize) {
        return SimFail(rq, ERROR_INSUFFICIENT_BUFFER);
    }
    return 1;
}

// Commands answered in the standard record return the whole record.
int Standard(SimRequest *rq) {
    if (rq->inSize < sizeof(USBIO_REQUEST)) {
        return SimFail(rq, ERROR_INVALID_PARAMETER);
    }
    return Reply(rq, USBIO_PACKET_LENGTH);
}

unsigned char *DataOf(SimRequest *rq) {
    return rq->record + SIM_HEADER;
}

// Control requests: setup packet in, data stage out.

unsigned CopyStage(unsigned char *data, const void *bytes, unsigned size, unsigned length) {
    unsigned n = size < length ? size : length;
    memcpy(data, bytes, n);
    return n;
}

int DeviceDescriptor(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
                     unsigned *error) {
    if (s->value != 0x0100) {
        *error = ERROR_GEN_FAILURE; // only the device descriptor is asked for
        return 0;
    }
    *dataLen = CopyStage(data, dev->deviceDescr, dev->deviceDescrSize, s->length);
    return 1;
}

// The oldest chips do not know the version request: they stall it.
int Version(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
            unsigned *error) {
    if ((dev->version & 0xFF) < 0x20) {
        *error = ERROR_GEN_FAILURE;
        return 0;
    }
    unsigned char version[8] = {(unsigned char)dev->version, (unsigned char)(dev->version >> 8)};
    *dataLen = CopyStage(data, version, sizeof(version), s->length);
    return 1;
}

int ReadRegisters(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
                  unsigned *) {
    unsigned char regs[2] = {dev->registers[s->value & 0xFF], dev->registers[s->value >> 8]};
    *dataLen = CopyStage(data, regs, sizeof(regs), s->length);
    return 1;
}

int WriteRegisters(SimDevice *dev, const SimSetup *s, unsigned char *, unsigned *dataLen,
                   unsigned *) {
    dev->registers[s->value & 0xFF] = (unsigned char)s->index;
    dev->registers[s->value >> 8] = (unsigned char)(s->index >> 8);
    *dataLen = 0;
    return 1;
}

int Flush(SimDevice *dev, const SimSetup *, unsigned char *, unsigned *dataLen, unsigned *) {
    dev->flushes++;
    for (int c = 0; c < KSIM_CHANNELS; c++) {
        dev->readPipe[c].count = 0;
        dev->writePipe[c].count = 0;
    }
    *dataLen = 0;
    return 1;
}

struct ControlEntry {
    unsigned char requestType;
    unsigned char request;
    SimControlHandler handler;
};

// Every control request the chip answers; it stalls the others.
const ControlEntry mControls[] = {
    {0x80, 6, DeviceDescriptor},
    {0xC0, REQ_GET_STATUS, SimI2cStatus}, // sim_i2c.cpp: also a legacy I2C transfer's state
    {0xC0, REQ_GET_VERSION, Version},
    {0xC0, REQ_READ_REG2, ReadRegisters},
    {0x40, REQ_WRITE_REG2, WriteRegisters},
    {0x40, REQ_FLUSH, Flush},
    {0xC0, REQ_I2C_READ, SimI2cRead},
    {0x40, REQ_I2C_LEGACY, SimI2cLegacy},
    {0x40, REQ_INIT_PARALLEL, SimInitParallel}, // sim_parallel.cpp
};

int Control(SimRequest *rq) {
    if (rq->inSize < SIM_HEADER + 8) {
        return SimFail(rq, ERROR_INVALID_PARAMETER);
    }
    unsigned char *d = DataOf(rq);
    SimSetup s = {d[0], d[1], (unsigned short)(d[2] | d[3] << 8),
                  (unsigned short)(d[4] | d[5] << 8), (unsigned short)(d[6] | d[7] << 8)};
    // IN data stages return in place of the setup packet; no OUT data stage exists.
    if ((s.requestType & 0x80) == 0 && s.length != 0) {
        return SimFail(rq, ERROR_INVALID_PARAMETER);
    }
    SimControlHandler handler = nullptr;
    for (const ControlEntry &e : mControls) {
        if (e.requestType == s.requestType && e.request == s.request) {
            handler = e.handler;
        }
    }
    if (handler == nullptr) {
        return SimFail(rq, ERROR_GEN_FAILURE); // the chip stalls requests it does not know
    }
    unsigned char stage[SIM_DESCR_MAX];
    unsigned n = 0;
    unsigned error = ERROR_SUCCESS;
    if (!handler(rq->dev, &s, stage, &n, &error)) {
        return SimFail(rq, error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
    }
    if (n > s.length) {
        n = s.length;
    }
    if (SIM_HEADER + n > rq->outSize) {
        return SimFail(rq, ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(d, stage, n);
    SimPutU32(rq->record + 4, n);
    rq->outCount = SIM_HEADER + n;
    return 1;
}

// Commands of the record.

// Commands answered in the standard record that read or set the driver's and the chip's
// settings.
int Setting(SimRequest *rq) {
    if (!Standard(rq)) {
        return 0;
    }
    SimDevice *dev = rq->dev;
    unsigned char *data = DataOf(rq);
    switch (SimGetU32(rq->record)) {
    case USBIO_CMD_DRV_VERSION:
        data[0] = dev->drvVersion;
        break;
    case USBIO_CMD_SET_TIMEOUT:
        dev->timeout[0] = SimGetU32(data);
        dev->timeout[1] = SimGetU32(data + 4);
        break;
    case USBIO_CMD_SET_EXCLUSIVE:
        dev->exclusive = data[0];
        break;
    case USBIO_CMD_RESET_DEVICE:
        dev->resets++;
        break;
    case USBIO_CMD_SET_PARA_MODE:
        dev->paraMode = data[0];
        break;
    default:
        break;
    }
    return 1;
}

int ConfigDescriptor(SimRequest *rq) {
    SimDevice *dev = rq->dev;
    unsigned length = SimGetU32(rq->record + 4);
    if (length > SIM_DESCR_MAX) {
        return SimFail(rq, ERROR_INVALID_PARAMETER);
    }
    unsigned n = dev->configDescrSize < length ? dev->configDescrSize : length;
    if (n > SimCapacity(rq)) {
        return SimFail(rq, ERROR_INSUFFICIENT_BUFFER);
    }
    memcpy(DataOf(rq), dev->configDescr, n);
    SimPutU32(rq->record + 4, n);
    return Reply(rq, n);
}

// Pipe reset and abort; aborting the interrupt pipe ends the waits on it, on every handle
// of the device.
int PipeCommand(SimRequest *rq) {
    unsigned pipe = SimGetU32(DataOf(rq));
    if (pipe < USBIO_PIPE_INTERRUPT || pipe > USBIO_PIPE_WRITE) {
        return SimFail(rq, ERROR_INVALID_PARAMETER);
    }
    if (!Standard(rq)) {
        return 0;
    }
    if (SimGetU32(rq->record) == USBIO_CMD_RESET_PIPE) {
        rq->dev->pipeResets[pipe]++;
    } else {
        rq->dev->pipeAborts[pipe]++;
        if (pipe == USBIO_PIPE_INTERRUPT) {
            SimInterruptAbort(rq->dev);
        }
    }
    return 1;
}

int BufferedMode(SimRequest *rq) {
    SimDevice *dev = rq->dev;
    unsigned char *data = DataOf(rq);
    int upload = SimGetU32(rq->record) == USBIO_CMD_BUF_UPLOAD;
    int *mode = upload ? &dev->bufUpload : &dev->bufDownload;
    if (data[0] > 2) {
        return SimFail(rq, ERROR_INVALID_PARAMETER);
    }
    if (!Standard(rq)) {
        return 0;
    }
    if (data[0] == 1) {
        // The count of bytes the driver holds for the host: pending reads for upload,
        // written bytes not yet taken by the chip for download.
        const SimFifo *fifo = upload ? &dev->readPipe[0] : &dev->writePipe[0];
        SimPutU32(data, *mode ? fifo->count : 0);
    } else {
        *mode = data[0] == 2;
    }
    return 1;
}

struct CommandEntry {
    unsigned command;
    SimCommandHandler handler;
};

// Every command of the record the driver takes; it refuses the others.
const CommandEntry mCommands[] = {
    {USBIO_CMD_DRV_VERSION, Setting},
    {USBIO_CMD_CONFIG_DESCR, ConfigDescriptor},
    {USBIO_CMD_CONTROL, Control},             // the control requests above
    {USBIO_CMD_READ_INTER, SimReadInterrupt}, // sim_events.cpp
    {USBIO_CMD_READ_DATA, SimReadData},       // sim_transfer.cpp
    {USBIO_CMD_WRITE_DATA, SimWriteData},
    {USBIO_CMD_SET_TIMEOUT, Setting},
    {USBIO_CMD_SET_EXCLUSIVE, Setting},
    {USBIO_CMD_RESET_DEVICE, Setting},
    {USBIO_CMD_RESET_PIPE, PipeCommand},
    {USBIO_CMD_ABORT_PIPE, PipeCommand},
    {USBIO_CMD_SET_PARA_MODE, Setting},
    {USBIO_CMD_READ_DATA0, SimReadData},
    {USBIO_CMD_READ_DATA1, SimReadData},
    {USBIO_CMD_WRITE_DATA0, SimWriteData},
    {USBIO_CMD_WRITE_DATA1, SimWriteData},
    {USBIO_CMD_WRITE_READ, SimWriteRead},
    {USBIO_CMD_BUF_UPLOAD, BufferedMode},
    {USBIO_CMD_BUF_DOWNLOAD, BufferedMode},
};

} // namespace

int SimHandleRequest(SimRequest *rq) {
    unsigned command = SimGetU32(rq->record);
    for (const CommandEntry &e : mCommands) {
        if (e.command == command) {
            return e.handler(rq);
        }
    }
    return SimFail(rq, ERROR_INVALID_PARAMETER);
}

int SimFail(SimRequest *rq, unsigned error) {
    rq->error = error;
    return 0;
}

unsigned SimCapacity(const SimRequest *rq) {
    unsigned capacity = rq->outSize > SIM_HEADER ? rq->outSize - SIM_HEADER : 0;
    return capacity < SIM_RECORD_MAX - SIM_HEADER ? capacity : SIM_RECORD_MAX - SIM_HEADER;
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

void SimChipInitDevice(SimDevice *dev) {
    dev->drvVersion = 0x12;
    dev->paraMode = -1;
    memcpy(dev->deviceDescr, mDeviceDescr, sizeof(mDeviceDescr));
    dev->deviceDescrSize = sizeof(mDeviceDescr);
    memcpy(dev->configDescr, mConfigDescr, sizeof(mConfigDescr));
    dev->configDescrSize = sizeof(mConfigDescr);
    SimI2cInit(&dev->i2c);
    SimParallelInit(&dev->parallel);
}
