/* KT750A: interface of the bridge library for application developers.
 *
 * The library drives up to 16 USB bridge chips, named by a device index 0 to 15. Every
 * call returns its result alone: 0, -1 (INVALID_HANDLE_VALUE) or null on failure, never an
 * error code. Length arguments are in-out: pass the requested count, get back the count
 * moved (0 on failure). Calls are not serialised by the library; serialise them per index.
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

/* Devices, open and close. */
HANDLE WINAPI USBIO_OpenDevice(ULONG iIndex);
VOID WINAPI USBIO_CloseDevice(ULONG iIndex);
PCHAR WINAPI USBIO_GetDeviceName(ULONG iIndex);
HANDLE WINAPI USBIO_OpenDeviceEx(ULONG iIndex);
VOID WINAPI USBIO_CloseDeviceEx(ULONG iIndex);
PCHAR WINAPI USBIO_GetDeviceNameEx(ULONG iIndex);

/* Versions, descriptors and plain driver requests. */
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

/* Interrupt status and device-change notification. iDeviceID may be null (every device). */
BOOL WINAPI USBIO_ReadInter(USBIO_DEVICE iIndex, PULONG iStatus);
BOOL WINAPI USBIO_SetIntRoutine(ULONG iIndex, PUSBIO_INT_ROUTINE iIntRoutine);
BOOL WINAPI USBIO_SetDeviceNotify(ULONG iIndex, PCHAR iDeviceID,
                                  PUSBIO_NOTIFY_ROUTINE iNotifyRoutine);
BOOL WINAPI USBIO_SetDeviceNotifyEx(ULONG iIndex, PCHAR iDeviceID,
                                    PUSBIO_NOTIFY_ROUTINE iNotifyRoutine);

/* I2C and serial EEPROMs (iEepromID 0 to 12). */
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

/* SPI. */
BOOL WINAPI USBIO_StreamSPI3(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer);
BOOL WINAPI USBIO_StreamSPI4(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer);
BOOL WINAPI USBIO_StreamSPI5(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer,
                             PVOID ioBuffer2);
BOOL WINAPI USBIO_BitStreamSPI(ULONG iIndex, ULONG iLength, PVOID ioBuffer);

/* Parallel port (EPP and memory modes) and general-purpose pins. */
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

/* Bulk transfers, buffered modes and the chip's serial port. */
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
