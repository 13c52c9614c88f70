// Inside of the simulated chip. The simulator stands behind the library's driver seam
// (driver.h) and is split like the library:
//   sim_devices.cpp    the device table and the device calls of KT750A_sim.h
//   sim_driver.cpp     the driver seam: enumeration, handles, the request path with its log
//                      and faults, overlapped results
//   sim_chip.cpp       the chip's dispatch tables: one handler per command and per control
//                      request, and the chip's own answers
//   sim_transfer.cpp   the bulk pipes and the interpreter of their command streams, serial
//                      setup registers
//   sim_i2c.cpp, sim_spi.cpp, sim_parallel.cpp   the buses behind the streams
//   sim_events.cpp     the interrupt pipe and device-change broadcasts
// Everything here runs under SimLock unless it says otherwise.
#ifndef KT750A_SIM_INTERNAL_H
#define KT750A_SIM_INTERNAL_H

#include "KT750A.h"
#include "driver.h"
#include "sim/KT750A_sim.h"
#include "sim/KT750A_sim_bus.h"

#include <mutex>

#define SIM_FIFO_SIZE 8192
#define SIM_FAULTS 8
#define SIM_HEADER 8
#define SIM_RECORD_MAX (SIM_HEADER + 4096 + 8) // largest record: write-read of 4096 bytes
#define SIM_DESCR_MAX 1024
#define SIM_MEM_SIZE 4096
#define SIM_SPI_SELECTS 4
#define SIM_SPI_LANES 3
#define SIM_INTERRUPT_WORDS 1024
#define SIM_INTERRUPT_WAITS 8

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

// I2C devices (sim_i2c.cpp).
struct SimEeprom {
    unsigned type;
    unsigned capacity;
    unsigned page;
    unsigned addressBytes; // after the device byte
    unsigned blocks;       // device-byte blocks the part answers to
    unsigned char *memory;
    unsigned pointer;
    unsigned gotAddress; // address bytes received since the device byte
    unsigned pageBase;
    unsigned column;
    unsigned char pending[256];
    unsigned char pendingSet[256];
    int writing; // data bytes pending for the stop condition
    unsigned busyMs;
};

struct SimRegDevice {
    unsigned address;
    unsigned char regs[256];
    unsigned pointer;
    int gotPointer;
};

enum SimI2cKind { SIM_I2C_NONE, SIM_I2C_EEPROM, SIM_I2C_REGISTERS };

struct SimI2cDevice {
    SimI2cKind kind;
    SimEeprom eeprom;
    SimRegDevice reg;
};

struct SimI2cBus {
    SimI2cDevice devices[KSIM_I2C_DEVICES];
    int target;        // index of the addressed device, -1 none
    int reading;       // addressed for reading
    int expectAddress; // next byte written is a device byte
    int legacyBusy;    // busy polls left (-1 for ever)
    int busyPolls;     // setting for new legacy transfers
    int legacyDone;    // a legacy transfer happened: status bytes 4 and 5 are ours
    unsigned char legacyByte;
    KSIM_I2C_STATS stats;
};

// SPI devices (sim_spi.cpp).
enum SimSpiKind { SIM_SPI_NONE, SIM_SPI_FLASH, SIM_SPI_LOOPBACK };

struct SimSpiDevice {
    SimSpiKind kind;
    unsigned size;
    unsigned char *memory;
    int selected;
    unsigned position; // bytes since select
    unsigned char command;
    unsigned address;
    unsigned char page[256];
    unsigned char pageSet[256];
    unsigned pageBase;
    unsigned column;
    int wel;
    unsigned busyReads;
    // Bit-level shifting.
    unsigned bitIndex;
    unsigned char shiftIn;
    unsigned char shiftOut;
    int miso;
};

struct SimSpiBus {
    SimSpiDevice devices[SIM_SPI_SELECTS];
    unsigned char last[SIM_SPI_LANES][SIM_FIFO_SIZE];
    unsigned lastCount[SIM_SPI_LANES];
    int expectEmpty; // version 0x20: a full SPI packet was just sent
    KSIM_SPI_STATS stats;
};

// Pins and the parallel port (sim_parallel.cpp).
struct SimParallelPort {
    unsigned inputs; // levels of the lines nobody drives
    unsigned eppAddress;
    unsigned char eppRegs[256];
    unsigned char mem[2][SIM_MEM_SIZE];
    unsigned memCount[2];
};

// The interrupt pipe (sim_events.cpp): queued statuses and the overlapped waits in arrival
// order. A wait keeps the caller's record and overlapped structure until it completes.
struct SimInterruptWait {
    void *out;
    unsigned outSize;
    LPOVERLAPPED overlapped;
    unsigned char record[sizeof(USBIO_REQUEST)];
};

struct SimInterruptPipe {
    unsigned words[SIM_INTERRUPT_WORDS];
    unsigned head;
    unsigned count;
    SimInterruptWait waits[SIM_INTERRUPT_WAITS];
    int waitCount;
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
    SimFifo writePipe[KSIM_CHANNELS]; // host to chip, bytes no stream took
    unsigned openHandles;
    SimFault faults[SIM_FAULTS];
    unsigned chipMode; // low 4 bits of the stream mode the chip was given
    SimI2cBus i2c;
    SimSpiBus spi;
    SimParallelPort parallel;
    SimInterruptPipe interrupt;
};

// One request as the chip sees it. The handler reads the record's input (inSize bytes) and
// rewrites it in place; it sets outCount (bytes returned, header included) and returns 1,
// or sets error and returns 0. An overlapped request carries the caller's record and
// overlapped structure, for a completion after the call has returned.
struct SimRequest {
    SimDevice *dev;
    int device;
    unsigned char *record; // SIM_RECORD_MAX bytes
    unsigned inSize;
    unsigned outSize;
    void *callerRecord;
    LPOVERLAPPED overlapped; // null for a plain request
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

// The device table (sim_devices.cpp).
std::mutex &SimLock();
SimDevice *SimDeviceAt(int device); // null when unknown
// 1 when guid is the device-interface class of the chips.
int SimIsChipClass(const GUID *guid);
extern const GUID mSimChipClass;

// The driver side (sim_driver.cpp): forgets every class set, handle and logged request.
void SimDriverReset();

// The chip (sim_chip.cpp).
void SimChipInitDevice(SimDevice *dev);
int SimHandleRequest(SimRequest *rq);
int SimFail(SimRequest *rq, unsigned error);
// Data bytes a request may return: its output size less the header, within a record.
unsigned SimCapacity(const SimRequest *rq);
// The bulk pipe a data command uses: 0 for the plain read/write commands, 1 and 2 for the
// commands of the two extra channels.
int SimChannelOf(unsigned command);

// Bulk pipes and their command streams (sim_transfer.cpp).
int SimReadData(SimRequest *rq);
int SimWriteData(SimRequest *rq);
int SimWriteRead(SimRequest *rq);
unsigned SimFifoPush(SimFifo *fifo, const unsigned char *bytes, unsigned count);
unsigned SimFifoPop(SimFifo *fifo, unsigned char *bytes, unsigned count);

// I2C (sim_i2c.cpp). Stream packets return 0 on a malformed packet or a missing acknowledge.
void SimI2cInit(SimI2cBus *bus);
int SimI2cPacket(SimDevice *dev, const unsigned char *p, unsigned count, SimFifo *reply);
int SimI2cRead(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
               unsigned *error);
int SimI2cLegacy(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
                 unsigned *error);
int SimI2cStatus(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
                 unsigned *error);
void SimI2cFree(SimI2cBus *bus);

// SPI (sim_spi.cpp).
int SimSpiPacket(SimDevice *dev, const unsigned char *p, unsigned count, SimFifo *reply);
void SimSpiPinsChanged(SimDevice *dev);
void SimSpiClockEdge(SimDevice *dev);
int SimSpiMiso(SimDevice *dev);
void SimSpiFree(SimSpiBus *bus);

// Pins and the parallel port (sim_parallel.cpp).
void SimParallelInit(SimParallelPort *port);
// Output levels of lines 0-23 as a sample reads them, and the directions of lines 0-19.
unsigned SimPinLevels(const SimDevice *dev);
unsigned SimPinDirections(const SimDevice *dev);
int SimPinPacket(SimDevice *dev, const unsigned char *p, unsigned count, SimFifo *reply);
int SimSetOutputPacket(SimDevice *dev, const unsigned char *p, unsigned count);
int SimParallelActive(const SimDevice *dev);
void SimParallelWrite(SimDevice *dev, int channel, const unsigned char *bytes, unsigned count);
void SimParallelRead(SimDevice *dev, int channel, unsigned char *bytes, unsigned count);
int SimInitParallel(SimDevice *dev, const SimSetup *s, unsigned char *data, unsigned *dataLen,
                    unsigned *error);

// Events (sim_events.cpp).
int SimReadInterrupt(SimRequest *rq);
// Ends every wait on the interrupt pipe as aborted.
void SimInterruptAbort(SimDevice *dev);
// Ends every wait as failed and drops the queued statuses (reset and unplug).
void SimInterruptDisconnect(SimDevice *dev);
// Called without SimLock after a device appears (present 1) or goes (present 0).
void SimPlugged(int device, int present);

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

#endif
