// I2C: the stream mode byte and stream delay, I2C transactions as command streams (chips of
// version 0x20 and above) or as one-byte control requests with status polling (older chips),
// and serial EEPROM reads and writes for the thirteen EEPROM types.
#include "bus/stream.h"

#define I2C_LEGACY_POLLS 100
#define EEPROM_TYPES 13
#define EEPROM_CHUNK 1024

static const UCHAR mEepromPage[EEPROM_TYPES] = {8,  8,  16,  16,  16,  32, 32,
                                                64, 64, 128, 128, 128, 128};

static inline BOOL StreamsAvailable(ULONG index) {
    return dllIsIndex(index) && dllUSBIO_VerIC[index] >= 0x20;
}

extern "C" BOOL WINAPI USBIO_SetStream(ULONG iIndex, ULONG iMode) {
    if (!StreamsAvailable(iIndex)) {
        return FALSE;
    }
    // The new mode is kept even when the chip does not get it: the library's idea of the
    // mode is what the caller last asked for.
    dllUSBIO_StreamMode[iIndex] = (UCHAR)(iMode & 0x8F);
    UCHAR stream[3] = {CMD_I2C_STREAM, (UCHAR)(I2C_SET_MODE | (iMode & 0x0F)), I2C_END};
    ULONG length = sizeof(stream);
    return USBIO_WriteData(iIndex, stream, &length) && length >= 2;
}

extern "C" BOOL WINAPI USBIO_SetDelaymS(ULONG iIndex, ULONG iDelay) {
    if (!StreamsAvailable(iIndex)) {
        return FALSE;
    }
    while (iDelay > 0) {
        ULONG step = iDelay < 15 ? iDelay : 15;
        UCHAR stream[3] = {CMD_I2C_STREAM, (UCHAR)(I2C_DELAY_MS | step), I2C_END};
        ULONG length = sizeof(stream);
        if (!USBIO_WriteData(iIndex, stream, &length)) {
            return FALSE;
        }
        iDelay -= step;
    }
    return TRUE;
}

// Before a command that needs more than least bytes of its packet: a packet with least
// bytes or fewer left is closed, and a new packet starts with its command byte. Returns the
// bytes left in the packet.
static ULONG MakeRoom(StreamWriter *w, ULONG least) {
    if (StreamRoom(w) <= least) {
        StreamPad(w, StreamRoom(w));
    }
    if (StreamRoom(w) == DLL_PACKET) {
        StreamPut(w, CMD_I2C_STREAM);
    }
    return StreamRoom(w);
}

static ULONG BuildI2C(StreamWriter *w, ULONG writeLength, const UCHAR *writeBuffer,
                      ULONG readLength, UCHAR streamMode) {
    StreamPut(w, CMD_I2C_STREAM);
    if ((streamMode & 0x03) == 0) {
        StreamPut(w, I2C_SPEED_PAD);
        StreamPut(w, I2C_SPEED_PAD);
    }
    StreamPut(w, I2C_START);
    ULONG done = 0;
    while (done < writeLength) {
        // A write takes its command, at least one data byte and room for what follows.
        ULONG chunk = MakeRoom(w, 2) - 2;
        if (chunk > writeLength - done) {
            chunk = writeLength - done;
        }
        StreamPut(w, (UCHAR)(I2C_OUT | chunk));
        StreamPutBytes(w, writeBuffer + done, chunk);
        done += chunk;
    }
    if (readLength != 0) {
        // The repeated start, the device byte with its command and a read command share a
        // packet.
        MakeRoom(w, 3);
        if (writeLength >= 2) {
            StreamPut(w, I2C_START);
            StreamPut(w, I2C_OUT | 1);
            StreamPut(w, (UCHAR)(writeBuffer[0] | 1));
        } else if (writeLength == 1) {
            // The device byte alone was written: it becomes the read's device byte.
            w->n--;
            StreamPut(w, (UCHAR)(writeBuffer[0] | 1));
        }
        ULONG j = 1;
        while (j < readLength) {
            MakeRoom(w, 1);
            ULONG chunk = readLength - j < DLL_PACKET ? readLength - j : DLL_PACKET;
            StreamPut(w, (UCHAR)(I2C_IN | chunk));
            if (chunk == DLL_PACKET) {
                // A request for 32 bytes (0xE0) closes its packet.
                StreamPad(w, StreamRoom(w));
            }
            j += chunk;
        }
        MakeRoom(w, 1);
        StreamPut(w, I2C_IN);
    }
    MakeRoom(w, 1);
    StreamPut(w, I2C_STOP);
    StreamPut(w, I2C_END);
    return StreamLength(w);
}

ULONG dllI2CStreamLength(ULONG writeLength, ULONG readLength, UCHAR streamMode) {
    StreamWriter w = StreamOn(NULL, 0);
    UCHAR first = 0xA0;
    return BuildI2C(&w, writeLength, &first, readLength, streamMode);
}

ULONG dllBuildI2CStream(UCHAR *out, ULONG size, ULONG writeLength, const UCHAR *writeBuffer,
                        ULONG readLength, UCHAR streamMode) {
    StreamWriter w = StreamOn(out, size);
    return BuildI2C(&w, writeLength, writeBuffer, readLength, streamMode);
}

extern "C" BOOL WINAPI USBIO_StreamI2C(ULONG iIndex, ULONG iWriteLength, PVOID iWriteBuffer,
                                       ULONG iReadLength, PVOID oReadBuffer) {
    if (!StreamsAvailable(iIndex) || iWriteLength > DLL_MAX_TRANSFER ||
        iReadLength > DLL_MAX_TRANSFER) {
        return FALSE;
    }
    UCHAR mode = dllUSBIO_StreamMode[iIndex];
    // The stream is measured before it is built. One request carries at most 4096 stream
    // bytes: a longer stream (a long write, or a long write together with a long read) is
    // refused rather than sent cut. The working buffer also receives the read, whose chunks
    // may bring up to 31 bytes more than asked; it is the allocated one whenever the
    // stream or the read would not fit the small one.
    ULONG streamLength = dllI2CStreamLength(iWriteLength, iReadLength, mode);
    if (streamLength > DLL_MAX_TRANSFER) {
        return FALSE;
    }
    ULONG chunks = (iReadLength + DLL_PACKET - 1) / DLL_PACKET;
    ULONG received = chunks * DLL_PACKET;
    WorkBuffer<DLL_I2C_SMALL> work;
    ULONG larger = iWriteLength > iReadLength ? iWriteLength : iReadLength;
    if ((larger > 1024 || streamLength > work.size || received > work.size) &&
        !work.Grow(DLL_I2C_LARGE)) {
        return FALSE;
    }
    ULONG n = dllBuildI2CStream(work.bytes, work.size, iWriteLength, (const UCHAR *)iWriteBuffer,
                                iReadLength, mode);
    if (n == 0) {
        return FALSE;
    }
    if (iReadLength == 0) {
        ULONG length = n;
        return USBIO_WriteData(iIndex, work.bytes, &length);
    }
    ULONG got = 0;
    if (!USBIO_WriteRead(iIndex, n, work.bytes, DLL_PACKET, chunks, &got, work.bytes) ||
        got != iReadLength) {
        return FALSE;
    }
    dllCopy(oReadBuffer, work.bytes, iReadLength);
    return TRUE;
}

// Legacy I2C: the chip reports the end of a control-request transfer in bit 0 of status
// byte 5 (set while busy) and the byte read in status byte 4.
static BOOL PollLegacy(ULONG index, UCHAR *value) {
    for (ULONG poll = 0; poll < I2C_LEGACY_POLLS; poll++) {
        UCHAR status[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        ULONG length = sizeof(status);
        if (!USBIO_VendorRequest(index, 0xC0, REQ_GET_STATUS, 0, 0, status, &length)) {
            return FALSE;
        }
        if ((status[5] & 0x01) == 0) {
            if (value != NULL) {
                *value = status[4];
            }
            return TRUE;
        }
    }
    return FALSE;
}

extern "C" BOOL WINAPI USBIO_ReadI2C(ULONG iIndex, UCHAR iDevice, UCHAR iAddr, PUCHAR oByte) {
    if (!dllIsIndex(iIndex)) {
        return FALSE;
    }
    ULONG device = (ULONG)iDevice * 2;
    if (dllUSBIO_VerIC[iIndex] >= 0x20) {
        UCHAR value = 0;
        ULONG length = 1;
        if (!USBIO_VendorRequest(iIndex, 0xC0, REQ_I2C_READ, (ULONG)iAddr << 8, device << 8 | 1,
                                 &value, &length) ||
            length == 0) {
            return FALSE;
        }
        *oByte = value;
        return TRUE;
    }
    if (!USBIO_VendorRequest(iIndex, 0x40, REQ_I2C_LEGACY, 0, (device | 1) << 8 | iAddr, NULL,
                             NULL)) {
        return FALSE;
    }
    return PollLegacy(iIndex, oByte);
}

extern "C" BOOL WINAPI USBIO_WriteI2C(ULONG iIndex, UCHAR iDevice, UCHAR iAddr, UCHAR iByte) {
    if (!dllIsIndex(iIndex)) {
        return FALSE;
    }
    ULONG device = (ULONG)iDevice * 2;
    if (!USBIO_VendorRequest(iIndex, 0x40, REQ_I2C_LEGACY, iByte, device << 8 | iAddr, NULL,
                             NULL)) {
        return FALSE;
    }
    return PollLegacy(iIndex, NULL);
}

// Device byte and address bytes of an EEPROM transfer; returns the header length. Address
// bits beyond the type's addressing are carried in device byte bits 1-3 (and dropped
// above them: the library does not check capacities).
static ULONG EepromHeader(ULONG type, ULONG address, UCHAR *header) {
    if (type <= 4) {
        header[0] = (UCHAR)(0xA0 | ((address >> 7) & 0x0E));
        header[1] = (UCHAR)address;
        return 2;
    }
    header[0] = (UCHAR)(0xA0 | ((address >> 15) & 0x0E));
    header[1] = (UCHAR)(address >> 8);
    header[2] = (UCHAR)address;
    return 3;
}

extern "C" BOOL WINAPI USBIO_ReadEEPROM(ULONG iIndex, ULONG iEepromID, ULONG iAddr, ULONG iLength,
                                        PUCHAR oBuffer) {
    if (iEepromID >= EEPROM_TYPES) {
        return FALSE;
    }
    while (iLength > 0) {
        UCHAR header[3];
        ULONG headerLength = EepromHeader(iEepromID, iAddr, header);
        ULONG count = iLength < EEPROM_CHUNK ? iLength : EEPROM_CHUNK;
        if (!USBIO_StreamI2C(iIndex, headerLength, header, count, oBuffer)) {
            return FALSE;
        }
        iAddr += count;
        oBuffer += count;
        iLength -= count;
    }
    return TRUE;
}

extern "C" BOOL WINAPI USBIO_WriteEEPROM(ULONG iIndex, ULONG iEepromID, ULONG iAddr, ULONG iLength,
                                         PUCHAR iBuffer) {
    if (iEepromID >= EEPROM_TYPES) {
        return FALSE;
    }
    ULONG page = mEepromPage[iEepromID];
    while (iLength > 0) {
        UCHAR block[256];
        ULONG headerLength = EepromHeader(iEepromID, iAddr, block);
        ULONG count = page - iAddr % page;
        if (count > iLength) {
            count = iLength;
        }
        dllCopy(block + headerLength, iBuffer, count);
        if (!USBIO_StreamI2C(iIndex, headerLength + count, block, 0, NULL)) {
            return FALSE;
        }
        // The EEPROM's write cycle: the chip waits before the next page is sent.
        USBIO_SetDelaymS(iIndex, 10);
        iAddr += count;
        iBuffer += count;
        iLength -= count;
    }
    return TRUE;
}
