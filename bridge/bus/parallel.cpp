// Parallel port and pins: the parallel mode of each index with the automatic switch before
// EPP and memory-mode transfers, the status word, the output and direction groups, and the
// six lines D5-D0.
#include "bus/bus.h"

#define PARA_MODE_UNKNOWN 0xFF
#define PARA_MODE_EPP 0
#define PARA_MODE_EPP2 1
#define PARA_MODE_MEMORY 2

// The requested mode is cached per index only on success. A failed request stores
// PARA_MODE_UNKNOWN, which matches no mode in EnsureMode, so the next EPP or memory transfer asks
// the chip again.
extern "C" BOOL WINAPI USBIO_SetParaMode(ULONG iIndex, ULONG iMode) {
    if (!dllIsIndex(iIndex)) {
        return FALSE;
    }
    USBIO_REQUEST rq;
    dllInitRequest(&rq, USBIO_CMD_SET_PARA_MODE, 1);
    rq.data[0] = (UCHAR)iMode;
    BOOL ok = dllSendRequest(dllHandle[iIndex], &rq, DLL_RECORD_SIZE, DLL_RECORD_SIZE, NULL);
    dllParallelMode[iIndex] = ok ? (UCHAR)iMode : PARA_MODE_UNKNOWN;
    return ok;
}

extern "C" BOOL WINAPI USBIO_InitParallel(ULONG iIndex, ULONG iMode) {
    if (!dllIsIndex(iIndex)) {
        return FALSE;
    }
    // The mode goes in the high byte, and the low byte is 2 only for modes below 256. For example,
    // iMode 1 gives 0x0102, while iMode 0x100 gives 0.
    ULONG value = (iMode & 0xFF) << 8 | (iMode < 256 ? 2 : 0);
    BOOL ok = USBIO_VendorRequest(iIndex, 0x40, REQ_INIT_PARALLEL, value, 0, NULL, NULL);
    if (!ok) {
        dllParallelMode[iIndex] = PARA_MODE_UNKNOWN;
    } else if (iMode < 256) {
        dllParallelMode[iIndex] = (UCHAR)iMode;
    }
    return ok;
}

// Puts the index in the mode a transfer needs, unless it is there already.
static BOOL EnsureMode(ULONG index, BOOL memory) {
    UCHAR mode = dllParallelMode[index];
    // EPP transfers accept either EPP or EPP2, but memory transfers need the memory mode. An
    // unknown mode (0xFF) fails both tests.
    if (memory ? mode == PARA_MODE_MEMORY : (mode == PARA_MODE_EPP || mode == PARA_MODE_EPP2)) {
        return TRUE;
    }
    // When a switch is needed, an EPP transfer always switches to EPP, never to EPP2.
    return USBIO_SetParaMode(index, memory ? PARA_MODE_MEMORY : PARA_MODE_EPP);
}

typedef BOOL(WINAPI *TransferCall)(USBIO_DEVICE, PVOID, PULONG);

static BOOL ModeTransfer(ULONG index, BOOL memory, TransferCall call, PVOID buffer,
                         PULONG ioLength) {
    // When the index is invalid or the mode switch fails, *ioLength is set to 0 so the caller sees
    // that no bytes moved.
    if (!dllIsIndex(index) || !EnsureMode(index, memory)) {
        *ioLength = 0;
        return FALSE;
    }
    return call(index, buffer, ioLength);
}

// EPP data and memory address 0 go over the data0 pipe, and EPP address and memory address 1 go
// over data1. The mode flag decides which mode is ensured first.
extern "C" BOOL WINAPI USBIO_EppReadData(ULONG iIndex, PVOID oBuffer, PULONG ioLength) {
    return ModeTransfer(iIndex, FALSE, USBIO_ReadData0, oBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_EppReadAddr(ULONG iIndex, PVOID oBuffer, PULONG ioLength) {
    return ModeTransfer(iIndex, FALSE, USBIO_ReadData1, oBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_EppWriteData(ULONG iIndex, PVOID iBuffer, PULONG ioLength) {
    return ModeTransfer(iIndex, FALSE, USBIO_WriteData0, iBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_EppWriteAddr(ULONG iIndex, PVOID iBuffer, PULONG ioLength) {
    return ModeTransfer(iIndex, FALSE, USBIO_WriteData1, iBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_MemReadAddr0(ULONG iIndex, PVOID oBuffer, PULONG ioLength) {
    return ModeTransfer(iIndex, TRUE, USBIO_ReadData0, oBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_MemReadAddr1(ULONG iIndex, PVOID oBuffer, PULONG ioLength) {
    return ModeTransfer(iIndex, TRUE, USBIO_ReadData1, oBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_MemWriteAddr0(ULONG iIndex, PVOID iBuffer, PULONG ioLength) {
    return ModeTransfer(iIndex, TRUE, USBIO_WriteData0, iBuffer, ioLength);
}

extern "C" BOOL WINAPI USBIO_MemWriteAddr1(ULONG iIndex, PVOID iBuffer, PULONG ioLength) {
    return ModeTransfer(iIndex, TRUE, USBIO_WriteData1, iBuffer, ioLength);
}

// Sends one byte over the EPP address pipe, switching to EPP first if the cached mode is not EPP
// or EPP2.
extern "C" BOOL WINAPI USBIO_EppSetAddr(ULONG iIndex, UCHAR iAddr) {
    UCHAR address = iAddr;
    ULONG length = 1;
    return USBIO_EppWriteAddr(iIndex, &address, &length);
}

extern "C" BOOL WINAPI USBIO_GetInput(ULONG iIndex, PULONG iStatus) {
    if (!dllIsIndex(iIndex)) {
        return FALSE;
    }
    // Chips below version 0x20 get their input from USBIO_GetStatus instead of the CMD_GET_INPUT
    // command.
    if (dllUSBIO_VerIC[iIndex] < 0x20) {
        return USBIO_GetStatus(iIndex, iStatus);
    }
    UCHAR command = CMD_GET_INPUT;
    UCHAR reply[DLL_PACKET];
    // The reply is zeroed so that bytes the chip does not return read as 0.
    for (ULONG i = 0; i < sizeof(reply); i++) {
        reply[i] = 0;
    }
    ULONG got = 0;
    // Asks for one chunk of DLL_PACKET bytes. The status word takes byte 0 whole as bits 0-7, byte
    // 1 with bit 4 cleared as bits 8-15 (so bit 12 is always 0), and only bit 7 of byte 2 as bit
    // 23.
    if (!USBIO_WriteRead(iIndex, 1, &command, DLL_PACKET, 1, &got, reply)) {
        return FALSE;
    }
    *iStatus = reply[0] | (ULONG)(reply[1] & 0xEF) << 8 | (ULONG)(reply[2] & 0x80) << 16;
    return TRUE;
}

extern "C" BOOL WINAPI USBIO_SetOutput(ULONG iIndex, ULONG iEnable, ULONG iSetDirOut,
                                       ULONG iSetDataOut) {
    if (!dllIsIndex(iIndex)) {
        return FALSE;
    }
    // Line 12 is always driven as an output at level 0.
    UCHAR data0 = (UCHAR)iSetDataOut;
    UCHAR dir0 = (UCHAR)iSetDirOut;
    UCHAR data1 = (UCHAR)((iSetDataOut >> 8) & 0xEF);
    UCHAR dir1 = (UCHAR)((iSetDirOut >> 8) | 0x10);
    // Only bits 16-19 of the data reach the third group, which has no direction byte. For example,
    // data 0x0F1234 gives data0 0x34, data1 0x02 and data2 0x0F.
    UCHAR data2 = (UCHAR)((iSetDataOut >> 16) & 0x0F);
    if (dllUSBIO_VerIC[iIndex] >= 0x20) {
        UCHAR stream[11] = {CMD_SET_OUTPUT,
                            0x6A,
                            (UCHAR)(iEnable & 0x1F),
                            data1,
                            dir1,
                            data0,
                            dir0,
                            data2,
                            0,
                            0,
                            0};
        ULONG length = sizeof(stream);
        // Success needs at least 8 of the 11 stream bytes to be accepted.
        return USBIO_WriteData(iIndex, stream, &length) && length >= 8;
    }
    // On older chips, enable bits 0-1 pick the data and/or direction of group 0, and bits 2-3 do
    // the same for group 1. Each call names two registers and their values. When only one is
    // enabled, that register and value are given twice.
    switch (iEnable & 0x03) {
    case 0x03:
        if (!dllWriteRegisters(iIndex, 0x06, 0x16, data0, dir0)) {
            return FALSE;
        }
        break;
    case 0x02:
        if (!dllWriteRegisters(iIndex, 0x16, 0x16, dir0, dir0)) {
            return FALSE;
        }
        break;
    case 0x01:
        if (!dllWriteRegisters(iIndex, 0x06, 0x06, data0, data0)) {
            return FALSE;
        }
        break;
    default:
        break;
    }
    switch (iEnable & 0x0C) {
    case 0x0C:
        if (!dllWriteRegisters(iIndex, 0x05, 0x15, data1, dir1)) {
            return FALSE;
        }
        break;
    case 0x08:
        if (!dllWriteRegisters(iIndex, 0x15, 0x15, dir1, dir1)) {
            return FALSE;
        }
        break;
    case 0x04:
        if (!dllWriteRegisters(iIndex, 0x05, 0x05, data1, data1)) {
            return FALSE;
        }
        break;
    default:
        break;
    }
    // Enable bit 4 writes the third group's data to register 0x07.
    if ((iEnable & 0x10) && !dllWriteRegisters(iIndex, 0x07, 0x07, data2, data2)) {
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI USBIO_Set_D5_D0(ULONG iIndex, ULONG iSetDirOut, ULONG iSetDataOut) {
    if (!dllIsIndex(iIndex)) {
        return FALSE;
    }
    // Only the six low bits of each argument are kept.
    UCHAR dir = (UCHAR)(iSetDirOut & 0x3F);
    UCHAR data = (UCHAR)(iSetDataOut & 0x3F);
    if (dllUSBIO_VerIC[iIndex] < 0x20) {
        // Writes the same registers as group 0 of USBIO_SetOutput, so bits 6 and 7 of the data and
        // direction are written as 0.
        return dllWriteRegisters(iIndex, 0x06, 0x16, data, dir);
    }
    // On newer chips this is a pin stream: the command, the data tagged PIN_OUT, the direction
    // tagged PIN_DIR, then PIN_END. Success needs at least 3 of the 4 bytes to be accepted.
    UCHAR stream[4] = {CMD_PIN_STREAM, (UCHAR)(PIN_OUT | data), (UCHAR)(PIN_DIR | dir), PIN_END};
    ULONG length = sizeof(stream);
    return USBIO_WriteData(iIndex, stream, &length) && length >= 3;
}
