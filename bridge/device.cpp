// Device table, enumeration, open and close, and the machine-wide claim table.
#include "library.h"

// Every array starts with its value of a closed index; all are constant-initialised, so
// the product library needs no start-up code.
HANDLE dllHandle[DLL_DEVICES] = {
    INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
    INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
    INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
    INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
UCHAR dllUSBIO_VerIC[DLL_DEVICES];
UCHAR dllParallelMode[DLL_DEVICES] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
UCHAR dllUSBIO_StreamMode[DLL_DEVICES] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                                          0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
CHAR dllDeviceName[DLL_DEVICES][DLL_NAME_SIZE];
std::atomic<PUSBIO_INT_ROUTINE> dllIntRoutine[DLL_DEVICES];
std::atomic<DWORD> dllIntThreadId[DLL_DEVICES];
UCHAR dllOpenedEx[DLL_DEVICES];

// The claim table has no lock. A claim is a check of the slot followed by one copy into it,
// made when a program opens its devices; a named mutex around it would add a kernel object
// that a crashed holder can leave owned, for a race between two programs opening the same
// index at the same instant, which the platform's own sharing of devices does not prevent
// either. Every table operation stays within a slot's 128 bytes whatever another process
// writes, so a lost race can give two indexes one device but never corrupts memory.
#ifdef _WIN32
// The section is marked shared: every process that loads the library sees these bytes.
__attribute__((section("ShareArr"), shared)) CHAR dllDeviceNameEx[DLL_DEVICES][DLL_NAME_SIZE] = {};
#else
static CHAR mLocalShareArr[DLL_DEVICES][DLL_NAME_SIZE];
static CHAR (*MapShareArr())[DLL_NAME_SIZE] {
    void *p = Win32MapSharedSection("ShareArr", sizeof(mLocalShareArr));
    return p != NULL ? (CHAR(*)[DLL_NAME_SIZE])p : mLocalShareArr;
}
CHAR (*const dllDeviceNameEx)[DLL_NAME_SIZE] = MapShareArr();
#endif

const GUID USBIO_Guid = {
    0x5446F048, 0x98B4, 0x4EF0, {0x96, 0xE8, 0x27, 0x99, 0x4B, 0xAC, 0x0D, 0x00}};

// Returned for an index outside the table by the call that has no failure value.
static CHAR mEmptyName[1];

#define DLL_ENUM_FLAGS (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) // 0x12

// Stores the path of present interface number index in dllDeviceName[index]. A path that
// does not fit a 128-byte slot is refused: the index then has no usable device.
static BOOL EnumerateDevice(ULONG index) {
    HDEVINFO set = DrvGetClassDevs(&USBIO_Guid, DLL_ENUM_FLAGS);
    if (set == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    BOOL found = FALSE;
    SP_DEVICE_INTERFACE_DATA interfaceData;
    interfaceData.cbSize = sizeof(interfaceData);
    // The detail record is 1020 bytes, aligned like the structure it holds.
    union {
        SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
        CHAR bytes[1020];
    } buffer;
    // The size field is that of the fixed part of the record for this build (5 on 32-bit
    // Windows, 8 on 64-bit), which is what the system checks.
    buffer.detail.cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (DrvEnumInterface(set, &USBIO_Guid, index, &interfaceData) &&
        DrvGetInterfaceDetail(set, &interfaceData, &buffer.detail, sizeof(buffer))) {
        const CHAR *path = buffer.detail.DevicePath;
        ULONG maxLength = sizeof(buffer) - (ULONG)(path - buffer.bytes);
        ULONG length = 0;
        while (length < maxLength && length < DLL_NAME_SIZE && path[length] != '\0') {
            length++;
        }
        if (length < DLL_NAME_SIZE && length < maxLength) {
            dllCopy(dllDeviceName[index], path, length + 1);
            found = TRUE;
        }
    }
    DrvDestroyClassDevs(set);
    return found;
}

// Opens path for the index and records the handle (also an invalid one) and, when it
// opened, the chip's version.
static HANDLE OpenIndex(ULONG index, LPCSTR path, UCHAR openedEx) {
    dllHandle[index] = dllOpenPath(path, FILE_ATTRIBUTE_NORMAL);
    dllOpenedEx[index] = openedEx;
    if (dllHandle[index] != INVALID_HANDLE_VALUE) {
        dllUSBIO_VerIC[index] = (UCHAR)USBIO_GetVerIC(index);
    }
    return dllHandle[index];
}

// Stops the index's interrupt thread and closes its handle.
static void CloseIndex(ULONG index) {
    dllIntRoutine[index].store(NULL, std::memory_order_relaxed);
    if (dllIntThreadId[index].load(std::memory_order_relaxed) != 0) {
        USBIO_SetIntRoutine(index, NULL);
    }
    DrvClose(dllHandle[index]);
    dllHandle[index] = INVALID_HANDLE_VALUE;
}

extern "C" HANDLE WINAPI USBIO_OpenDevice(ULONG iIndex) {
    if (!dllIsIndex(iIndex) || !EnumerateDevice(iIndex)) {
        return INVALID_HANDLE_VALUE;
    }
    return OpenIndex(iIndex, dllDeviceName[iIndex], 0);
}

extern "C" VOID WINAPI USBIO_CloseDevice(ULONG iIndex) {
    if (!dllIsIndex(iIndex)) {
        return;
    }
    CloseIndex(iIndex);
}

extern "C" PCHAR WINAPI USBIO_GetDeviceName(ULONG iIndex) {
    if (!dllIsIndex(iIndex) || !EnumerateDevice(iIndex)) {
        return NULL;
    }
    return dllDeviceName[iIndex];
}

PCHAR CmpSubStrInStr(PCHAR text, PCHAR pattern) {
    if (text == NULL || text[0] == '\0') {
        return NULL;
    }
    if (pattern == NULL) {
        return text;
    }
    for (PCHAR p = text; *p != '\0'; p++) {
        ULONG k = 0;
        while (pattern[k] != '\0' && p[k] == pattern[k]) {
            k++;
        }
        if (pattern[k] == '\0') {
            return p;
        }
    }
    return NULL;
}

ULONG GetUsedIndex(ULONG count) {
    ULONG used = 0;
    for (ULONG i = 0; i < count && i < DLL_DEVICES; i++) {
        if (dllDeviceNameEx[i][0] != '\0') {
            used++;
        }
    }
    return used;
}

static BOOL IsClaimedByAny(LPCSTR path) {
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        if (dllDeviceNameEx[i][0] != '\0' && lstrcmpiA(dllDeviceNameEx[i], path) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

VOID GetUnusedDeviceName(PCHAR dest, ULONG index) {
    dest[0] = '\0';
    ULONG target = index - GetUsedIndex(index) + 1;
    ULONG found = 0;
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        PCHAR p = USBIO_GetDeviceName(i);
        if (p == NULL || p[0] == '\0') {
            break;
        }
        if (!IsClaimedByAny(p)) {
            found++;
            if (found == target) {
                lstrcpyA(dest, p); // enumerated paths always fit a slot
                break;
            }
        }
    }
}

BOOL IsDeviceExist(PCHAR path) {
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        PCHAR p = USBIO_GetDeviceName(i);
        if (p == NULL) {
            break;
        }
        if (lstrcmpiA(p, path) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL IsDeviceNameUsed(PCHAR path) {
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        if (lstrcmpiA(dllDeviceNameEx[i], path) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

BOOL IsDeviceIndexUsable(ULONG index) {
    CHAR present[DLL_DEVICES][DLL_NAME_SIZE];
    ULONG k = 0;
    while (k < DLL_DEVICES) {
        PCHAR p = USBIO_GetDeviceName(k);
        if (p == NULL || p[0] == '\0') {
            break;
        }
        lstrcpyA(present[k], p);
        k++;
    }
    ULONG count = k;
    // A claim on a device that is not present keeps its place.
    for (ULONG i = 0; i < DLL_DEVICES; i++) {
        if (dllDeviceNameEx[i][0] == '\0') {
            continue;
        }
        BOOL matched = FALSE;
        for (ULONG j = 0; j < k && !matched; j++) {
            matched = lstrcmpiA(dllDeviceNameEx[i], present[j]) == 0;
        }
        if (!matched) {
            count++;
        }
    }
    return count == 0 || index < count;
}

extern "C" HANDLE WINAPI USBIO_OpenDeviceEx(ULONG iIndex) {
    if (!dllIsIndex(iIndex)) {
        return INVALID_HANDLE_VALUE;
    }
    PCHAR slot = dllDeviceNameEx[iIndex];
    if (slot[0] == '\0') {
        CHAR name[DLL_NAME_SIZE];
        if (!IsDeviceIndexUsable(iIndex)) {
            return INVALID_HANDLE_VALUE;
        }
        GetUnusedDeviceName(name, iIndex);
        if (name[0] == '\0') {
            return INVALID_HANDLE_VALUE;
        }
        // The claim is made before the open and stays made if the open fails.
        lstrcpyA(slot, name);
    } else if (IsDeviceExist(slot)) {
        // Re-opening an index closes the handle this process had for it.
        DrvClose(dllHandle[iIndex]);
    }
    return OpenIndex(iIndex, slot, 1);
}

extern "C" VOID WINAPI USBIO_CloseDeviceEx(ULONG iIndex) {
    if (!dllIsIndex(iIndex)) {
        return;
    }
    CloseIndex(iIndex);
    dllUSBIO_VerIC[iIndex] = 0;
    for (ULONG i = 0; i < DLL_NAME_SIZE; i++) {
        dllDeviceNameEx[iIndex][i] = '\0';
    }
    dllOpenedEx[iIndex] = 0;
}

extern "C" PCHAR WINAPI USBIO_GetDeviceNameEx(ULONG iIndex) {
    if (!dllIsIndex(iIndex)) {
        mEmptyName[0] = '\0';
        return mEmptyName;
    }
    return dllDeviceNameEx[iIndex];
}

PCHAR dllInterruptPath(ULONG index) {
    if (dllOpenedEx[index] && dllDeviceNameEx[index][0] != '\0') {
        return dllDeviceNameEx[index];
    }
    return dllDeviceName[index];
}

// Library entry point: nothing to set up or release for any reason code.
extern "C" BOOL WINAPI DLLMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
