// Exports whose code is not in this build yet. Each group is compiled only until the file
// that implements it joins the library and defines its KT750A_HAVE_ macro (see
// bridge/CMakeLists.txt); until then the calls fail the way the library reports failure,
// so that the export table is complete from the start.
#include "library.h"

#ifndef KT750A_HAVE_NOTIFY
// Fails without writing iStatus, so the caller must check the result before reading the status
// word.
extern "C" BOOL WINAPI USBIO_ReadInter(USBIO_DEVICE, PULONG) {
    return FALSE;
}

// Only the stop path exists so far: it clears the routine and waits for a running thread,
// aborting its pending wait. No thread can be started yet.
extern "C" BOOL WINAPI USBIO_SetIntRoutine(ULONG iIndex, PUSBIO_INT_ROUTINE iIntRoutine) {
    // Values of 16 or more would index past dllIntRoutine and dllIntThreadId, so they are refused
    // before either array is touched.
    if (!dllIsIndex(iIndex)) {
        return FALSE;
    }
    // Cleared before the wait loop so that a thread finishing its current wait finds no routine
    // and leaves its loop instead of waiting again.
    dllIntRoutine[iIndex].store(NULL, std::memory_order_relaxed);
    // The thread stores 0 here as its last act; until then, the abort is sent again through the
    // index's handle every 20 ms, so a wait that began after an earlier abort is also ended.
    while (dllIntThreadId[iIndex].load(std::memory_order_relaxed) != 0) {
        USBIO_AbortInter(iIndex);
        Sleep(20);
    }
    // TRUE only for a stop request; a non-null routine returns FALSE after any old thread has
    // stopped, and the routine stays cleared either way.
    return iIntRoutine == NULL;
}

// Returns FALSE for any arguments, a null routine included, so even a removal reports failure.
extern "C" BOOL WINAPI USBIO_SetDeviceNotify(ULONG, PCHAR, PUSBIO_NOTIFY_ROUTINE) {
    return FALSE;
}

extern "C" BOOL WINAPI USBIO_SetDeviceNotifyEx(ULONG, PCHAR, PUSBIO_NOTIFY_ROUTINE) {
    return FALSE;
}
#endif

#ifndef KT750A_HAVE_I2C
// Each call in this group returns FALSE and leaves its arguments and buffers unwritten.
extern "C" BOOL WINAPI USBIO_SetStream(ULONG, ULONG) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_SetDelaymS(ULONG, ULONG) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_StreamI2C(ULONG, ULONG, PVOID, ULONG, PVOID) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_ReadI2C(ULONG, UCHAR, UCHAR, PUCHAR) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_WriteI2C(ULONG, UCHAR, UCHAR, UCHAR) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_ReadEEPROM(ULONG, ULONG, ULONG, ULONG, PUCHAR) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_WriteEEPROM(ULONG, ULONG, ULONG, ULONG, PUCHAR) {
    return FALSE;
}
#endif

#ifndef KT750A_HAVE_SPI
// Same as the I2C group: FALSE, with no buffer read or written.
extern "C" BOOL WINAPI USBIO_StreamSPI3(ULONG, ULONG, ULONG, PVOID) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_StreamSPI4(ULONG, ULONG, ULONG, PVOID) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_StreamSPI5(ULONG, ULONG, ULONG, PVOID, PVOID) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_BitStreamSPI(ULONG, ULONG, PVOID) {
    return FALSE;
}
#endif

#ifndef KT750A_HAVE_PARALLEL
extern "C" BOOL WINAPI USBIO_SetParaMode(ULONG, ULONG) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_InitParallel(ULONG, ULONG) {
    return FALSE;
}
// The length is set to 0 before failing so a caller that reads it sees that no bytes moved;
// ioLength is written without a null check, so it must point to a ULONG.
extern "C" BOOL WINAPI USBIO_EppReadData(ULONG, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_EppReadAddr(ULONG, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_EppWriteData(ULONG, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_EppWriteAddr(ULONG, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_EppSetAddr(ULONG, UCHAR) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_MemReadAddr0(ULONG, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_MemReadAddr1(ULONG, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_MemWriteAddr0(ULONG, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_MemWriteAddr1(ULONG, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
// Fails without writing the input word.
extern "C" BOOL WINAPI USBIO_GetInput(ULONG, PULONG) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_SetOutput(ULONG, ULONG, ULONG, ULONG) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_Set_D5_D0(ULONG, ULONG, ULONG) {
    return FALSE;
}
#endif

#ifndef KT750A_HAVE_TRANSFER
// Like the parallel transfers, each read or write sets the length to 0 and fails; ioLength must
// not be null.
extern "C" BOOL WINAPI USBIO_ReadData(USBIO_DEVICE, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_ReadData0(USBIO_DEVICE, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_ReadData1(USBIO_DEVICE, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_WriteData(USBIO_DEVICE, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_WriteData0(USBIO_DEVICE, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_WriteData1(USBIO_DEVICE, PVOID, PULONG ioLength) {
    *ioLength = 0;
    return FALSE;
}
// Returns FALSE and writes neither the length nor the read buffer.
extern "C" BOOL WINAPI USBIO_WriteRead(ULONG, ULONG, PVOID, ULONG, ULONG, PULONG, PVOID) {
    return FALSE;
}
extern "C" BOOL WINAPI USBIO_SetBufUpload(USBIO_DEVICE, ULONG) {
    return FALSE;
}
// The result is a LONG, not a BOOL, and -1 is what these query calls return on failure.
extern "C" LONG WINAPI USBIO_QueryBufUpload(USBIO_DEVICE) {
    return -1;
}
extern "C" BOOL WINAPI USBIO_SetBufDownload(USBIO_DEVICE, ULONG) {
    return FALSE;
}
extern "C" LONG WINAPI USBIO_QueryBufDownload(USBIO_DEVICE) {
    return -1;
}
extern "C" BOOL WINAPI USBIO_SetupSerial(ULONG, ULONG, ULONG) {
    return FALSE;
}
#endif
