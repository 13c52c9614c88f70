// SPI: one-stream and two-stream transfers as SPI command streams with an optional chip
// select driven by a pin stream around them, the bit-level pin stream, and the bit-order
// reversal table.
#include "bus/bus.h"

#define KT750A_R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define KT750A_R4(n)                                                                               \
    KT750A_R2(n), KT750A_R2(n + 2 * 16), KT750A_R2(n + 1 * 16), KT750A_R2(n + 3 * 16)
#define KT750A_R6(n) KT750A_R4(n), KT750A_R4(n + 2 * 4), KT750A_R4(n + 1 * 4), KT750A_R4(n + 3 * 4)

// Entry i is i with its eight bits in reverse order.
const UCHAR mMsbTable[256] = {KT750A_R6(0), KT750A_R6(2), KT750A_R6(1), KT750A_R6(3)};

// Levels of D5-D0 for each chip select (the selected line low) and for none.
static const UCHAR mChipSelect[4] = {0x36, 0x35, 0x33, 0x27};
static const UCHAR kSelectIdle = 0x37;
static const ULONG kSpiChunk = 31;
static const ULONG kBitChunk = 7;
static const ULONG kMaxBits = 1024;

static inline BOOL RefusesSpi(UCHAR version) {
    return version >= 0x25 && version <= 0x2F;
}

// A second buffer below 4 is not a buffer: it marks a one-stream transfer.
static inline BOOL TwoStream(const void *buffer2) {
    return (ULONG_PTR)buffer2 >= 4;
}

ULONG dllBuildSPIStream(UCHAR *out, ULONG size, ULONG chipSelect, ULONG length,
                        const UCHAR *buffer1, const UCHAR *buffer2, UCHAR streamMode,
                        UCHAR version) {
    const BOOL reverse = (streamMode & 0x80) != 0;
    const BOOL two = TwoStream(buffer2);
    ULONG n = 0;
    if (chipSelect & 0x80) {
        if (size < DLL_PACKET) {
            return 0;
        }
        out[0] = CMD_PIN_STREAM;
        out[1] = (UCHAR)(PIN_OUT | mChipSelect[chipSelect & 3]);
        out[2] = PIN_DIR | 0x3F;
        out[3] = PIN_END;
        for (ULONG i = 4; i < DLL_PACKET; i++) {
            out[i] = 0;
        }
        n = DLL_PACKET;
    }
    ULONG k = 0;
    while (k < length) {
        ULONG slots = length - k < kSpiChunk ? length - k : kSpiChunk;
        if (n + 1 + slots > size) {
            return 0;
        }
        out[n++] = CMD_SPI_STREAM;
        UCHAR *p = out + n;
        if (!two) {
            const UCHAR *s = buffer1 + k;
            if (reverse) {
                for (ULONG i = 0; i < slots; i++) {
                    p[i] = mMsbTable[s[i]];
                }
            } else {
                for (ULONG i = 0; i < slots; i++) {
                    p[i] = s[i];
                }
            }
        } else {
            for (ULONG i = 0; i < slots; i++) {
                ULONG slot = k + i;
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
        n += slots;
        k += slots;
        // Chips of version 0x20 take an empty packet after every full one.
        if (version == 0x20 && n % DLL_PACKET == 0) {
            if (n + DLL_PACKET > size) {
                return 0;
            }
            for (ULONG i = 0; i < DLL_PACKET; i++) {
                out[n + i] = 0;
            }
            n += DLL_PACKET;
        }
    }
    return n;
}

BOOL USBIO_StreamSPIx(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer,
                      PVOID ioBuffer2) {
    if (!dllIsIndex(iIndex) || dllUSBIO_VerIC[iIndex] < 0x20 || iLength > DLL_MAX_TRANSFER) {
        return FALSE;
    }
    UCHAR small[DLL_SPI_SMALL];
    UCHAR *work = small;
    ULONG workSize = sizeof(small);
    HLOCAL allocated = NULL;
    if (iLength > 512) {
        allocated = LocalAlloc(LMEM_FIXED, DLL_SPI_LARGE);
        if (allocated == NULL) {
            return FALSE;
        }
        work = (UCHAR *)allocated;
        workSize = DLL_SPI_LARGE;
    }
    UCHAR mode = dllUSBIO_StreamMode[iIndex];
    const BOOL reverse = (mode & 0x80) != 0;
    const BOOL two = TwoStream(ioBuffer2);
    UCHAR *buffer1 = (UCHAR *)ioBuffer;
    UCHAR *buffer2 = (UCHAR *)ioBuffer2;
    ULONG n = dllBuildSPIStream(work, workSize, iChipSelect, iLength, buffer1, two ? buffer2 : NULL,
                                mode, dllUSBIO_VerIC[iIndex]);
    // The received bytes land in the working buffer, not in the caller's: the chip answers
    // in 31-byte chunks and the last one may carry more than the caller's buffer holds.
    ULONG got = 0;
    BOOL ok = n != 0 &&
              USBIO_WriteRead(iIndex, n, work, kSpiChunk, (iLength + kSpiChunk - 1) / kSpiChunk,
                              &got, work) &&
              got == iLength;
    BOOL released = TRUE;
    if (iChipSelect & 0x80) {
        UCHAR idle[3] = {CMD_PIN_STREAM, (UCHAR)(PIN_OUT | kSelectIdle), PIN_END};
        ULONG length = sizeof(idle);
        released = USBIO_WriteData(iIndex, idle, &length) && length >= 2;
    }
    if (ok && released) {
        if (!two) {
            for (ULONG i = 0; i < iLength; i++) {
                buffer1[i] = reverse ? mMsbTable[work[i]] : work[i];
            }
        } else {
            for (ULONG j = 0; j < iLength / 2; j++) {
                UCHAR e = work[2 * j];
                UCHAR f = work[2 * j + 1];
                UCHAR b1 = (UCHAR)((f & 0xF0) | (e >> 4));
                UCHAR b2 = (UCHAR)((f << 4) | (e & 0x0F));
                buffer1[j] = reverse ? mMsbTable[b1] : b1;
                buffer2[j] = reverse ? mMsbTable[b2] : b2;
            }
        }
    }
    if (allocated != NULL) {
        LocalFree(allocated);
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
    ULONG n = 0;
    for (ULONG i = 0; i < count; i += kBitChunk) {
        ULONG group = count - i < kBitChunk ? count - i : kBitChunk;
        if (n + 4 * group + 4 > size) {
            return 0;
        }
        out[n++] = CMD_PIN_STREAM;
        for (ULONG b = 0; b < group; b++) {
            UCHAR e = (UCHAR)(bits[i + b] & 0x37);
            out[n++] = (UCHAR)(PIN_OUT | e);
            out[n++] = (UCHAR)(PIN_OUT | 0x08 | e); // clock (D3) high
            out[n++] = PIN_IN;
            out[n++] = (UCHAR)(PIN_OUT | e);
        }
        out[n++] = PIN_END;
        out[n++] = 0;
        out[n++] = 0;
    }
    return n;
}

extern "C" BOOL WINAPI USBIO_BitStreamSPI(ULONG iIndex, ULONG iLength, PVOID ioBuffer) {
    if (!dllIsIndex(iIndex) || dllUSBIO_VerIC[iIndex] < 0x20 || iLength == 0 ||
        iLength > kMaxBits) {
        return FALSE;
    }
    UCHAR small[DLL_BITS_SMALL];
    UCHAR *work = small;
    ULONG workSize = sizeof(small);
    HLOCAL allocated = NULL;
    if (iLength > 256) {
        allocated = LocalAlloc(LMEM_FIXED, DLL_BITS_LARGE);
        if (allocated == NULL) {
            return FALSE;
        }
        work = (UCHAR *)allocated;
        workSize = DLL_BITS_LARGE;
    }
    ULONG n = dllBuildBitStream(work, workSize, iLength, (const UCHAR *)ioBuffer);
    // As for the byte streams, the samples come back into the working buffer: the last
    // 7-byte chunk may carry more than the caller's count.
    ULONG got = 0;
    BOOL ok = n != 0 &&
              USBIO_WriteRead(iIndex, n, work, kBitChunk, (iLength + kBitChunk - 1) / kBitChunk,
                              &got, work) &&
              got == iLength;
    if (ok) {
        dllCopy(ioBuffer, work, iLength);
    }
    if (allocated != NULL) {
        LocalFree(allocated);
    }
    return ok;
}
