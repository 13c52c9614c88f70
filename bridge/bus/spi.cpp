// SPI: one-stream and two-stream transfers as SPI command streams with an optional chip
// select driven by a pin stream around them, the bit-level pin stream, and the bit-order
// reversal table.
#include "bus/stream.h"

#define KT750A_R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define KT750A_R4(n)                                                                               \
    KT750A_R2(n), KT750A_R2(n + 2 * 16), KT750A_R2(n + 1 * 16), KT750A_R2(n + 3 * 16)
#define KT750A_R6(n) KT750A_R4(n), KT750A_R4(n + 2 * 4), KT750A_R4(n + 1 * 4), KT750A_R4(n + 3 * 4)

// Entry i is i with its eight bits in reverse order.
const UCHAR mMsbTable[256] = {KT750A_R6(0), KT750A_R6(2), KT750A_R6(1), KT750A_R6(3)};

// Levels of D5-D0 for each chip select (the selected line low) and for none.
static const UCHAR mChipSelect[4] = {0x36, 0x35, 0x33, 0x27};
#define SPI_SELECT_IDLE 0x37
#define SPI_CHUNK 31
#define BIT_CHUNK 7
#define BIT_MAX 1024

static inline BOOL RefusesSpi(UCHAR version) {
    return version >= 0x25 && version <= 0x2F;
}

// A second buffer below 4 is not a buffer: it marks a one-stream transfer.
static inline BOOL TwoStream(const void *buffer2) {
    return (ULONG_PTR)buffer2 >= 4;
}

// The data bytes of stream slots first to first + count - 1: the bytes of buffer1, or in
// two-stream mode a half of a byte of each buffer per slot, in the caller's bit order.
static void PackSpiSlots(UCHAR *p, ULONG first, ULONG count, const UCHAR *buffer1,
                         const UCHAR *buffer2, BOOL reverse) {
    if (!TwoStream(buffer2)) {
        const UCHAR *b = buffer1 + first;
        if (reverse) {
            for (ULONG i = 0; i < count; i++) {
                p[i] = mMsbTable[b[i]];
            }
        } else {
            dllCopy(p, b, count);
        }
        return;
    }
    for (ULONG i = 0; i < count; i++) {
        ULONG slot = first + i;
        UCHAR b1 = buffer1[slot / 2];
        UCHAR b2 = buffer2[slot / 2];
        if (reverse) {
            b1 = mMsbTable[b1];
            b2 = mMsbTable[b2];
        }
        p[i] = (slot & 1) == 0 ? (UCHAR)((b1 & 0x0F) << 4 | (b2 & 0x0F))
                               : (UCHAR)((b1 & 0xF0) | (b2 >> 4));
    }
}

ULONG dllBuildSPIStream(UCHAR *out, ULONG size, ULONG chipSelect, ULONG length,
                        const UCHAR *buffer1, const UCHAR *buffer2, UCHAR streamMode,
                        UCHAR version) {
    const BOOL reverse = (streamMode & 0x80) != 0;
    StreamWriter w = StreamOn(out, size);
    if (chipSelect & 0x80) {
        StreamPut(&w, CMD_PIN_STREAM);
        StreamPut(&w, (UCHAR)(PIN_OUT | mChipSelect[chipSelect & 3]));
        StreamPut(&w, PIN_DIR | 0x3F);
        StreamPut(&w, PIN_END);
        StreamPad(&w, StreamRoom(&w));
    }
    for (ULONG k = 0; k < length && !w.full;) {
        ULONG slots = length - k < SPI_CHUNK ? length - k : SPI_CHUNK;
        StreamPut(&w, CMD_SPI_STREAM);
        UCHAR *p = StreamTake(&w, slots);
        if (p != NULL) {
            PackSpiSlots(p, k, slots, buffer1, buffer2, reverse);
        }
        k += slots;
        // Chips of version 0x20 take an empty packet after every full one.
        if (version == 0x20 && StreamRoom(&w) == DLL_PACKET) {
            StreamPad(&w, DLL_PACKET);
        }
    }
    return StreamLength(&w);
}

BOOL USBIO_StreamSPIx(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer,
                      PVOID ioBuffer2) {
    if (!dllIsIndex(iIndex) || dllUSBIO_VerIC[iIndex] < 0x20 || iLength > DLL_MAX_TRANSFER) {
        return FALSE;
    }
    WorkBuffer<DLL_SPI_SMALL> work;
    if (iLength > 512 && !work.Grow(DLL_SPI_LARGE)) {
        return FALSE;
    }
    UCHAR mode = dllUSBIO_StreamMode[iIndex];
    const BOOL reverse = (mode & 0x80) != 0;
    const BOOL two = TwoStream(ioBuffer2);
    UCHAR *buffer1 = (UCHAR *)ioBuffer;
    UCHAR *buffer2 = (UCHAR *)ioBuffer2;
    ULONG n = dllBuildSPIStream(work.bytes, work.size, iChipSelect, iLength, buffer1,
                                two ? buffer2 : NULL, mode, dllUSBIO_VerIC[iIndex]);
    // The received bytes land in the working buffer, not in the caller's: the chip answers
    // in 31-byte chunks and the last one may carry more than the caller's buffer holds.
    ULONG got = 0;
    BOOL ok = n != 0 &&
              USBIO_WriteRead(iIndex, n, work.bytes, SPI_CHUNK,
                              (iLength + SPI_CHUNK - 1) / SPI_CHUNK, &got, work.bytes) &&
              got == iLength;
    BOOL released = TRUE;
    if (iChipSelect & 0x80) {
        UCHAR idle[3] = {CMD_PIN_STREAM, (UCHAR)(PIN_OUT | SPI_SELECT_IDLE), PIN_END};
        ULONG length = sizeof(idle);
        released = USBIO_WriteData(iIndex, idle, &length) && length >= 2;
    }
    if (ok && released) {
        if (!two) {
            for (ULONG i = 0; i < iLength; i++) {
                buffer1[i] = reverse ? mMsbTable[work.bytes[i]] : work.bytes[i];
            }
        } else {
            for (ULONG j = 0; j < iLength / 2; j++) {
                UCHAR e = work.bytes[2 * j];
                UCHAR f = work.bytes[2 * j + 1];
                UCHAR b1 = (UCHAR)((f & 0xF0) | (e >> 4));
                UCHAR b2 = (UCHAR)((f << 4) | (e & 0x0F));
                buffer1[j] = reverse ? mMsbTable[b1] : b1;
                buffer2[j] = reverse ? mMsbTable[b2] : b2;
            }
        }
    }
    return released ? ok : FALSE;
}

extern "C" BOOL WINAPI USBIO_StreamSPI4(ULONG iIndex, ULONG iChipSelect, ULONG iLength,
                                        PVOID ioBuffer) {
    if (!dllIsIndex(iIndex) || RefusesSpi(dllUSBIO_VerIC[iIndex])) {
        return FALSE;
    }
    UCHAR mode = dllUSBIO_StreamMode[iIndex];
    if ((mode & 0x04) && !USBIO_SetStream(iIndex, mode & 0xFB)) {
        return FALSE;
    }
    return USBIO_StreamSPIx(iIndex, iChipSelect, iLength, ioBuffer, (PVOID)1);
}

extern "C" BOOL WINAPI USBIO_StreamSPI5(ULONG iIndex, ULONG iChipSelect, ULONG iLength,
                                        PVOID ioBuffer, PVOID ioBuffer2) {
    if (!dllIsIndex(iIndex) || RefusesSpi(dllUSBIO_VerIC[iIndex])) {
        return FALSE;
    }
    // Both buffers are read and rewritten for count bytes: without a real second buffer
    // the transfer would run past the first one.
    if (!TwoStream(ioBuffer2)) {
        return FALSE;
    }
    UCHAR mode = dllUSBIO_StreamMode[iIndex];
    if (!(mode & 0x04) && !USBIO_SetStream(iIndex, mode | 0x04)) {
        return FALSE;
    }
    // A count whose double would wrap round 32 bits is passed on as too long.
    ULONG length = iLength <= DLL_MAX_TRANSFER / 2 ? 2 * iLength : DLL_MAX_TRANSFER + 1;
    return USBIO_StreamSPIx(iIndex, iChipSelect, length, ioBuffer, ioBuffer2);
}

extern "C" BOOL WINAPI USBIO_StreamSPI3(ULONG, ULONG, ULONG, PVOID) {
    return FALSE;
}

ULONG dllBuildBitStream(UCHAR *out, ULONG size, ULONG count, const UCHAR *bits) {
    StreamWriter w = StreamOn(out, size);
    for (ULONG i = 0; i < count && !w.full; i += BIT_CHUNK) {
        ULONG group = count - i < BIT_CHUNK ? count - i : BIT_CHUNK;
        StreamPut(&w, CMD_PIN_STREAM);
        for (ULONG b = 0; b < group; b++) {
            UCHAR e = (UCHAR)(bits[i + b] & 0x37);
            StreamPut(&w, (UCHAR)(PIN_OUT | e));
            StreamPut(&w, (UCHAR)(PIN_OUT | 0x08 | e)); // clock (D3) high
            StreamPut(&w, PIN_IN);
            StreamPut(&w, (UCHAR)(PIN_OUT | e));
        }
        StreamPut(&w, PIN_END);
        StreamPad(&w, 2);
    }
    return StreamLength(&w);
}

extern "C" BOOL WINAPI USBIO_BitStreamSPI(ULONG iIndex, ULONG iLength, PVOID ioBuffer) {
    if (!dllIsIndex(iIndex) || dllUSBIO_VerIC[iIndex] < 0x20 || iLength == 0 || iLength > BIT_MAX) {
        return FALSE;
    }
    WorkBuffer<DLL_BITS_SMALL> work;
    if (iLength > 256 && !work.Grow(DLL_BITS_LARGE)) {
        return FALSE;
    }
    ULONG n = dllBuildBitStream(work.bytes, work.size, iLength, (const UCHAR *)ioBuffer);
    // As for the byte streams, the samples come back into the working buffer: the last
    // 7-byte chunk may carry more than the caller's count.
    ULONG got = 0;
    if (n == 0 ||
        !USBIO_WriteRead(iIndex, n, work.bytes, BIT_CHUNK, (iLength + BIT_CHUNK - 1) / BIT_CHUNK,
                         &got, work.bytes) ||
        got != iLength) {
        return FALSE;
    }
    dllCopy(ioBuffer, work.bytes, iLength);
    return TRUE;
}
