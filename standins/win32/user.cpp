// Windows and window messages of our Win32 layer for Linux: what the bridge library's
// hidden notification windows need. Classes are keyed by name (any letter case) and
// module; a window belongs to the thread that created it, and a message sent to it from
// another thread is queued for that thread and runs when it next dispatches (PeekMessageA,
// GetMessageA, or while it waits in a SendMessageA of its own). No creation, paint or
// destruction messages are generated: only what is sent or posted reaches a window.
#include "windows.h"
#include "dbt.h"

#include <string.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Fixed capacities: 16 classes, 64 windows, 64 thread queues and 64 posted messages per queue;
// class names and titles hold at most 63 characters plus the terminator.
#define WINDOW_CLASSES 16
#define WINDOW_SLOTS 64
#define QUEUE_SLOTS 64
#define POSTED_MESSAGES 64
#define NAME_SIZE 64

// A class slot is free when used is 0; RegisterClassA turns its index into the atom it returns.
struct WindowClass {
    int used;
    char name[NAME_SIZE];
    HINSTANCE module;
    WNDPROC proc;
};

// owner is the thread id of the creator, and only that thread runs the window's procedure for sent
// messages; classSlot ties the window to its class for UnregisterClassA and FindWindowExA.
struct Window {
    int used;
    HWND handle;
    WNDPROC proc;
    DWORD owner;
    int classSlot;
    char title[NAME_SIZE];
    int visible;
};

// A message sent across threads, on the sender's stack until it is done.
struct SentMessage {
    // Links the message into the target queue's sent list, oldest first.
    SentMessage *next;
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result;
    int state; // 0 queued, 1 running, 2 done (result valid), 3 dropped
};

// Sent messages form a list from sentHead to sentTail; posted messages form a ring of postedCount
// entries starting at postedHead; quit is a pending WM_QUIT that is delivered only after no posted
// message matches.
struct Queue {
    int used;
    DWORD thread;
    SentMessage *sentHead;
    SentMessage *sentTail;
    MSG posted[POSTED_MESSAGES];
    int postedHead;
    int postedCount;
    int quit;
    int quitCode;
};

// Guards every table in this file; one condition variable serves all waiters, so each waiter
// rechecks its own condition after waking.
std::mutex userLock;
std::condition_variable userCond; // any change of a queue or of a sent message
WindowClass classes[WINDOW_CLASSES];
Window windows[WINDOW_SLOTS];
Queue queues[QUEUE_SLOTS];
// Feeds window handles; handle = 0x10000 + 4 * serial, so the first window gets 0x10004.
unsigned nextWindowSerial = 1;

// A notification handle is the address of its slot in registrations.
struct Registration {
    int used;
    HWND hwnd;
};
Registration registrations[WINDOW_SLOTS];

int SameName(const char *a, const char *b) {
    return strcasecmp(a, b) == 0;
}

// Caller holds userLock; a null handle or one whose slot was freed gives null.
Window *WindowLocked(HWND hwnd) {
    if (hwnd == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < WINDOW_SLOTS; i++) {
        if (windows[i].used && windows[i].handle == hwnd) {
            return &windows[i];
        }
    }
    return nullptr;
}

// Two classes with the same name but different modules are distinct; returns the slot index or -1.
int FindClassLocked(LPCSTR name, HINSTANCE module) {
    for (int i = 0; i < WINDOW_CLASSES; i++) {
        if (classes[i].used && classes[i].module == module && SameName(classes[i].name, name)) {
            return i;
        }
    }
    return -1;
}

// Queues are made on first use and kept for the life of the thread.
Queue *QueueOfLocked(DWORD thread, int create) {
    Queue *free = nullptr;
    for (int i = 0; i < QUEUE_SLOTS; i++) {
        if (queues[i].used && queues[i].thread == thread) {
            return &queues[i];
        }
        if (!queues[i].used && free == nullptr) {
            free = &queues[i];
        }
    }
    if (!create || free == nullptr) {
        return nullptr;
    }
    memset(free, 0, sizeof(*free));
    free->used = 1;
    free->thread = thread;
    return free;
}

// Fails every message still queued to a finished thread, destroys its windows and frees
// its queue, as the system does when a thread that owns windows ends.
struct QueueOwner {
    // Stays 0 for a thread that never touched a message queue, so its exit does nothing here.
    DWORD thread = 0;
    ~QueueOwner() {
        if (thread == 0) {
            return;
        }
        std::lock_guard<std::mutex> guard(userLock);
        Queue *q = QueueOfLocked(thread, 0);
        if (q != nullptr) {
            for (SentMessage *m = q->sentHead; m != nullptr; m = m->next) {
                // Senders waiting on these messages wake, see state 3 and fail with
                // ERROR_INVALID_WINDOW_HANDLE instead of waiting forever.
                m->state = 3;
            }
            q->used = 0;
        }
        for (int i = 0; i < WINDOW_SLOTS; i++) {
            if (windows[i].used && windows[i].owner == thread) {
                windows[i].used = 0;
            }
        }
        userCond.notify_all();
    }
};
thread_local QueueOwner queueOwner;

// Records the caller in its thread-local QueueOwner so its queue and windows are cleaned up when
// it exits.
Queue *MyQueueLocked() {
    DWORD self = GetCurrentThreadId();
    queueOwner.thread = self;
    return QueueOfLocked(self, 1);
}

// Runs every message other threads have sent to this thread's windows. Called and
// returns with the lock held; drops it around each window procedure.
void RunSentLocked(std::unique_lock<std::mutex> &guard, Queue *q) {
    // Each message is unlinked before its procedure runs, so a nested dispatch from inside that
    // procedure cannot run it twice.
    while (q->sentHead != nullptr) {
        SentMessage *m = q->sentHead;
        q->sentHead = m->next;
        if (q->sentHead == nullptr) {
            q->sentTail = nullptr;
        }
        // The window was destroyed after the message was queued, so the message is dropped.
        Window *w = WindowLocked(m->hwnd);
        if (w == nullptr) {
            m->state = 3;
            userCond.notify_all();
            continue;
        }
        // The procedure is copied before unlocking because the window slot may be freed and reused
        // meanwhile.
        WNDPROC proc = w->proc;
        // State 1 tells the sender the message can no longer be taken back, so it waits without a
        // deadline.
        m->state = 1;
        guard.unlock();
        LRESULT result = proc(m->hwnd, m->message, m->wParam, m->lParam);
        guard.lock();
        m->result = result;
        m->state = 2;
        userCond.notify_all();
    }
}

// A filter range of 0..0 accepts every message; a null hwnd accepts every window.
int Matches(const MSG &m, HWND hwnd, UINT low, UINT high) {
    if (hwnd != nullptr && m.hwnd != hwnd) {
        return 0;
    }
    return (low == 0 && high == 0) || (m.message >= low && m.message <= high);
}

// Takes (or looks at) the first posted message that passes the filter.
int TakePostedLocked(Queue *q, LPMSG out, HWND hwnd, UINT low, UINT high, int remove) {
    // Scans oldest first; on removal the earlier entries shift one slot back to close the gap,
    // then the head advances: with head 5, count 3 and a match at k 2, slot 7 is taken, slots 5
    // and 6 move to 6 and 7, head becomes 6 and count 2.
    for (int k = 0; k < q->postedCount; k++) {
        int slot = (q->postedHead + k) % POSTED_MESSAGES;
        if (!Matches(q->posted[slot], hwnd, low, high)) {
            continue;
        }
        *out = q->posted[slot];
        if (remove) {
            for (int j = k; j > 0; j--) {
                q->posted[(q->postedHead + j) % POSTED_MESSAGES] =
                    q->posted[(q->postedHead + j - 1) % POSTED_MESSAGES];
            }
            q->postedHead = (q->postedHead + 1) % POSTED_MESSAGES;
            q->postedCount--;
        }
        return 1;
    }
    // WM_QUIT is returned only when no posted message matched and no window filter is set.
    if (q->quit && hwnd == nullptr) {
        memset(out, 0, sizeof(*out));
        out->message = WM_QUIT;
        out->wParam = (WPARAM)q->quitCode;
        if (remove) {
            q->quit = 0;
        }
        return 1;
    }
    return 0;
}

// Sets ok to 1 only when the window procedure actually ran; on each failure it sets the last error
// and returns 0.
LRESULT SendLocked(std::unique_lock<std::mutex> &guard, HWND hWnd, UINT Msg, WPARAM wParam,
                   LPARAM lParam, DWORD timeoutMs, int *ok) {
    *ok = 0;
    Window *w = WindowLocked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    Queue *mine = MyQueueLocked();
    // A window of the calling thread gets its procedure called directly, without queueing.
    if (w->owner == mine->thread) {
        WNDPROC proc = w->proc;
        guard.unlock();
        LRESULT result = proc(hWnd, Msg, wParam, lParam);
        guard.lock();
        *ok = 1;
        return result;
    }
    // The owner may never have used a queue; one is created so the message has somewhere to wait.
    Queue *target = QueueOfLocked(w->owner, 1);
    if (target == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // The record lives on this stack, so every path out either sees it unlinked by the receiver or
    // unlinks it itself below.
    SentMessage m = {nullptr, hWnd, Msg, wParam, lParam, 0, 0};
    if (target->sentTail != nullptr) {
        target->sentTail->next = &m;
    } else {
        target->sentHead = &m;
    }
    target->sentTail = &m;
    userCond.notify_all();
    // Computed once, so wakeups for unrelated changes do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m.state < 2) {
        RunSentLocked(guard, mine); // two threads sending to each other do not deadlock
        if (m.state >= 2) {
            break;
        }
        // A running message must be waited for without limit, since the receiver still writes its
        // result into this stack record.
        if (timeoutMs == INFINITE || m.state == 1) {
            userCond.wait(guard);
        } else if (userCond.wait_until(guard, deadline) == std::cv_status::timeout &&
                   m.state == 0) {
            // Still queued: take it back (it lives on this stack) and give up.
            Queue *q = QueueOfLocked(w->owner, 0);
            // The owner's queue may already be gone; the search then finds nothing to unlink.
            SentMessage **link = q != nullptr ? &q->sentHead : nullptr;
            SentMessage *prev = nullptr;
            while (link != nullptr && *link != nullptr && *link != &m) {
                prev = *link;
                link = &(*link)->next;
            }
            if (link != nullptr && *link == &m) {
                *link = m.next;
                // When the removed record was last, its predecessor, or null for an emptied list,
                // becomes the tail.
                if (q->sentTail == &m) {
                    q->sentTail = prev;
                }
            }
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
    }
    // The window was destroyed or its owner thread ended before the message ran.
    if (m.state == 3) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    *ok = 1;
    return m.result;
}

} // namespace

extern "C" {

// Returns 0xC000 plus the slot index as the atom, so a class in slot 2 gets 0xC002.
ATOM WINAPI RegisterClassA(const WNDCLASSA *lpWndClass) {
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr ||
        lpWndClass->lpfnWndProc == nullptr ||
        strlen(lpWndClass->lpszClassName) >= (size_t)NAME_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> guard(userLock);
    if (FindClassLocked(lpWndClass->lpszClassName, lpWndClass->hInstance) >= 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    for (int i = 0; i < WINDOW_CLASSES; i++) {
        if (!classes[i].used) {
            classes[i].used = 1;
            strcpy(classes[i].name, lpWndClass->lpszClassName);
            classes[i].module = lpWndClass->hInstance;
            classes[i].proc = lpWndClass->lpfnWndProc;
            return (ATOM)(0xC000 + i);
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}

// Refuses while any window of the class still exists.
BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance) {
    if (lpClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(userLock);
    int slot = FindClassLocked(lpClassName, hInstance);
    if (slot < 0) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    for (int i = 0; i < WINDOW_SLOTS; i++) {
        if (windows[i].used && windows[i].classSlot == slot) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    classes[slot].used = 0;
    return TRUE;
}

// Position, size, menu and extra data are ignored; the window belongs to the calling thread.
HWND WINAPI CreateWindowExA(DWORD, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int, int,
                            int, int, HWND hWndParent, HMENU, HINSTANCE hInstance, LPVOID) {
    if (lpClassName == nullptr || hWndParent != nullptr ||
        (lpWindowName != nullptr && strlen(lpWindowName) >= (size_t)NAME_SIZE)) {
        SetLastError(ERROR_INVALID_PARAMETER); // only top-level windows are needed
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(userLock);
    int slot = FindClassLocked(lpClassName, hInstance);
    if (slot < 0) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    Queue *mine = MyQueueLocked();
    for (int i = 0; i < WINDOW_SLOTS; i++) {
        Window *w = &windows[i];
        if (w->used) {
            continue;
        }
        w->used = 1;
        // Serial numbers make a destroyed window's handle stay invalid.
        w->handle = (HWND)(uintptr_t)(0x10000u + 4u * nextWindowSerial++);
        w->proc = classes[slot].proc;
        w->owner = mine->thread;
        w->classSlot = slot;
        strcpy(w->title, lpWindowName != nullptr ? lpWindowName : "");
        w->visible = (dwStyle & 0x10000000u) != 0; // WS_VISIBLE
        return w->handle;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// The slot is only freed; no destruction message reaches the window procedure.
BOOL WINAPI DestroyWindow(HWND hWnd) {
    std::lock_guard<std::mutex> guard(userLock);
    Window *w = WindowLocked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->owner != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED); // only the owner thread destroys a window
        return FALSE;
    }
    w->used = 0;
    // Sent messages still queued to this window are dropped when the owner next runs its sent
    // list.
    userCond.notify_all();
    return TRUE;
}

// Returns the previous visibility; every command except SW_HIDE makes the window visible.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    std::lock_guard<std::mutex> guard(userLock);
    Window *w = WindowLocked(hWnd);
    if (w == nullptr) {
        return FALSE;
    }
    BOOL was = w->visible;
    w->visible = nCmdShow != SW_HIDE;
    return was;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    std::lock_guard<std::mutex> guard(userLock);
    Window *w = WindowLocked(hWnd);
    return w != nullptr && w->visible;
}

// Child windows are not kept, so a parent gives null; the class is matched by name in any module,
// the title exactly with case.
HWND WINAPI FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass,
                          LPCSTR lpszWindow) {
    if (hWndParent != nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(userLock);
    // Windows are listed in creation order (by serial number).
    uintptr_t after = (uintptr_t)hWndChildAfter;
    Window *best = nullptr;
    for (int i = 0; i < WINDOW_SLOTS; i++) {
        Window *w = &windows[i];
        if (!w->used || (uintptr_t)w->handle <= after ||
            (lpszClass != nullptr && !SameName(classes[w->classSlot].name, lpszClass)) ||
            (lpszWindow != nullptr && strcmp(w->title, lpszWindow) != 0)) {
            continue;
        }
        // The smallest handle above hWndChildAfter is the next window in creation order; a null
        // hWndChildAfter starts from the first.
        if (best == nullptr || (uintptr_t)w->handle < (uintptr_t)best->handle) {
            best = w;
        }
    }
    return best != nullptr ? best->handle : nullptr;
}

// Returns 0 for every message.
LRESULT WINAPI DefWindowProcA(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

// The flags argument is ignored; returns nonzero only when the procedure ran, and only then writes
// lpdwResult.
LRESULT WINAPI SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT,
                                   UINT uTimeout, PDWORD_PTR lpdwResult) {
    std::unique_lock<std::mutex> guard(userLock);
    int ok = 0;
    LRESULT result = SendLocked(guard, hWnd, Msg, wParam, lParam, uTimeout, &ok);
    if (ok && lpdwResult != nullptr) {
        *lpdwResult = (DWORD_PTR)result;
    }
    return ok;
}

// Waits without limit; a failure returns 0, told apart from a procedure result of 0 only through
// the last error.
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::unique_lock<std::mutex> guard(userLock);
    int ok = 0;
    return SendLocked(guard, hWnd, Msg, wParam, lParam, INFINITE, &ok);
}

// A null or destroyed window fails with ERROR_INVALID_WINDOW_HANDLE; thread messages without a
// window are not supported.
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_DEVICECHANGE) {
        // Its broadcast is a pointer into the sender's memory: sent only, never posted.
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(userLock);
    Window *w = WindowLocked(hWnd);
    Queue *q = w != nullptr ? QueueOfLocked(w->owner, 1) : nullptr;
    // A queue already holding 64 posted messages fails with ERROR_NOT_ENOUGH_MEMORY.
    if (q == nullptr || q->postedCount >= POSTED_MESSAGES) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // The free slot just past the last entry in the ring.
    MSG &m = q->posted[(q->postedHead + q->postedCount) % POSTED_MESSAGES];
    memset(&m, 0, sizeof(m));
    m.hwnd = hWnd;
    m.message = Msg;
    m.wParam = wParam;
    m.lParam = lParam;
    q->postedCount++;
    userCond.notify_all();
    return TRUE;
}

// A second call before retrieval replaces the exit code; GetMessageA and PeekMessageA hand out
// WM_QUIT only after every matching posted message.
void WINAPI PostQuitMessage(int nExitCode) {
    std::lock_guard<std::mutex> guard(userLock);
    Queue *q = MyQueueLocked();
    q->quit = 1;
    q->quitCode = nExitCode;
    userCond.notify_all();
}

// Runs pending sent messages first, then returns at once whether or not a posted message was
// found.
BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                         UINT wRemoveMsg) {
    std::unique_lock<std::mutex> guard(userLock);
    Queue *q = MyQueueLocked();
    RunSentLocked(guard, q);
    return TakePostedLocked(q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax,
                            (wRemoveMsg & PM_REMOVE) != 0);
}

// Blocks until a matching posted message or WM_QUIT, running sent messages as they arrive; returns
// FALSE only for WM_QUIT.
BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    std::unique_lock<std::mutex> guard(userLock);
    Queue *q = MyQueueLocked();
    for (;;) {
        RunSentLocked(guard, q);
        if (TakePostedLocked(q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, 1)) {
            return lpMsg->message != WM_QUIT;
        }
        userCond.wait(guard);
    }
}

// The procedure is looked up under the lock and called without it; a message for a destroyed
// window returns 0.
LRESULT WINAPI DispatchMessageA(const MSG *lpMsg) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(userLock);
        Window *w = WindowLocked(lpMsg->hwnd);
        if (w == nullptr) {
            return 0;
        }
        proc = w->proc;
    }
    return proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// Accepts only a live window recipient and a device-interface filter whose size covers the full
// record; the returned handle points to the claimed registration slot.
HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                              DWORD Flags) {
    const DEV_BROADCAST_HDR *filter = (const DEV_BROADCAST_HDR *)NotificationFilter;
    std::lock_guard<std::mutex> guard(userLock);
    if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE || WindowLocked((HWND)hRecipient) == nullptr ||
        filter == nullptr || filter->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        filter->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (int i = 0; i < WINDOW_SLOTS; i++) {
        if (!registrations[i].used) {
            registrations[i].used = 1;
            registrations[i].hwnd = (HWND)hRecipient;
            return &registrations[i];
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// A handle matches only if it is the address of a slot still in use.
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    std::lock_guard<std::mutex> guard(userLock);
    for (int i = 0; i < WINDOW_SLOTS; i++) {
        if (registrations[i].used && Handle == &registrations[i]) {
            registrations[i].used = 0;
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

} // extern "C"
