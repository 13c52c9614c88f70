// Bulk transfers over the chip's pipes (plain, "data0" and "data1"), the combined
// write-then-read request that carries every command stream, the driver's buffered upload
// and download switches, and the setup of the chip's serial port.
#include "bus/bus.h"

// Transfers up to this many bytes use a record on the stack.
#define DLL_STACK_DATA 1024

// The record of a transfer of *ioLength bytes: the stack record up to 1024 bytes, an
// allocated 4104-byte one above (the count capped at 4096). When the allocation fails the
// transfer shrinks to what the stack record carries rather than failing; the caller sees
// the shorter count.
typedef WorkBuffer<DLL_HEADER_SIZE + DLL_STACK_DATA> TransferRecord;

static UCHAR *SizeTransferRecord(TransferRecord *record, PULONG ioLength) {
    if (*ioLength <= DLL_STACK_DATA) {
        return record->bytes;
    }
    if (*ioLength > DLL_MAX_TRANSFER) {
        *ioLength = DLL_MAX_TRANSFER;
    }
    if (!record->Grow(DLL_HEADER_SIZE + DLL_MAX_TRANSFER)) {
        *ioLength = DLL_STACK_DATA;
    }
    return record->bytes;
}

static BOOL ReadPipe(USBIO_DEVICE device, ULONG command, ULONG minimum, PVOID oBuffer,
                     PULONG ioLength) {
    TransferRecord work;
    UCHAR *record = SizeTransferRecord(&work, ioLength);
    ULONG wanted = *ioLength;
    ULONG asked = wanted < minimum ? minimum : wanted;
    dllPutU32(record, command);
    dllPutU32(record + 4, asked);
    if (!dllSendRequest(dllResolveHandle(device), record, DLL_HEADER_SIZE, asked + DLL_HEADER_SIZE,
                        NULL)) {
        *ioLength = 0;
        return FALSE;
    }
    // Bytes the driver delivers beyond the caller's count are dropped.
    ULONG n = dllGetU32(record + 4);
    if (n > wanted) {
        n = wanted;
    }
    dllCopy(oBuffer, record + DLL_HEADER_SIZE, n);
    *ioLength = n;
    return TRUE;
}

static BOOL WritePipe(USBIO_DEVICE device, ULONG command, PVOID iBuffer, PULONG ioLength) {
    TransferRecord work;
    UCHAR *record = SizeTransferRecord(&work, ioLength);
    ULONG count = *ioLength;
    dllPutU32(record, command);
    dllPutU32(record + 4, count);
    dllCopy(record + DLL_HEADER_SIZE, iBuffer, count);
    BOOL ok = dllSendRequest(dllResolveHandle(device), record, count + DLL_HEADER_SIZE,
                             DLL_HEADER_SIZE, NULL);
    *ioLength = ok ? dllGetU32(record + 4) : 0;
    return ok;
}

extern "C" BOOL WINAPI USBIO_ReadData(USBIO_DEVICE iIndex, PVOID oBuffer, PULONG ioLength) {
    return ReadPipe(iIndex, USBIO_CMD_READ_DATA, DLL_PACKET, oBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_ReadData0(USBIO_DEVICE iIndex, PVOID oBuffer, PULONG ioLength) {
    return ReadPipe(iIndex, USBIO_CMD_READ_DATA0, 0, oBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_ReadData1(USBIO_DEVICE iIndex, PVOID oBuffer, PULONG ioLength) {
    return ReadPipe(iIndex, USBIO_CMD_READ_DATA1, 0, oBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_WriteData(USBIO_DEVICE iIndex, PVOID iBuffer, PULONG ioLength) {
    return WritePipe(iIndex, USBIO_CMD_WRITE_DATA, iBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_WriteData0(USBIO_DEVICE iIndex, PVOID iBuffer, PULONG ioLength) {
    return WritePipe(iIndex, USBIO_CMD_WRITE_DATA0, iBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_WriteData1(USBIO_DEVICE iIndex, PVOID iBuffer, PULONG ioLength) {
    return WritePipe(iIndex, USBIO_CMD_WRITE_DATA1, iBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_WriteRead(ULONG iIndex, ULONG iWriteLength, PVOID iWriteBuffer,
                                       ULONG iReadStep, ULONG iReadTimes, PULONG oReadLength,
                                       PVOID oReadBuffer) {
    if (!dllIsIndex(iIndex)) {
        return FALSE;
    }
    // The product of chunk size and count is checked by division so that a product that
    // wraps round 32 bits cannot pass for a small total.
    if (iReadStep == 0 || iReadTimes == 0) {
        return FALSE;
    }
    if (iReadTimes > DLL_MAX_TRANSFER / iReadStep) {
        return FALSE;
    }
    ULONG total = iReadStep * iReadTimes;
    ULONG larger = total > iWriteLength ? total : iWriteLength;
    if (larger > DLL_MAX_TRANSFER) {
        return FALSE;
    }
    // Write-read records: the write bytes are followed by the chunk size and the chunk count.
    WorkBuffer<DLL_HEADER_SIZE + DLL_STACK_DATA + 8> work;
    if (larger > DLL_STACK_DATA && !work.Grow(DLL_HEADER_SIZE + DLL_MAX_TRANSFER + 8)) {
        return FALSE;
    }
    UCHAR *record = work.bytes;
    dllPutU32(record, USBIO_CMD_WRITE_READ);
    dllPutU32(record + 4, iWriteLength + 8);
    dllCopy(record + DLL_HEADER_SIZE, iWriteBuffer, iWriteLength);
    dllPutU32(record + DLL_HEADER_SIZE + iWriteLength, iReadStep);
    dllPutU32(record + DLL_HEADER_SIZE + iWriteLength + 4, iReadTimes);
    BOOL ok =
        dllSendRequest(dllHandle[iIndex], record, iWriteLength + 16, total + DLL_HEADER_SIZE, NULL);
    ULONG n = 0;
    if (ok) {
        // The caller's buffer holds the total it asked for; a driver that claims more is
        // cut there.
        n = dllGetU32(record + 4);
        if (n > total) {
            n = total;
        }
        dllCopy(oReadBuffer, record + DLL_HEADER_SIZE, n);
    }
    if (oReadLength != NULL) {
        *oReadLength = n;
    }
    return ok;
}

static BOOL BufferedMode(USBIO_DEVICE device, ULONG command, UCHAR value, LONG *count) {
    USBIO_REQUEST rq;
    dllInitRequest(&rq, command, 1);
    rq.data[0] = value;
    if (!dllSendRequest(dllResolveHandle(device), &rq, DLL_RECORD_SIZE, DLL_RECORD_SIZE, NULL)) {
        return FALSE;
    }
    if (count != NULL) {
        *count = (LONG)dllGetU32(rq.data);
    }
    return TRUE;
}

extern "C" BOOL WINAPI USBIO_SetBufUpload(USBIO_DEVICE iIndex, ULONG iEnableOrClear) {
    return BufferedMode(iIndex, USBIO_CMD_BUF_UPLOAD, iEnableOrClear ? 2 : 0, NULL);
}

extern "C" LONG WINAPI USBIO_QueryBufUpload(USBIO_DEVICE iIndex) {
    LONG count = -1;
    return BufferedMode(iIndex, USBIO_CMD_BUF_UPLOAD, 1, &count) ? count : -1;
}

extern "C" BOOL WINAPI USBIO_SetBufDownload(USBIO_DEVICE iIndex, ULONG iEnableOrClear) {
    return BufferedMode(iIndex, USBIO_CMD_BUF_DOWNLOAD, iEnableOrClear ? 2 : 0, NULL);
}

extern "C" LONG WINAPI USBIO_QueryBufDownload(USBIO_DEVICE iIndex) {
    LONG count = -1;
    return BufferedMode(iIndex, USBIO_CMD_BUF_DOWNLOAD, 1, &count) ? count : -1;
}

// Line modes 0 to 4 (none, odd, even, mark, space parity). Chips of version 0x30 and above
// take a 16550-style line control byte in register 0x18; older ones keep bits 4 and 6 of
// register 0x18, set bit 7 for a parity mode and take the parity kind in register 0x25.
static const UCHAR mSerialLineNew[5] = {0xC3, 0xCB, 0xDB, 0xEB, 0xFB};
static const UCHAR mSerialParityOld[5] = {0, 6, 7, 5, 4};

// Prescaler and divisor byte of a baud rate; FALSE when no divisor byte can express it.
static BOOL SerialDivisor(ULONG baud, UCHAR *prescaler, UCHAR *divisor) {
    if (baud == 307200 || baud == 921600) {
        *prescaler = 7;
        *divisor = baud == 307200 ? 0xD9 : 0xF3;
        return TRUE;
    }
    LONG base;
    if (baud >= 23530) {
        *prescaler = 3;
        base = 6000000;
    } else if (baud >= 2942) {
        *prescaler = 2;
        base = 750000;
    } else if (baud >= 368) {
        *prescaler = 1;
        base = 93750;
    } else {
        *prescaler = 0;
        base = 11719;
    }
    LONG rate = (LONG)baud;
    LONG q = (base / rate) & 0xFF;
    if (q == 0 || q == 255) {
        return FALSE;
    }
    // The divisor nearer to the wanted rate; a tie keeps the smaller one.
    if (base / q - rate > rate - base / (q + 1)) {
        q++;
    }
    *divisor = (UCHAR)(256 - q);
    return TRUE;
}

extern "C" BOOL WINAPI USBIO_SetupSerial(ULONG iIndex, ULONG iParityMode, ULONG iBaudRate) {
    if (!dllIsIndex(iIndex) || iParityMode > 4 || iBaudRate < 50 || iBaudRate > 3000000) {
        return FALSE;
    }
    UCHAR current[2] = {0, 0};
    ULONG length = 2;
    if (!USBIO_VendorRequest(iIndex, 0xC0, REQ_READ_REG2, 0x1824, 0, current, &length) ||
        length != 2 || (current[0] & 0x80) == 0) {
        return FALSE;
    }
    BOOL newLayout = dllUSBIO_VerIC[iIndex] >= 0x30;
    UCHAR line;
    UCHAR parity;
    if (newLayout) {
        line = mSerialLineNew[iParityMode];
        parity = 0;
    } else {
        line = (UCHAR)((current[1] & 0x50) | (iParityMode != 0 ? 0x80 : 0));
        parity = mSerialParityOld[iParityMode];
    }
    if (!dllWriteRegisters(iIndex, 0x25, 0x18, parity, line)) {
        return FALSE;
    }
    UCHAR prescaler;
    UCHAR divisor;
    if (!SerialDivisor(iBaudRate, &prescaler, &divisor)) {
        return FALSE;
    }
    if (newLayout) {
        prescaler |= 0x80;
    }
    if (!dllWriteRegisters(iIndex, 0x12, 0x13, prescaler, divisor)) {
        return FALSE;
    }
    ULONG t;
    if (iBaudRate < 30000) {
        t = 20000000 / iBaudRate + 500;
    } else if (iBaudRate < 200000) {
        t = 30000000 / iBaudRate + 1000;
    } else {
        t = 2000;
    }
    ULONG v = (t + t / 2 + 255) / 256;
    if (v > 254) {
        v = 254;
    }
    return dllWriteRegisters(iIndex, 0x0F, 0x2C, 0, (UCHAR)v);
}
