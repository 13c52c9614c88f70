// Driver requests: the request record, versions, descriptors, status, resets, timeouts,
// exclusive mode, flush, pipe abort and reset, vendor requests and the raw pass-through.
#include "library.h"

// Descriptor lengths asked for are cut to this many bytes before the request is built.
#define DLL_MAX_DESCRIPTOR 1024

// A control request with no data stage beyond the standard record.
static BOOL SendControl(HANDLE handle, UCHAR requestType, UCHAR request, USHORT value, USHORT index,
                        USHORT length, USBIO_REQUEST *rq, DWORD *outCount) {
    // The 8-byte setup packet fills the record's data. The whole record is sent and the reply is
    // read back into the same rq, where callers find the returned data.
    dllInitRequest(rq, USBIO_CMD_CONTROL, 8);
    dllPutSetup(rq->data, requestType, request, value, index, length);
    return dllSendRequest(handle, rq, DLL_RECORD_SIZE, DLL_RECORD_SIZE, outCount);
}

// Carries one 32-bit value, with length telling the driver how many data bytes count: 0 for a
// reset, 1 for exclusive mode, 4 for a pipe number.
static BOOL SendSimple(USBIO_DEVICE device, ULONG command, ULONG length, ULONG value) {
    USBIO_REQUEST rq;
    dllInitRequest(&rq, command, length);
    dllPutU32(rq.data, value);
    return dllSendRequest(dllResolveHandle(device), &rq, DLL_RECORD_SIZE, DLL_RECORD_SIZE, NULL);
}

extern "C" ULONG WINAPI USBIO_GetVersion(VOID) {
    return USBIO_LIBRARY_VERSION;
}

// Raw pass-through. The caller's record is both sent and received with its data length plus the
// header. It returns the byte count the driver reports, or 0 for a bad handle, a null record or a
// failed request.
extern "C" ULONG WINAPI USBIO_DriverCommand(USBIO_DEVICE iIndex, PUSBIO_REQUEST ioCommand) {
    HANDLE handle = dllResolveHandle(iIndex);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE || ioCommand == NULL) {
        return 0;
    }
    DWORD size = ioCommand->length + DLL_HEADER_SIZE;
    DWORD count = 0;
    if (!dllSendRequest(handle, ioCommand, size, size, &count)) {
        return 0;
    }
    return count;
}

extern "C" ULONG WINAPI USBIO_GetDrvVersion(VOID) {
    // Asks through the first open handle in the table. It returns 0 when no handle is open or that
    // request fails, otherwise the reply's first data byte.
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        if (dllHandle[i] != INVALID_HANDLE_VALUE) {
            USBIO_REQUEST rq;
            dllInitRequest(&rq, USBIO_CMD_DRV_VERSION, 0);
            if (!dllSendRequest(dllHandle[i], &rq, DLL_RECORD_SIZE, DLL_RECORD_SIZE, NULL)) {
                return 0;
            }
            return rq.data[0];
        }
    }
    return 0;
}

extern "C" ULONG WINAPI USBIO_GetVerIC(ULONG iIndex) {
    if (!dllIsIndex(iIndex)) {
        return 0;
    }
    USBIO_REQUEST rq;
    if (SendControl(dllHandle[iIndex], 0xC0, REQ_GET_VERSION, 0, 0, 8, &rq, NULL)) {
        // The version is little-endian: data bytes 0x31 and 0x02 give 0x0231.
        return rq.data[0] + 256u * rq.data[1];
    }
    ULONG status;
    // When the version request fails but a status request still works, the chip is reported as
    // 0x10. When both fail, 0 is reported.
    return USBIO_GetStatus(iIndex, &status) ? 0x10 : 0;
}

// The number of descriptor bytes to hand back: what the driver says it returned, but never
// more than the caller asked for (the size of the caller's buffer) or than the reply holds.
static ULONG DescriptorCount(ULONG returned, ULONG requested, DWORD outCount) {
    // Example: returned 18, requested 64 and outCount of header + 18 give 18. An outCount no
    // larger than the header gives 0.
    ULONG inReply = outCount > DLL_HEADER_SIZE ? outCount - DLL_HEADER_SIZE : 0;
    ULONG n = returned < requested ? returned : requested;
    return n < inReply ? n : inReply;
}

// Sends a standard USB GET_DESCRIPTOR for the device descriptor (request 6, value 0x0100). It
// accepts a reply of up to requested bytes beyond the header. On failure *ioLength becomes 0.
extern "C" BOOL WINAPI USBIO_GetDeviceDescr(USBIO_DEVICE iIndex, PVOID oBuffer, PULONG ioLength) {
    if (*ioLength > DLL_MAX_DESCRIPTOR) {
        *ioLength = DLL_MAX_DESCRIPTOR;
    }
    ULONG requested = *ioLength;
    USBIO_REQUEST_1K rq;
    rq.command = USBIO_CMD_CONTROL;
    rq.length = 8;
    dllPutSetup(rq.data, 0x80, 6, 0x0100, 0, (USHORT)requested);
    DWORD count = 0;
    if (!dllSendRequest(dllResolveHandle(iIndex), &rq, DLL_RECORD_SIZE, requested + DLL_HEADER_SIZE,
                        &count)) {
        *ioLength = 0;
        return FALSE;
    }
    ULONG n = DescriptorCount(rq.length, requested, count);
    dllCopy(oBuffer, rq.data, n);
    *ioLength = n;
    return TRUE;
}

extern "C" BOOL WINAPI USBIO_GetConfigDescr(USBIO_DEVICE iIndex, PVOID oBuffer, PULONG ioLength) {
    if (*ioLength > DLL_MAX_DESCRIPTOR) {
        *ioLength = DLL_MAX_DESCRIPTOR;
    }
    ULONG requested = *ioLength;
    USBIO_REQUEST_1K rq;
    rq.command = USBIO_CMD_CONFIG_DESCR;
    rq.length = requested;
    DWORD count = 0;
    if (!dllSendRequest(dllResolveHandle(iIndex), &rq, DLL_HEADER_SIZE, requested + DLL_HEADER_SIZE,
                        &count)) {
        *ioLength = 0;
        return FALSE;
    }
    ULONG n = DescriptorCount(rq.length, requested, count);
    dllCopy(oBuffer, rq.data, n);
    *ioLength = n;
    return TRUE;
}

// Packs three reply bytes into one word. Byte 0 fills bits 0-7, byte 1 with bit 4 cleared fills
// bits 8-15, and only bit 7 of byte 2 lands in bit 23. Bytes 12 FF FF give 0x80EF12.
extern "C" BOOL WINAPI USBIO_GetStatus(USBIO_DEVICE iIndex, PULONG iStatus) {
    USBIO_REQUEST rq;
    if (!SendControl(dllResolveHandle(iIndex), 0xC0, REQ_GET_STATUS, 0, 0, 8, &rq, NULL)) {
        return FALSE;
    }
    *iStatus = rq.data[0] + (rq.data[1] & 0xEFu) * 256u + (rq.data[2] & 0x80u) * 65536u;
    return TRUE;
}

extern "C" BOOL WINAPI USBIO_ResetDevice(USBIO_DEVICE iIndex) {
    return SendSimple(iIndex, USBIO_CMD_RESET_DEVICE, 0, 0);
}

extern "C" BOOL WINAPI USBIO_SetTimeout(USBIO_DEVICE iIndex, ULONG iFirstTimeout,
                                        ULONG iSecondTimeout) {
    USBIO_REQUEST rq;
    // Eight data bytes: the first timeout at offset 0 and the second at offset 4.
    dllInitRequest(&rq, USBIO_CMD_SET_TIMEOUT, 8);
    dllPutU32(rq.data, iFirstTimeout);
    dllPutU32(rq.data + 4, iSecondTimeout);
    return dllSendRequest(dllResolveHandle(iIndex), &rq, DLL_RECORD_SIZE, DLL_RECORD_SIZE, NULL);
}

extern "C" BOOL WINAPI USBIO_SetExclusive(USBIO_DEVICE iIndex, ULONG iExclusive) {
    return SendSimple(iIndex, USBIO_CMD_SET_EXCLUSIVE, 1, iExclusive ? 1 : 0);
}

extern "C" BOOL WINAPI USBIO_AbortInter(USBIO_DEVICE iIndex) {
    return SendSimple(iIndex, USBIO_CMD_ABORT_PIPE, 4, USBIO_PIPE_INTERRUPT);
}

extern "C" BOOL WINAPI USBIO_AbortRead(USBIO_DEVICE iIndex) {
    return SendSimple(iIndex, USBIO_CMD_ABORT_PIPE, 4, USBIO_PIPE_READ);
}

extern "C" BOOL WINAPI USBIO_AbortWrite(USBIO_DEVICE iIndex) {
    return SendSimple(iIndex, USBIO_CMD_ABORT_PIPE, 4, USBIO_PIPE_WRITE);
}

extern "C" BOOL WINAPI USBIO_ResetInter(USBIO_DEVICE iIndex) {
    return SendSimple(iIndex, USBIO_CMD_RESET_PIPE, 4, USBIO_PIPE_INTERRUPT);
}

extern "C" BOOL WINAPI USBIO_ResetRead(USBIO_DEVICE iIndex) {
    return SendSimple(iIndex, USBIO_CMD_RESET_PIPE, 4, USBIO_PIPE_READ);
}

extern "C" BOOL WINAPI USBIO_ResetWrite(USBIO_DEVICE iIndex) {
    return SendSimple(iIndex, USBIO_CMD_RESET_PIPE, 4, USBIO_PIPE_WRITE);
}

extern "C" BOOL WINAPI USBIO_FlushBuffer(ULONG iIndex) {
    // Refused for an invalid index or a chip version below 0x20, using the version cached in
    // dllUSBIO_VerIC.
    if (!dllIsIndex(iIndex) || dllUSBIO_VerIC[iIndex] < 0x20) {
        return FALSE;
    }
    // The three pipe resets run first and their results are ignored. Only the flush control
    // request decides the return value.
    USBIO_ResetInter(iIndex);
    USBIO_ResetRead(iIndex);
    USBIO_ResetWrite(iIndex);
    USBIO_REQUEST rq;
    return SendControl(dllHandle[iIndex], 0x40, REQ_FLUSH, 0, 0, 0, &rq, NULL);
}

extern "C" BOOL WINAPI USBIO_VendorRequest(USBIO_DEVICE iIndex, ULONG iRequestType, ULONG iRequest,
                                           ULONG iValue, ULONG iIndexValue, PVOID ioBuffer,
                                           PULONG ioLength) {
    USBIO_REQUEST rq;
    DWORD count = 0;
    // The caller's length is cut to 16 bits to fit the setup packet's wLength.
    USHORT wLength = ioLength != NULL ? (USHORT)*ioLength : 0;
    if (!SendControl(dllResolveHandle(iIndex), (UCHAR)iRequestType, (UCHAR)iRequest, (USHORT)iValue,
                     (USHORT)iIndexValue, wLength, &rq, &count)) {
        return FALSE;
    }
    if (ioLength == NULL) {
        return TRUE;
    }
    ULONG n = count < *ioLength ? count : *ioLength;
    // The reply has room for 32 data bytes; longer requests are cut there.
    if (n > sizeof(rq.data)) {
        n = sizeof(rq.data);
    }
    // With no buffer the call still succeeds but reports 0 bytes.
    if (ioBuffer == NULL) {
        n = 0;
    } else if (n != 0) {
        dllCopy(ioBuffer, rq.data, n);
    }
    *ioLength = n;
    return TRUE;
}
