/* KT750A: interface of the bridge library for application developers. The reference of
 * every call (parameters, result, when it fails) is docs/KT750A.md.
 *
 * The library drives up to 16 USB bridge chips, named by a device index 0 to 15. Every
 * call returns its result alone: 0, -1 (INVALID_HANDLE_VALUE) or null on failure, never an
 * error code. Calls that take an index only (ULONG iIndex) fail with an index of 16 or more.
 * Length arguments are in-out: pass the requested count, get back the count moved (0 on
 * failure). A success never reports more bytes than the driver moved or returned, nor more
 * than asked, and never hands back bytes the driver did not return; calls with a fixed
 * answer (status, version, byte) fail when the reply lacks it. Calls are not serialised by
 * the library; serialise them per index.
 *
 * Argument widths: indexes, counts and flags are 32 bits. Driver handles, and the arguments
 * that take either a device index (0 to 15) or a driver handle (16 and above, as returned
 * by USBIO_OpenDevice), are pointer wide (USBIO_DEVICE), so 64-bit programs can pass a
 * handle. On 32-bit Windows every export is __stdcall (WINAPI) with an undecorated name;
 * link with the import library or load the functions by name or ordinal.
 */
#ifndef KT750A_H
#define KT750A_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USBIO_MAX_NUMBER 16 /* device indexes 0 to 15 */
#define USBIO_PACKET_LENGTH 32
#define USBIO_MAX_BUFFER_LENGTH 4096
#define USBIO_LIBRARY_VERSION 0x21

/* Index-or-handle argument: a device index 0 to 15, or a driver handle cast to it. */
typedef ULONG_PTR USBIO_DEVICE;

/* The driver request record: used as input and output of the one driver control code.
 * The standard record carries 32 bytes of data; transfers use longer ones. */
#define IOCTL_USBIO_REQUEST 0x00223CD0u
#pragma pack(push, 1)
typedef struct _USBIO_REQUEST {
    ULONG command; /* USBIO_CMD_... */
    ULONG length;  /* data bytes in, bytes returned or transferred out */
    UCHAR data[USBIO_PACKET_LENGTH];
} USBIO_REQUEST, *PUSBIO_REQUEST;
#pragma pack(pop)

#define USBIO_CMD_DRV_VERSION 1
#define USBIO_CMD_CONFIG_DESCR 2
#define USBIO_CMD_CONTROL 4
#define USBIO_CMD_READ_INTER 5
#define USBIO_CMD_READ_DATA 6
#define USBIO_CMD_WRITE_DATA 7
#define USBIO_CMD_SET_TIMEOUT 9
#define USBIO_CMD_SET_EXCLUSIVE 11
#define USBIO_CMD_RESET_DEVICE 12
#define USBIO_CMD_RESET_PIPE 13
#define USBIO_CMD_ABORT_PIPE 14
#define USBIO_CMD_SET_PARA_MODE 15
#define USBIO_CMD_READ_DATA0 16
#define USBIO_CMD_READ_DATA1 17
#define USBIO_CMD_WRITE_DATA0 18
#define USBIO_CMD_WRITE_DATA1 19
#define USBIO_CMD_WRITE_READ 20
#define USBIO_CMD_BUF_UPLOAD 32
#define USBIO_CMD_BUF_DOWNLOAD 33

/* Pipe selectors of USBIO_CMD_RESET_PIPE and USBIO_CMD_ABORT_PIPE. */
#define USBIO_PIPE_INTERRUPT 5
#define USBIO_PIPE_READ 6
#define USBIO_PIPE_WRITE 7

/* Vendor control requests (bRequest) of the chip. */
#define REQ_GET_STATUS 0x52
#define REQ_I2C_LEGACY 0x53
#define REQ_I2C_READ 0x54
#define REQ_GET_VERSION 0x5F
#define REQ_READ_REG2 0x95
#define REQ_WRITE_REG2 0x9A
#define REQ_INIT_PARALLEL 0xB1
#define REQ_FLUSH 0xB2

/* Events passed to a device-change notify routine. */
#define NOTIFY_REMOVE_COMPLETE 0
#define NOTIFY_REMOVE_PENDING 1
#define NOTIFY_ARRIVAL 3

/* Interrupt routine: receives the 12-bit interrupt status. */
typedef VOID(CALLBACK *PUSBIO_INT_ROUTINE)(ULONG iStatus);
/* Device-change notify routine: receives NOTIFY_ARRIVAL, NOTIFY_REMOVE_PENDING or
 * NOTIFY_REMOVE_COMPLETE. */
typedef VOID(CALLBACK *PUSBIO_NOTIFY_ROUTINE)(ULONG iEvent);

/* Devices, open and close. The open calls return the driver handle (-1 on failure) and
 * record it and the chip version for the index; OpenDevice takes the index-th present chip,
 * OpenDeviceEx the chip the index has claimed in the machine-wide table (claiming the next
 * unclaimed one when it has none). CloseDevice stops the index's interrupt thread and closes
 * it; CloseDeviceEx also releases the claim. GetDeviceName: the index-th present chip's path,
 * null when there is none; GetDeviceNameEx: the claimed path, empty when none (never null). */
HANDLE WINAPI USBIO_OpenDevice(ULONG iIndex);
VOID WINAPI USBIO_CloseDevice(ULONG iIndex);
PCHAR WINAPI USBIO_GetDeviceName(ULONG iIndex);
HANDLE WINAPI USBIO_OpenDeviceEx(ULONG iIndex);
VOID WINAPI USBIO_CloseDeviceEx(ULONG iIndex);
PCHAR WINAPI USBIO_GetDeviceNameEx(ULONG iIndex);

/* Versions, descriptors and plain driver requests. GetVersion: 0x21. DriverCommand: the
 * driver's output byte count, 0 on failure (handle 0 or -1 fails without I/O). GetDrvVersion:
 * the driver version through the first open index, 0 when none. GetVerIC: the 16-bit chip
 * version; 0x10 when only the status request is answered, 0 when neither is. Descriptor
 * lengths are capped at 1024. GetStatus: bits 0-7 first status byte, 8-15 second (bit 12
 * clear), bit 23 bit 7 of the third; fails when the reply lacks the three bytes. FlushBuffer
 * fails on chips below version 0x20. The others return 1 when the driver did it. */
ULONG WINAPI USBIO_GetVersion(VOID);
ULONG WINAPI USBIO_DriverCommand(USBIO_DEVICE iIndex, PUSBIO_REQUEST ioCommand);
ULONG WINAPI USBIO_GetDrvVersion(VOID);
ULONG WINAPI USBIO_GetVerIC(ULONG iIndex);
BOOL WINAPI USBIO_GetDeviceDescr(USBIO_DEVICE iIndex, PVOID oBuffer, PULONG ioLength);
BOOL WINAPI USBIO_GetConfigDescr(USBIO_DEVICE iIndex, PVOID oBuffer, PULONG ioLength);
BOOL WINAPI USBIO_GetStatus(USBIO_DEVICE iIndex, PULONG iStatus);
BOOL WINAPI USBIO_ResetDevice(USBIO_DEVICE iIndex);
BOOL WINAPI USBIO_SetTimeout(USBIO_DEVICE iIndex, ULONG iFirstTimeout, ULONG iSecondTimeout);
BOOL WINAPI USBIO_SetExclusive(USBIO_DEVICE iIndex, ULONG iExclusive);
BOOL WINAPI USBIO_FlushBuffer(ULONG iIndex);
BOOL WINAPI USBIO_AbortInter(USBIO_DEVICE iIndex);
BOOL WINAPI USBIO_AbortRead(USBIO_DEVICE iIndex);
BOOL WINAPI USBIO_AbortWrite(USBIO_DEVICE iIndex);
BOOL WINAPI USBIO_ResetInter(USBIO_DEVICE iIndex);
BOOL WINAPI USBIO_ResetRead(USBIO_DEVICE iIndex);
BOOL WINAPI USBIO_ResetWrite(USBIO_DEVICE iIndex);

/* Interrupt status and device-change notification. ReadInter: one 12-bit status report
 * (fails when the reply lacks it). SetIntRoutine: stops the index's interrupt thread and,
 * with a routine, starts one that calls it for every report that carries its status (0
 * when no thread starts). The
 * notify calls remove the index's registration (index above 15 taken as 15) and, with a
 * routine, register one that is called with NOTIFY_ARRIVAL/REMOVE_PENDING/REMOVE_COMPLETE for
 * chips whose path contains iDeviceID (any case; null: every chip; 64 characters or more:
 * refused). The Ex family without an ID follows the chip the index has claimed. Routines run
 * on the registering thread while it dispatches window messages. */
BOOL WINAPI USBIO_ReadInter(USBIO_DEVICE iIndex, PULONG iStatus);
BOOL WINAPI USBIO_SetIntRoutine(ULONG iIndex, PUSBIO_INT_ROUTINE iIntRoutine);
BOOL WINAPI USBIO_SetDeviceNotify(ULONG iIndex, PCHAR iDeviceID,
                                  PUSBIO_NOTIFY_ROUTINE iNotifyRoutine);
BOOL WINAPI USBIO_SetDeviceNotifyEx(ULONG iIndex, PCHAR iDeviceID,
                                    PUSBIO_NOTIFY_ROUTINE iNotifyRoutine);

/* I2C and serial EEPROMs; the stream calls need chip version 0x20 or above. StreamI2C: write
 * then read in one transaction, each at most 4096 bytes; fails unless the whole stream was
 * taken and exactly iReadLength bytes came back. ReadI2C/WriteI2C: one register byte of a
 * 7-bit device. The EEPROM calls take a type (iEepromID) and do not check the address
 * against the part, whose end wraps round to its start:
 *
 *   type  part     capacity  page   address bytes   type  part     capacity  page
 *      0  24C01         128     8   1                  7  24C128     16384    64
 *      1  24C02         256     8   1                  8  24C256     32768    64
 *      2  24C04         512    16   1                  9  24C512     65536   128
 *      3  24C08        1024    16   1                 10  24C1024   131072   128
 *      4  24C16        2048    16   1                 11  24C2048   262144   128
 *      5  24C32        4096    32   2                 12  24C4096   524288   128
 *      6  24C64        8192    32   2 (types 5 to 12)
 *
 * WriteEEPROM writes page by page with a 10 ms pause after each page. */
BOOL WINAPI USBIO_SetStream(ULONG iIndex, ULONG iMode);
BOOL WINAPI USBIO_SetDelaymS(ULONG iIndex, ULONG iDelay);
BOOL WINAPI USBIO_StreamI2C(ULONG iIndex, ULONG iWriteLength, PVOID iWriteBuffer, ULONG iReadLength,
                            PVOID oReadBuffer);
BOOL WINAPI USBIO_ReadI2C(ULONG iIndex, UCHAR iDevice, UCHAR iAddr, PUCHAR oByte);
BOOL WINAPI USBIO_WriteI2C(ULONG iIndex, UCHAR iDevice, UCHAR iAddr, UCHAR iByte);
BOOL WINAPI USBIO_ReadEEPROM(ULONG iIndex, ULONG iEepromID, ULONG iAddr, ULONG iLength,
                             PUCHAR oBuffer);
BOOL WINAPI USBIO_WriteEEPROM(ULONG iIndex, ULONG iEepromID, ULONG iAddr, ULONG iLength,
                              PUCHAR iBuffer);

/* SPI (chip version 0x20 or above; StreamSPI4/5 refuse 0x25 to 0x2F). iChipSelect bit 7 drives
 * select 0-3 (bits 0-1) low around the transfer. The buffers are replaced by the bytes
 * received; success needs exactly the count back. StreamSPI5 moves two buffers of iLength
 * bytes four bits at a time. StreamSPI3 always fails. BitStreamSPI: one byte per bit period
 * (levels of D0, D1, D2, D4, D5), replaced by the pins sampled; 1 to 1024 bits. */
BOOL WINAPI USBIO_StreamSPI3(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer);
BOOL WINAPI USBIO_StreamSPI4(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer);
BOOL WINAPI USBIO_StreamSPI5(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer,
                             PVOID ioBuffer2);
BOOL WINAPI USBIO_BitStreamSPI(ULONG iIndex, ULONG iLength, PVOID ioBuffer);

/* Parallel port (EPP and memory modes) and general-purpose pins. The EPP calls switch to mode
 * 0 unless in mode 0 or 1, the memory calls to mode 2, then transfer like ReadData0/1 and
 * WriteData0/1. GetInput: the status word as GetStatus (fails when the reply lacks three
 * bytes). SetOutput: iEnable bit 0 data 0-7, bit 1 directions 0-7, bit 2 data 8-15, bit 3
 * directions 8-15, bit 4 data 16-19 (1 = output; line 12 always an output at 0). */
BOOL WINAPI USBIO_SetParaMode(ULONG iIndex, ULONG iMode);
BOOL WINAPI USBIO_InitParallel(ULONG iIndex, ULONG iMode);
BOOL WINAPI USBIO_EppReadData(ULONG iIndex, PVOID oBuffer, PULONG ioLength);
BOOL WINAPI USBIO_EppReadAddr(ULONG iIndex, PVOID oBuffer, PULONG ioLength);
BOOL WINAPI USBIO_EppWriteData(ULONG iIndex, PVOID iBuffer, PULONG ioLength);
BOOL WINAPI USBIO_EppWriteAddr(ULONG iIndex, PVOID iBuffer, PULONG ioLength);
BOOL WINAPI USBIO_EppSetAddr(ULONG iIndex, UCHAR iAddr);
BOOL WINAPI USBIO_MemReadAddr0(ULONG iIndex, PVOID oBuffer, PULONG ioLength);
BOOL WINAPI USBIO_MemReadAddr1(ULONG iIndex, PVOID oBuffer, PULONG ioLength);
BOOL WINAPI USBIO_MemWriteAddr0(ULONG iIndex, PVOID iBuffer, PULONG ioLength);
BOOL WINAPI USBIO_MemWriteAddr1(ULONG iIndex, PVOID iBuffer, PULONG ioLength);
BOOL WINAPI USBIO_GetInput(ULONG iIndex, PULONG iStatus);
BOOL WINAPI USBIO_SetOutput(ULONG iIndex, ULONG iEnable, ULONG iSetDirOut, ULONG iSetDataOut);
BOOL WINAPI USBIO_Set_D5_D0(ULONG iIndex, ULONG iSetDirOut, ULONG iSetDataOut);

/* Bulk transfers, buffered modes and the chip's serial port. Transfers move at most 4096
 * bytes (the count is capped and written back); the count returned is what the driver
 * returned or reports written, at most what was asked. WriteRead: write, then read up to
 * iReadStep x iReadTimes bytes (0 or above 4096 fails without I/O). The queries return the
 * driver's count, -1 on failure. SetupSerial: mode 0 none, 1 odd, 2 even, 3 mark, 4 space
 * parity, 50 to 3000000 baud. */
BOOL WINAPI USBIO_ReadData(USBIO_DEVICE iIndex, PVOID oBuffer, PULONG ioLength);
BOOL WINAPI USBIO_ReadData0(USBIO_DEVICE iIndex, PVOID oBuffer, PULONG ioLength);
BOOL WINAPI USBIO_ReadData1(USBIO_DEVICE iIndex, PVOID oBuffer, PULONG ioLength);
BOOL WINAPI USBIO_WriteData(USBIO_DEVICE iIndex, PVOID iBuffer, PULONG ioLength);
BOOL WINAPI USBIO_WriteData0(USBIO_DEVICE iIndex, PVOID iBuffer, PULONG ioLength);
BOOL WINAPI USBIO_WriteData1(USBIO_DEVICE iIndex, PVOID iBuffer, PULONG ioLength);
BOOL WINAPI USBIO_WriteRead(ULONG iIndex, ULONG iWriteLength, PVOID iWriteBuffer, ULONG iReadStep,
                            ULONG iReadTimes, PULONG oReadLength, PVOID oReadBuffer);
BOOL WINAPI USBIO_SetBufUpload(USBIO_DEVICE iIndex, ULONG iEnableOrClear);
LONG WINAPI USBIO_QueryBufUpload(USBIO_DEVICE iIndex);
BOOL WINAPI USBIO_SetBufDownload(USBIO_DEVICE iIndex, ULONG iEnableOrClear);
LONG WINAPI USBIO_QueryBufDownload(USBIO_DEVICE iIndex);
BOOL WINAPI USBIO_SetupSerial(ULONG iIndex, ULONG iParityMode, ULONG iBaudRate);

#ifdef __cplusplus
}
#endif

#endif
