// Internal declarations of the bus operations: the command bytes of the chip's streams,
// the bit-reversal table and the stream builders that the exported calls share (the
// builders are separate so that their cost can be measured apart from the driver).
#ifndef KT750A_BUS_H
#define KT750A_BUS_H

#include "library.h"

#define DLL_PACKET 32
#define DLL_MAX_TRANSFER 4096

// First bytes of the stream packets.
#define CMD_GET_INPUT 0xA0
#define CMD_SET_OUTPUT 0xA1
#define CMD_SPI_STREAM 0xA8
#define CMD_I2C_STREAM 0xAA
#define CMD_PIN_STREAM 0xAB

// I2C stream commands.
#define I2C_END 0x00
#define I2C_SPEED_PAD 0x4A
#define I2C_DELAY_MS 0x50
#define I2C_SET_MODE 0x60
#define I2C_START 0x74
#define I2C_STOP 0x75
#define I2C_OUT 0x80
#define I2C_IN 0xC0

// Pin stream commands.
#define PIN_IN 0x00
#define PIN_END 0x20
#define PIN_DIR 0x40
#define PIN_OUT 0x80

// Working buffers of the stream builders.
#define DLL_I2C_SMALL 1164
#define DLL_I2C_LARGE 4617
#define DLL_SPI_SMALL 1164
#define DLL_SPI_LARGE 9234
#define DLL_BITS_SMALL 1292
#define DLL_BITS_LARGE 5130

extern const UCHAR mMsbTable[256];

// The number of bytes the I2C stream of a transaction takes (without building it).
ULONG dllI2CStreamLength(ULONG writeLength, ULONG readLength, UCHAR streamMode);
// Builds the I2C stream of one transaction into out (room for size bytes); returns its
// length, or 0 when it does not fit.
ULONG dllBuildI2CStream(UCHAR *out, ULONG size, ULONG writeLength, const UCHAR *writeBuffer,
                        ULONG readLength, UCHAR streamMode);
// Builds the SPI stream of a transfer (chip-select packet, data packets, the empty packets
// of chips of version 0x20) into out; returns its length, or 0 when it does not fit.
ULONG dllBuildSPIStream(UCHAR *out, ULONG size, ULONG chipSelect, ULONG length,
                        const UCHAR *buffer1, const UCHAR *buffer2, UCHAR streamMode,
                        UCHAR version);
// Builds the pin stream of a bit-level transfer; returns its length, or 0 when it does not fit.
ULONG dllBuildBitStream(UCHAR *out, ULONG size, ULONG count, const UCHAR *bits);

// Register pair write: wValue names the registers, wIndex their values (the first register
// in the low bytes).
inline BOOL dllWriteRegisters(ULONG index, UCHAR first, UCHAR second, UCHAR firstValue,
                              UCHAR secondValue) {
    return USBIO_VendorRequest(index, 0x40, REQ_WRITE_REG2, (ULONG)second << 8 | first,
                               (ULONG)secondValue << 8 | firstValue, NULL, NULL);
}

// Internal transfer behind USBIO_StreamSPI4 and USBIO_StreamSPI5 (not exported).
BOOL USBIO_StreamSPIx(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer,
                      PVOID ioBuffer2);

#endif
