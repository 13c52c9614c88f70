// Kernel and user calls of our Win32 layer for Linux. Only what the bridge library needs:
// handles, last error, sleep, local memory, the string calls it uses, device-interface
// enumeration (Linux has no kernel driver for the chip, so the class has no members here;
// test builds put the simulated chip in the driver's place) and the shared data section.
#include "windows.h"
#include "setupapi.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// Thread-local, so each thread reads back only the error its own calls set, as GetLastError and
// SetLastError need.
thread_local DWORD lastError = ERROR_SUCCESS;

// Handle table. A slot is free while its kind is 0.
#define HANDLE_SLOTS 256
// A slot's address is the handle value, and a nonzero kind marks the slot as in use.
struct HandleSlot {
    // The kind is atomic so that Win32HandleObject can read it without handleLock.
    std::atomic<int> kind;
    void *object;
    WIN32_CLOSE_ROUTINE close;
};
HandleSlot handleTable[HANDLE_SLOTS];
std::mutex handleLock;

// Maps a handle back to its slot only if the pointer lies inside the table on a slot boundary. For
// example, base + 2*sizeof(HandleSlot) gives slot 2, while base + 1, null or INVALID_HANDLE_VALUE
// give nullptr.
HandleSlot *SlotOf(HANDLE handle) {
    uintptr_t p = (uintptr_t)handle;
    uintptr_t base = (uintptr_t)&handleTable[0];
    if (p < base || p >= base + sizeof(handleTable) || (p - base) % sizeof(HandleSlot) != 0) {
        return nullptr;
    }
    return &handleTable[(p - base) / sizeof(HandleSlot)];
}

// Shared sections: a few names, mapped once per process.
#define SHARED_SECTIONS 4
// base being non-null marks the entry in use. created records whether this process made the
// shared-memory object.
struct SharedSection {
    char section[32];
    char name[96];
    void *base;
    int created;
};
SharedSection sections[SHARED_SECTIONS];
std::mutex sectionLock;

// Builds the shared-memory object name into out, truncating to size-1 characters and always
// terminating. With the variable unset, section "table" gives "/KT750A_table". With it set to
// "/t_%p" and pid 42, the name is "/t_42".
void ResolveSectionName(const char *section, char *out, size_t size) {
    const char *env = getenv("KT750A_SHARE_NAME");
    if (env == nullptr || env[0] == '\0') {
        snprintf(out, size, "/KT750A_%s", section);
        return;
    }
    size_t n = 0;
    for (const char *s = env; *s != '\0' && n + 1 < size; s++) {
        if (s[0] == '%' && s[1] == 'p') {
            int w = snprintf(out + n, size - n, "%d", (int)getpid());
            // A truncated pid sets n to size-1, so the loop ends and the terminator lands on the
            // last byte.
            n = (w < 0 || (size_t)w >= size - n) ? size - 1 : n + (size_t)w;
            // Skips the 'p' of "%p". A lone '%' at the end is copied as it is.
            s++;
        } else {
            out[n++] = *s;
        }
    }
    out[n] = '\0';
}

// The class set handed out by SetupDiGetClassDevsA on Linux: valid, and always empty.
char emptyClassSet;
// Only its address is used, as the module handle GetModuleHandleA returns for a null name.
char processModule;

} // namespace

extern "C" {

// Takes the first free slot under handleLock. When all 256 slots are in use it returns
// INVALID_HANDLE_VALUE without setting lastError. A kind of 0 would leave the slot looking free.
HANDLE Win32AllocHandle(int kind, void *object, WIN32_CLOSE_ROUTINE close) {
    std::lock_guard<std::mutex> guard(handleLock);
    for (int i = 0; i < HANDLE_SLOTS; i++) {
        if (handleTable[i].kind.load(std::memory_order_relaxed) == 0) {
            handleTable[i].object = object;
            handleTable[i].close = close;
            // Stored last with release order, so a lock-free reader that sees the kind also sees
            // object and close.
            handleTable[i].kind.store(kind, std::memory_order_release);
            return &handleTable[i];
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Returns nullptr for pointers outside the table and for kind mismatches, and a freed slot reads
// as kind 0.
void *Win32HandleObject(HANDLE handle, int kind) {
    HandleSlot *slot = SlotOf(handle);
    if (slot == nullptr || slot->kind.load(std::memory_order_acquire) != kind) {
        return nullptr;
    }
    return slot->object;
}

// Empties the slot under the lock, then runs the close routine outside it. The routine can
// therefore call CloseHandle or Win32AllocHandle without locking the non-recursive mutex twice.
// Closing the same handle again fails with ERROR_INVALID_HANDLE unless the slot was reused
// meanwhile.
BOOL WINAPI CloseHandle(HANDLE hObject) {
    HandleSlot *slot = SlotOf(hObject);
    void *object = nullptr;
    WIN32_CLOSE_ROUTINE close = nullptr;
    {
        std::lock_guard<std::mutex> guard(handleLock);
        if (slot == nullptr || slot->kind.load(std::memory_order_relaxed) == 0) {
            lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        object = slot->object;
        close = slot->close;
        slot->object = nullptr;
        slot->close = nullptr;
        slot->kind.store(0, std::memory_order_release);
    }
    if (close != nullptr) {
        close(object);
    }
    return TRUE;
}

DWORD WINAPI GetLastError(void) {
    return lastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    lastError = dwErrCode;
}

// For example, 1500 ms becomes 1 s plus 500000000 ns.
void WINAPI Sleep(DWORD dwMilliseconds) {
    struct timespec ts;
    ts.tv_sec = dwMilliseconds / 1000;
    ts.tv_nsec = (long)(dwMilliseconds % 1000) * 1000000L;
    // On EINTR, nanosleep writes the time still left into ts, so the loop sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A zero-byte request allocates 1 byte so that success still returns non-null. Only LMEM_ZEROINIT
// is honoured, by zero-filling through calloc.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    void *p =
        (uFlags & LMEM_ZEROINIT) ? calloc(1, uBytes ? uBytes : 1) : malloc(uBytes ? uBytes : 1);
    if (p == nullptr) {
        lastError = ERROR_NOT_ENOUGH_MEMORY;
    }
    return p;
}

// Always returns null, which means success for this call, and a null hMem is passed straight to
// free.
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    free(hMem);
    return nullptr;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    // Only the calling program's own module is ever asked for.
    if (lpModuleName != nullptr) {
        lastError = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    return &processModule;
}

LPSTR WINAPI lstrcpyA(LPSTR lpString1, LPCSTR lpString2) {
    return strcpy(lpString1, lpString2);
}

int WINAPI lstrlenA(LPCSTR lpString) {
    // A null string counts as length 0.
    return lpString == nullptr ? 0 : (int)strlen(lpString);
}

static int FoldCase(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Folds ASCII letters only and compares unsigned bytes, returning -1, 0 or 1. The loop stops at
// the first difference or the shared terminator: "Abc" against "abD" stops at 'c' - 'd' and
// returns -1.
int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2) {
    const unsigned char *a = (const unsigned char *)lpString1;
    const unsigned char *b = (const unsigned char *)lpString2;
    for (;; a++, b++) {
        int d = FoldCase(*a) - FoldCase(*b);
        if (d != 0 || *a == '\0') {
            return d < 0 ? -1 : (d > 0 ? 1 : 0);
        }
    }
}

// Converts exactly cchLength bytes, ignoring any terminator among them, and returns that count.
DWORD WINAPI CharUpperBuffA(LPSTR lpsz, DWORD cchLength) {
    for (DWORD i = 0; i < cchLength; i++) {
        if (lpsz[i] >= 'a' && lpsz[i] <= 'z') {
            lpsz[i] = (char)(lpsz[i] - ('a' - 'A'));
        }
    }
    return cchLength;
}

HANDLE WINAPI CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    // No device of the chip's class exists on Linux.
    lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD lpBytesReturned,
                            LPOVERLAPPED) {
    // The byte count is zeroed before failing, so callers that read it see 0.
    if (lpBytesReturned != nullptr) {
        *lpBytesReturned = 0;
    }
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *, PCSTR, HWND, DWORD) {
    // Every class and flag combination gets the same placeholder set, and enumerating it yields
    // nothing.
    return &emptyClassSet;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID *, DWORD,
                                        PSP_DEVICE_INTERFACE_DATA) {
    // Failing with ERROR_NO_MORE_ITEMS at the first index ends a caller's enumeration loop at
    // once.
    lastError = ERROR_NO_MORE_ITEMS;
    return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD, PDWORD,
                                             PSP_DEVINFO_DATA) {
    lastError = ERROR_NO_MORE_ITEMS;
    return FALSE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    // TRUE only for the placeholder set that SetupDiGetClassDevsA hands out.
    return DeviceInfoSet == &emptyClassSet;
}

// Returns the resolved object name of a section this process has mapped, else nullptr. No code in
// this file frees a slot, so the returned pointer stays valid.
const char *Win32SharedSectionName(const char *section) {
    std::lock_guard<std::mutex> guard(sectionLock);
    for (int i = 0; i < SHARED_SECTIONS; i++) {
        if (sections[i].base != nullptr && strcmp(sections[i].section, section) == 0) {
            return sections[i].name;
        }
    }
    return nullptr;
}

int Win32SharedSectionCreated(const char *section) {
    std::lock_guard<std::mutex> guard(sectionLock);
    for (int i = 0; i < SHARED_SECTIONS; i++) {
        if (sections[i].base != nullptr && strcmp(sections[i].section, section) == 0) {
            return sections[i].created;
        }
    }
    return 0;
}

// A section already mapped by name returns its existing base. Otherwise the section takes the
// first of the 4 free slots; nullptr means every slot is taken or the name has 32 or more
// characters.
void *Win32MapSharedSection(const char *section, size_t size) {
    std::lock_guard<std::mutex> guard(sectionLock);
    int freeSlot = -1;
    for (int i = 0; i < SHARED_SECTIONS; i++) {
        if (sections[i].base != nullptr && strcmp(sections[i].section, section) == 0) {
            return sections[i].base;
        }
        if (sections[i].base == nullptr && freeSlot < 0) {
            freeSlot = i;
        }
    }
    if (freeSlot < 0 || strlen(section) >= sizeof(sections[0].section)) {
        return nullptr;
    }
    SharedSection &s = sections[freeSlot];
    ResolveSectionName(section, s.name, sizeof(s.name));
    void *base = MAP_FAILED;
    int created = 1;
    // The exclusive create tells this process whether it made the object. On EEXIST the existing
    // object is opened instead, with created set to 0.
    int fd = shm_open(s.name, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = 0;
        fd = shm_open(s.name, O_RDWR, 0666);
    }
    if (fd >= 0) {
        struct stat st;
        // A new object is zero-filled by ftruncate, like a shared section at build time;
        // an existing one keeps what the other processes have written.
        if (fstat(fd, &st) == 0 &&
            ((size_t)st.st_size >= size || ftruncate(fd, (off_t)size) == 0)) {
            base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        // The mapping stays valid after the descriptor is closed.
        close(fd);
    }
    if (base == MAP_FAILED) {
        // Without shared memory the table still works, for this process alone.
        base = calloc(1, size);
        if (base == nullptr) {
            return nullptr;
        }
    }
    // The slot is recorded only on success, so failed calls leave it free. The name fits because
    // its length was checked above.
    strcpy(s.section, section);
    s.base = base;
    s.created = created;
    return base;
}

} // extern "C"
