// Inside of the simulated chip's buses (sim_bus.cpp, sim_i2c.cpp, sim_spi.cpp): the
// per-device bus state and the entry points the stream executor calls. Everything here
// runs under SimLock.
#ifndef KT750A_SIM_BUS_INTERNAL_H
#define KT750A_SIM_BUS_INTERNAL_H

#include "sim_internal.h"
#include "KT750A_sim_bus.h"

#define SIM_BUS_SLOT 7 // SimDevice::ext slot of the bus state
#define SIM_MEM_SIZE 4096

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

// One attached I2C device: an EEPROM or a register device.
struct SimI2cDevice {
    int kind; // 0 free, 1 EEPROM, 2 register device
    SimEeprom eeprom;
    SimRegDevice reg;
};

struct SimSpiDevice {
    int kind; // 0 none, 1 flash, 2 loopback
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

struct SimBus {
    // I2C
    SimI2cDevice i2c[KSIM_I2C_DEVICES];
    int target;        // index of the addressed device, -1 none
    int reading;       // addressed for reading
    int expectAddress; // next byte written is a device byte
    int legacyBusy;    // busy polls left (-1 for ever)
    int busyPolls;     // setting for new legacy transfers
    int legacyDone;    // a legacy transfer happened: status bytes 4 and 5 are ours
    unsigned char legacyByte;
    KSIM_I2C_STATS i2cStats;
    unsigned chipMode; // low 4 bits of the stream mode the chip was given
    // SPI
    SimSpiDevice spi[4];
    unsigned char last[3][SIM_FIFO_SIZE];
    unsigned lastCount[3];
    int expectEmpty; // version 0x20: a full SPI packet was just sent
    KSIM_SPI_STATS spiStats;
    // Pins
    unsigned inputs;
    // Parallel
    unsigned eppAddress;
    unsigned char eppRegs[256];
    unsigned char mem[2][SIM_MEM_SIZE];
    unsigned memCount[2];
};

SimBus *SimBusOf(SimDevice *dev); // created on first use
void SimBusFree(SimDevice *dev);

// I2C (sim_i2c.cpp). Stream packets return 0 on a malformed packet or a missing acknowledge.
int SimI2cPacket(SimDevice *dev, SimBus *bus, const unsigned char *p, unsigned count,
                 SimFifo *reply);
void SimI2cAdvance(SimBus *bus, unsigned ms);
void SimI2cFreeDevices(SimBus *bus);
int SimI2cInstallControls();

// SPI (sim_spi.cpp).
int SimSpiPacket(SimDevice *dev, SimBus *bus, const unsigned char *p, unsigned count,
                 SimFifo *reply);
void SimSpiPinsChanged(SimDevice *dev, SimBus *bus, unsigned oldLevels);
void SimSpiClockEdge(SimDevice *dev, SimBus *bus);
int SimSpiMiso(SimDevice *dev, SimBus *bus);
void SimSpiFreeDevices(SimBus *bus);

// Pins (sim_bus.cpp): output levels of lines 0-23 as a sample reads them.
unsigned SimPinLevels(SimDevice *dev, SimBus *bus);

#endif
