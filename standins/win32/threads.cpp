// Threads, events and overlapped completion of our Win32 layer for Linux: what the bridge
// library's interrupt thread needs. Threads are detached POSIX threads with a Win32 id and
// handle; events are a flag under a mutex and condition variable.
#include "windows.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct Event {
    std::mutex lock;
    std::condition_variable cond;
    int manualReset;
    int signaled;
};

// A thread object lives while its handle is open or the thread runs (two references).
struct Thread {
    std::mutex lock;
    std::condition_variable cond;
    std::atomic<int> refs;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    DWORD id;
    int priority;
    int finished;
    pthread_t pthread;
};

std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId;
thread_local Thread *currentThread;

// The pseudo-handle GetCurrentThread returns, as on Windows.
#define CURRENT_THREAD_HANDLE ((HANDLE)(LONG_PTR)-2)

// Final statuses of overlapped requests that have an error code of their own.
#define NT_STATUS_CANCELLED 0xC0000120u
#define NT_STATUS_DEVICE_NOT_CONNECTED 0xC000009Du

void ReleaseThread(Thread *t) {
    if (t->refs.fetch_sub(1) == 1) {
        delete t;
    }
}

void CloseEvent(void *object) {
    delete (Event *)object;
}

void CloseThread(void *object) {
    ReleaseThread((Thread *)object);
}

// Marks the thread finished however it ends: by returning or by ExitThread.
struct ThreadEnd {
    Thread *thread;
    ~ThreadEnd() {
        {
            std::lock_guard<std::mutex> guard(thread->lock);
            thread->finished = 1;
            thread->cond.notify_all();
        }
        ReleaseThread(thread);
    }
};

void *RunThread(void *arg) {
    Thread *t = (Thread *)arg;
    currentThreadId = t->id;
    currentThread = t;
    ThreadEnd end{t};
    t->start(t->parameter);
    return nullptr;
}

// Time-critical maps to the lowest real-time priority where the process may use one, so
// that the thread is scheduled ahead of ordinary work; without that right the priority is
// only recorded. Other levels stay with the ordinary scheduler.
void ApplyPriority(Thread *t) {
    struct sched_param param = {};
    int policy = SCHED_OTHER;
    if (t->priority >= THREAD_PRIORITY_TIME_CRITICAL) {
        policy = SCHED_FIFO;
        param.sched_priority = 1;
    }
    pthread_setschedparam(t->pthread, policy, &param);
}

Thread *ThreadOf(HANDLE handle) {
    if (handle == CURRENT_THREAD_HANDLE) {
        return currentThread;
    }
    return (Thread *)Win32HandleObject(handle, WIN32_HANDLE_KIND_THREAD);
}

} // namespace

extern "C" {

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
    if (lpName != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED); // named events are not needed
        return nullptr;
    }
    Event *e = new Event;
    e->manualReset = bManualReset != 0;
    e->signaled = bInitialState != 0;
    HANDLE h = Win32AllocHandle(WIN32_HANDLE_KIND_EVENT, e, CloseEvent);
    if (h == INVALID_HANDLE_VALUE) {
        delete e;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return h;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    Event *e = (Event *)Win32HandleObject(hEvent, WIN32_HANDLE_KIND_EVENT);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Notified under the lock: a waiter may close the event as soon as it wakes.
    std::lock_guard<std::mutex> guard(e->lock);
    e->signaled = 1;
    e->cond.notify_all();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    Event *e = (Event *)Win32HandleObject(hEvent, WIN32_HANDLE_KIND_EVENT);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(e->lock);
    e->signaled = 0;
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    if (Event *e = (Event *)Win32HandleObject(hHandle, WIN32_HANDLE_KIND_EVENT)) {
        std::unique_lock<std::mutex> guard(e->lock);
        while (!e->signaled) {
            if (dwMilliseconds == INFINITE) {
                e->cond.wait(guard);
            } else if (e->cond.wait_until(guard, deadline) == std::cv_status::timeout &&
                       !e->signaled) {
                return WAIT_TIMEOUT;
            }
        }
        if (!e->manualReset) {
            e->signaled = 0;
        }
        return WAIT_OBJECT_0;
    }
    if (Thread *t = (Thread *)Win32HandleObject(hHandle, WIN32_HANDLE_KIND_THREAD)) {
        std::unique_lock<std::mutex> guard(t->lock);
        while (!t->finished) {
            if (dwMilliseconds == INFINITE) {
                t->cond.wait(guard);
            } else if (t->cond.wait_until(guard, deadline) == std::cv_status::timeout &&
                       !t->finished) {
                return WAIT_TIMEOUT;
            }
        }
        return WAIT_OBJECT_0;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr || dwCreationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER); // suspended creation is not needed
        return nullptr;
    }
    Thread *t = new Thread;
    t->refs = 2;
    t->start = lpStartAddress;
    t->parameter = lpParameter;
    t->id = nextThreadId.fetch_add(1);
    t->priority = THREAD_PRIORITY_NORMAL;
    t->finished = 0;
    HANDLE h = Win32AllocHandle(WIN32_HANDLE_KIND_THREAD, t, CloseThread);
    if (h == INVALID_HANDLE_VALUE) {
        delete t;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        pthread_attr_setstacksize(&attr, dwStackSize);
    }
    DWORD id = t->id;
    // The new thread may run to its end before pthread_create returns; the object stays
    // alive through the handle's reference.
    int rc;
    {
        std::lock_guard<std::mutex> guard(t->lock);
        rc = pthread_create(&t->pthread, &attr, RunThread, t);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        t->refs.fetch_sub(1); // the thread's own reference
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId != nullptr) {
        *lpThreadId = id;
    }
    return h;
}

void WINAPI ExitThread(DWORD) {
    pthread_exit(nullptr);
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    Thread *t = ThreadOf(hThread);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Under the lock the thread cannot finish, so its POSIX thread still exists.
    std::lock_guard<std::mutex> guard(t->lock);
    t->priority = nPriority;
    if (!t->finished) {
        ApplyPriority(t);
    }
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
    if (hThread == CURRENT_THREAD_HANDLE && currentThread == nullptr) {
        return THREAD_PRIORITY_NORMAL; // a thread the layer did not create
    }
    Thread *t = ThreadOf(hThread);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0x7FFFFFFF; // THREAD_PRIORITY_ERROR_RETURN
    }
    std::lock_guard<std::mutex> guard(t->lock);
    return t->priority;
}

HANDLE WINAPI GetCurrentThread(void) {
    return CURRENT_THREAD_HANDLE;
}

DWORD WINAPI GetCurrentThreadId(void) {
    if (currentThreadId == 0) {
        currentThreadId = nextThreadId.fetch_add(1);
    }
    return currentThreadId;
}

// The layer starts no overlapped request of its own; the completer of one (a driver) leaves
// the byte count and the final status in the structure, then sets the event.
BOOL WINAPI GetOverlappedResult(HANDLE, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    ULONG_PTR status = __atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE);
    if (status == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (lpOverlapped->hEvent == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        while ((status = __atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)) ==
               STATUS_PENDING) {
            if (WaitForSingleObject(lpOverlapped->hEvent, INFINITE) != WAIT_OBJECT_0) {
                return FALSE;
            }
        }
    }
    *lpNumberOfBytesTransferred = (DWORD)lpOverlapped->InternalHigh;
    switch (status) {
    case 0:
        return TRUE;
    case NT_STATUS_CANCELLED:
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    case NT_STATUS_DEVICE_NOT_CONNECTED:
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    default:
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
}

} // extern "C"
