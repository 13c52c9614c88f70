// Inside of the simulated chip, for the files that give it more behaviour (bus devices,
// the interrupt pipe, plug and unplug broadcasts). Each such file registers its handlers
// from a static initialiser, for example:
//
//     static int HandleI2cStream(SimDevice *dev, int channel, const unsigned char *bytes,
//                                unsigned count);
//     static const int registered = SimRegisterStream(0xAA, HandleI2cStream);
//
// Handlers run with the simulator lock held (SimLock), one request at a time.
#ifndef KT750A_SIM_INTERNAL_H
#define KT750A_SIM_INTERNAL_H

#define KT750A_SIM_IMPLEMENTATION
#include "sim_driver.h"
#include "KT750A.h"
#include "KT750A_sim.h"

#include <mutex>

#define SIM_FIFO_SIZE 8192
#define SIM_FAULTS 8
#define SIM_RECORD_MAX (8 + 4096 + 8) // largest record: write-read of 4096 bytes
#define SIM_DESCR_MAX 1024

struct SimFifo {
    unsigned char bytes[SIM_FIFO_SIZE];
    unsigned head;
    unsigned count;
};

struct SimFault {
    int kind; // 0 = free slot
    unsigned command;
    int request;
    int times;
    unsigned value;
};

struct SimDevice {
    int used;
    int present;
    unsigned generation; // grows at every unplug; handles of an older generation are dead
    char path[KSIM_MAX_PATH];
    unsigned version;
    unsigned char drvVersion;
    unsigned char status[8];
    unsigned char registers[256];
    unsigned char deviceDescr[SIM_DESCR_MAX];
    unsigned deviceDescrSize;
    unsigned char configDescr[SIM_DESCR_MAX];
    unsigned configDescrSize;
    int exclusive;
    unsigned timeout[2];
    unsigned resets;
    unsigned pipeResets[8];
    unsigned pipeAborts[8];
    unsigned flushes;
    int paraMode;
    int bufUpload;
    int bufDownload;
    SimFifo readPipe[KSIM_CHANNELS];  // chip to host
    SimFifo writePipe[KSIM_CHANNELS]; // host to chip, bytes no stream handler took
    unsigned interrupts[16];          // queued interrupt reports
    unsigned interruptCount;
    unsigned openHandles;
    SimFault faults[SIM_FAULTS];
    void *ext[8]; // per-device state of extension files; cleared by ksim_reset
};

// One request as the chip sees it. The handler reads the record's input (inSize bytes) and
// rewrites it in place; it sets outCount (bytes returned, header included) and returns 1,
// or sets error and returns 0.
struct SimRequest {
    SimDevice *dev;
    int device;
    unsigned char *record; // SIM_RECORD_MAX bytes
    unsigned inSize;
    unsigned outSize;
    int overlapped;
    unsigned outCount;
    unsigned error;
};

// The control request a handler answers: setup packet in, data stage out (dataLen bytes,
// at most wLength and at most SIM_DESCR_MAX).
struct SimSetup {
    unsigned char requestType;
    unsigned char request;
    unsigned short value;
    unsigned short index;
    unsigned short length;
};

typedef int (*SimCommandHandler)(SimRequest *rq);
typedef int (*SimControlHandler)(SimDevice *dev, const SimSetup *setup, unsigned char *data,
                                 unsigned *dataLen, unsigned *error);
// Bytes written to a bulk channel whose first byte is the handler's command byte; the
// handler consumes them (and may queue reply bytes with SimFifoPush on dev->readPipe).
// Returns the number of bytes taken (the written count the chip reports).
typedef unsigned (*SimStreamHandler)(SimDevice *dev, int channel, const unsigned char *bytes,
                                     unsigned count);

// Registration; a later registration of the same code replaces the earlier one. Return 1.
int SimRegisterCommand(unsigned command, SimCommandHandler handler);
int SimRegisterControl(unsigned char requestType, unsigned char request, SimControlHandler handler);
int SimRegisterStream(unsigned char commandByte, SimStreamHandler handler);
// Called by ksim_reset for each device before it is cleared, so extensions can free state.
typedef void (*SimResetHandler)(SimDevice *dev);
int SimRegisterReset(SimResetHandler handler);

// For a registered command handler that adds to the chip's own answer: the built-in one.
int SimHandleBuiltin(SimRequest *rq);

// The bulk pipe a data command uses: 0 for the plain read/write commands, 1 and 2 for the
// commands of the two extra channels.
int SimChannelOf(unsigned command);

// Interrupt reports of ksim_raise_interrupt go to this handler when one is registered
// (called under SimLock; returns 1 when it took the report, 0 when it has no room).
typedef int (*SimInterruptHandler)(SimDevice *dev, int device, unsigned status);
int SimRegisterInterrupt(SimInterruptHandler handler);
// -1 without a handler, else the handler's result.
int SimRaiseInterrupt(SimDevice *dev, int device, unsigned status);

// Called without SimLock after a device appears (ksim_add_device, ksim_replug: present 1)
// or goes (ksim_unplug: present 0).
typedef void (*SimPlugHandler)(int device, int present);
int SimRegisterPlug(SimPlugHandler handler);
void SimPlugged(int device, int present);

std::mutex &SimLock();
SimDevice *SimDeviceAt(int device); // null when unknown; caller holds SimLock

unsigned SimFifoPush(SimFifo *fifo, const unsigned char *bytes, unsigned count);
unsigned SimFifoPop(SimFifo *fifo, unsigned char *bytes, unsigned count);

// Little-endian fields.
inline unsigned SimGetU32(const unsigned char *p) {
    return (unsigned)p[0] | ((unsigned)p[1] << 8) | ((unsigned)p[2] << 16) | ((unsigned)p[3] << 24);
}
inline void SimPutU32(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// The chip's own commands and control requests (sim_chip.cpp).
void SimChipInitDevice(SimDevice *dev);
int SimHandleRequest(SimRequest *rq);

#endif
