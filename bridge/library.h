// Internal declarations of the bridge library, shared by its source files: the device
// table, the request helpers and the internal calls that the bus and notification code use.
// Devices and the driver are reached only through the driver seam (driver.h).
#ifndef KT750A_LIBRARY_H
#define KT750A_LIBRARY_H

#include "KT750A.h"
#include "driver.h"

#include <atomic>

#define DLL_DEVICES 16
#define DLL_NAME_SIZE 128
// The standard request record and the header (command and length) of every record.
#define DLL_RECORD_SIZE 40
#define DLL_HEADER_SIZE 8

// Records of the driver requests. The standard record is USBIO_REQUEST (40 bytes);
// descriptor reads use the 1032-byte one (bulk transfers build theirs in a WorkBuffer).
#pragma pack(push, 1)
typedef struct _USBIO_REQUEST_1K {
    ULONG command;
    ULONG length;
    UCHAR data[1024];
} USBIO_REQUEST_1K;
#pragma pack(pop)

// Device table (per process).
extern HANDLE dllHandle[DLL_DEVICES];
extern UCHAR dllUSBIO_VerIC[DLL_DEVICES];
extern UCHAR dllParallelMode[DLL_DEVICES];
extern UCHAR dllUSBIO_StreamMode[DLL_DEVICES];
extern CHAR dllDeviceName[DLL_DEVICES][DLL_NAME_SIZE];
// The interrupt thread and the calls that start and stop it share these two words.
extern std::atomic<PUSBIO_INT_ROUTINE> dllIntRoutine[DLL_DEVICES];
extern std::atomic<DWORD> dllIntThreadId[DLL_DEVICES];
// 1 while the index was opened by USBIO_OpenDeviceEx (its device is the claimed path).
extern UCHAR dllOpenedEx[DLL_DEVICES];

// Claim table shared by every process that loads the library.
#ifdef _WIN32
extern CHAR dllDeviceNameEx[DLL_DEVICES][DLL_NAME_SIZE];
#else
extern CHAR (*const dllDeviceNameEx)[DLL_NAME_SIZE];
#endif

extern const GUID USBIO_Guid;

// Device table helpers.
PCHAR CmpSubStrInStr(PCHAR text, PCHAR pattern);
ULONG GetUsedIndex(ULONG count);
VOID GetUnusedDeviceName(PCHAR dest, ULONG index);
BOOL IsDeviceExist(PCHAR path);
BOOL IsDeviceNameUsed(PCHAR path);
BOOL IsDeviceIndexUsable(ULONG index);
// The path the interrupt thread of an index opens: the claimed path for an index opened
// with USBIO_OpenDeviceEx (the enumeration slot may name another device), else the path
// enumerated for the index.
PCHAR dllInterruptPath(ULONG index);

// Library entry point.
extern "C" BOOL WINAPI DLLMain(HINSTANCE module, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI USBIO_VendorRequest(USBIO_DEVICE iIndex, ULONG iRequestType, ULONG iRequest,
                                           ULONG iValue, ULONG iIndexValue, PVOID ioBuffer,
                                           PULONG ioLength);

// An index-or-handle argument: indexes 0 to 15 name the device table, larger values are
// driver handles.
inline HANDLE dllResolveHandle(USBIO_DEVICE device) {
    return device < DLL_DEVICES ? dllHandle[device] : (HANDLE)device;
}

// Calls that take only an index refuse indexes outside the table instead of reading past it.
inline BOOL dllIsIndex(ULONG index) {
    return index < DLL_DEVICES;
}

// The one way a request reaches the driver: synchronous, the record as input and output.
inline BOOL dllSendRequest(HANDLE handle, PVOID record, DWORD inSize, DWORD outSize,
                           DWORD *outCount) {
    DWORD count = 0;
    BOOL ok = DrvRequest(handle, IOCTL_USBIO_REQUEST, record, inSize, outSize, &count);
    if (outCount != NULL) {
        *outCount = ok ? count : 0;
    }
    return ok;
}

// A standard record with the command and length set and the data zero-filled.
inline void dllInitRequest(USBIO_REQUEST *rq, ULONG command, ULONG length) {
    rq->command = command;
    rq->length = length;
    for (ULONG i = 0; i < sizeof(rq->data); i++) {
        rq->data[i] = 0;
    }
}

// A driver handle on a device path for synchronous requests (attributes
// FILE_ATTRIBUTE_NORMAL) or for overlapped ones (FILE_FLAG_OVERLAPPED).
inline HANDLE dllOpenPath(LPCSTR path, DWORD attributes) {
    return DrvOpen(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                   OPEN_EXISTING, attributes);
}

// Little-endian fields of a record's data.
inline void dllPutU32(UCHAR *p, ULONG value) {
    p[0] = (UCHAR)value;
    p[1] = (UCHAR)(value >> 8);
    p[2] = (UCHAR)(value >> 16);
    p[3] = (UCHAR)(value >> 24);
}

inline ULONG dllGetU32(const UCHAR *p) {
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

inline void dllPutSetup(UCHAR *data, UCHAR requestType, UCHAR request, USHORT value, USHORT index,
                        USHORT length) {
    data[0] = requestType;
    data[1] = request;
    data[2] = (UCHAR)value;
    data[3] = (UCHAR)(value >> 8);
    data[4] = (UCHAR)index;
    data[5] = (UCHAR)(index >> 8);
    data[6] = (UCHAR)length;
    data[7] = (UCHAR)(length >> 8);
}

// Memory helpers: the product library has no C runtime.
inline void dllCopy(void *dest, const void *src, ULONG count) {
    UCHAR *d = (UCHAR *)dest;
    const UCHAR *s = (const UCHAR *)src;
    for (ULONG i = 0; i < count; i++) {
        d[i] = s[i];
    }
}

// A working buffer that frees itself: SMALL bytes on the stack, or, once Grow has
// succeeded, a LocalAlloc block (the product library has no C runtime) that goes back to
// the system when the owner goes out of scope, on every return path.
template <ULONG SMALL> class WorkBuffer {
  public:
    WorkBuffer() : bytes(stack), size(SMALL), block(NULL) {}
    ~WorkBuffer() {
        if (block != NULL) {
            LocalFree(block);
        }
    }
    WorkBuffer(const WorkBuffer &) = delete;
    WorkBuffer &operator=(const WorkBuffer &) = delete;

    // Moves the buffer to a block of largeSize bytes; FALSE, the stack bytes staying in
    // use, when the block cannot be had.
    BOOL Grow(ULONG largeSize) {
        block = LocalAlloc(LMEM_FIXED, largeSize);
        if (block == NULL) {
            return FALSE;
        }
        bytes = (UCHAR *)block;
        size = largeSize;
        return TRUE;
    }

    UCHAR *bytes;
    ULONG size;

  private:
    UCHAR stack[SMALL];
    HLOCAL block;
};

#endif
