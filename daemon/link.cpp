// The three link bundles, their write paths, the text form of frames on their way out, and the
// receive step of the text links.
#include "link.h"

#include "main.h"
#include "reassembly.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef TCP_USER_TIMEOUT
#define TCP_USER_TIMEOUT 18 // Linux's option number, for C libraries whose headers predate it
#endif

pthread_mutex_t phone_sock_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t air_sock_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t uart_write_lock = PTHREAD_MUTEX_INITIALIZER;
link_queue phone_out_queue;
link_queue air_out_queue;

// Field by field as peer_link declares them: log names; receive buffer, size and indices; held
// half, scan mode and decoded frame area; serial lock; parser and handler; descriptor, flag, write
// lock, output queue.
const peer_link phone_link = {
    {"phone", "srv_sock_buf_index", "parse_phone_msg", "phone_handler", "handle_phone_msg"},
    srv_sock_buf,
    SRV_SOCK_BUF_SIZE,
    &srv_sock_buf_index,
    nullptr,
    &phone_last_finished,
    &phone_begin_found,
    &phone_begin_index,
    &phone_held_half,
    &phone_scan_mode,
    phone_msg_buf,
    MSG_BUF_SIZE,
    nullptr,
    nullptr,
    parse_phone_msg,
    handle_phone_msg,
    &phone_sock,
    &phone_connected,
    &phone_sock_lock,
    &phone_out_queue};

const peer_link air_link = {
    {"air", "air_sock_buf_index", "parse_air_msg", "air_handler", "handle_air_msg"},
    air_sock_buf,
    AIR_SOCK_BUF_SIZE,
    &air_sock_buf_index,
    nullptr,
    &air_last_finished,
    &air_begin_found,
    &air_begin_index,
    &air_held_half,
    &air_scan_mode,
    air_msg_buf,
    MSG_BUF_SIZE,
    nullptr,
    nullptr,
    parse_air_msg,
    handle_air_msg,
    &air_sock_fd,
    &air_connected,
    &air_sock_lock,
    &air_out_queue};

const peer_link uart_link = {
    {"uart", "uart_buf_index", "parse_uart_msg", "uart_handler", "handle_uart_msg"},
    uart_buf,
    UART_BUF_SIZE,
    &uart_buf_index,
    &uart_buf_recv_index,
    &uart_last_finished,
    &uart_begin_found,
    &uart_begin_index,
    nullptr,
    &uart_scan_mode,
    nullptr,
    0,
    &uart_buf_lock,
    &uart_data_cond,
    parse_uart_msg,
    handle_uart_msg,
    &uart_fd,
    nullptr,
    &uart_write_lock,
    nullptr};

// ---- Sending ---------------------------------------------------------------------------------

int link_is_open(const peer_link &l) {
    if (l.connected != nullptr)
        return l.connected->load() == 1;
    return l.fd->load() >= 0;
}

namespace {

// ---- The output queue (under the link's write lock) ----

void queue_clear(link_queue &q) {
    q.watched = 0;
    q.head = 0;
    q.used = 0;
    q.frame_head = 0;
    q.frames = 0;
    q.head_written = 0;
}

int ring(int pos) {
    return pos % LINK_QUEUE_SIZE;
}

// Gives up the oldest frame that nothing has been written of: the oldest one, or, when that is
// partly written already, the one behind it, over which the written frame's rest moves up (it
// then ends where the dropped frame ended). Returns 0 when there is no such frame.
int queue_drop_oldest(link_queue &q) {
    int oldest = q.frame_head;
    if (q.frames > 0 && q.head_written == 0) {
        q.head = ring(q.head + q.frame_size[oldest]);
        q.used -= q.frame_size[oldest];
        q.frame_head = (oldest + 1) % LINK_QUEUE_FRAMES;
        q.frames--;
        return 1;
    }
    if (q.frames < 2)
        return 0;
    int next = (oldest + 1) % LINK_QUEUE_FRAMES;
    int size = q.frame_size[next];
    for (int k = q.frame_size[oldest] - q.head_written - 1; k >= 0; k--)
        q.bytes[ring(q.head + size + k)] = q.bytes[ring(q.head + k)];
    q.head = ring(q.head + size);
    q.used -= size;
    q.frame_size[next] = q.frame_size[oldest];
    q.frame_head = next;
    q.frames--;
    return 1;
}

// Appends a frame; the count of frames given up for it through *dropped. -1 when len could
// never fit.
int queue_append(link_queue &q, const unsigned char *data, int len, int *dropped) {
    *dropped = 0;
    if (len < 1 || len > LINK_QUEUE_SIZE)
        return -1;
    while (q.used + len > LINK_QUEUE_SIZE || q.frames == LINK_QUEUE_FRAMES) {
        if (!queue_drop_oldest(q))
            return -1; // only a partly written frame is left, and both do not fit
        ++*dropped;
    }
    int at = ring(q.head + q.used);
    int first = len < LINK_QUEUE_SIZE - at ? len : LINK_QUEUE_SIZE - at;
    memcpy(q.bytes + at, data, static_cast<size_t>(first));
    memcpy(q.bytes, data + first, static_cast<size_t>(len - first));
    q.frame_size[(q.frame_head + q.frames) % LINK_QUEUE_FRAMES] = len;
    q.frames++;
    q.used += len;
    return len;
}

int queue_flush(link_queue &q, int fd) {
    if (q.used == 0)
        return 0;
    struct iovec pieces[2];
    int first = q.used < LINK_QUEUE_SIZE - q.head ? q.used : LINK_QUEUE_SIZE - q.head;
    pieces[0].iov_base = q.bytes + q.head;
    pieces[0].iov_len = static_cast<size_t>(first);
    pieces[1].iov_base = q.bytes;
    pieces[1].iov_len = static_cast<size_t>(q.used - first);
    ssize_t n = writev(fd, pieces, q.used > first ? 2 : 1);
    if (n <= 0)
        return static_cast<int>(n);
    int written = static_cast<int>(n);
    q.head = ring(q.head + written);
    q.used -= written;
    q.head_written += written;
    while (q.frames > 0 && q.head_written >= q.frame_size[q.frame_head]) {
        q.head_written -= q.frame_size[q.frame_head];
        q.frame_head = (q.frame_head + 1) % LINK_QUEUE_FRAMES;
        q.frames--;
    }
    return written;
}

// Lets the link's thread know that bytes wait in the queue.
void queue_wake(link_queue &q) {
    int fd = q.wake_write.load();
    if (fd < 0)
        return;
    char byte = 1;
    ssize_t ignored = write(fd, &byte, 1); // a full pipe already wakes the thread
    (void)ignored;
}

void log_dropped(const peer_link &l, int dropped, unsigned in_all) {
    if (dropped > 0)
        DEBUG_LOG_AS(l.log.thread, "%s output queue full, %d oldest frames dropped, %u in all\n",
                     l.log.peer, dropped, in_all);
}

// The serial port's write: the whole frame, through short writes (a signal may cut a write to a
// terminal short); waits while the driver has no room.
int write_whole(int fd, const unsigned char *data, int len) {
    int done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return done > 0 ? done : static_cast<int>(n);
    }
    return done;
}

} // namespace

int link_append(const peer_link &l, const void *data, int len) {
    int result = 0, dropped = 0;
    unsigned in_all = 0;
    pthread_mutex_lock(l.write_lock);
    if (link_is_open(l)) {
        result = queue_append(*l.out, static_cast<const unsigned char *>(data), len, &dropped);
        l.out->dropped += static_cast<unsigned>(dropped + (result < 0 ? 1 : 0));
        in_all = l.out->dropped;
    }
    pthread_mutex_unlock(l.write_lock);
    log_dropped(l, dropped, in_all);
    return result;
}

int link_flush(const peer_link &l) {
    int result = 0;
    pthread_mutex_lock(l.write_lock);
    if (link_is_open(l)) {
        link_queue &q = *l.out;
        result = queue_flush(q, l.fd->load());
        // Bytes left behind wait for the link's thread, which waits for the socket to take more
        // only when it saw bytes queued as its wait began; otherwise it is woken, once.
        if (q.used > 0 && !q.watched) {
            q.watched = 1;
            queue_wake(q);
        }
    }
    pthread_mutex_unlock(l.write_lock);
    return result;
}

namespace {

// The TCP link that the pass running on this thread has queued frames for and not yet written.
// Only frames in a row to the same peer are held together: a write to another peer first
// writes what is held, so the peers see the writes in the order they always did (an aircraft
// gets a frame before the controller when that was the order of the sends).
thread_local int pass_running = 0;
thread_local const peer_link *pass_held = nullptr;
thread_local int pass_held_bytes = 0; // queued for pass_held and not yet written

// A burst on this thread's link (see link_read): read_full while the last read filled the room
// it was given, so that the socket probably holds more; in_burst from such a read until the
// burst ends; the TCP links written to meanwhile, whose last bytes may wait in the kernel.
thread_local int read_full = 0;
thread_local int in_burst = 0;
thread_local const peer_link *burst_written[2] = {nullptr, nullptr};

// Holds l's write for the end of the pass; 0 when no pass runs (write it now).
int pass_defer(const peer_link &l, int len) {
    if (!pass_running)
        return 0;
    if (pass_held != &l)
        link_pass_flush();
    pass_held = &l;
    pass_held_bytes += len;
    if (in_burst) {
        for (const peer_link *&slot : burst_written) {
            if (slot == &l)
                break;
            if (slot == nullptr) {
                slot = &l;
                break;
            }
        }
    }
    return 1;
}

// Nagle's algorithm keeps a write smaller than a segment in the kernel while an earlier small one
// is unacknowledged, and a peer may hold its acknowledgement back for 40 ms or more (delayed
// acknowledgement): the last frames of a burst would wait that long. Once a burst has been
// written, what the kernel still holds is pushed out: switching TCP_NODELAY on sends it, and
// switching it off again leaves Nagle's algorithm as it was for everything else. Two calls per
// burst and link, none for frames that come one at a time; on a socket that is not TCP they fail
// and change nothing.
void push_unsent(const peer_link &l) {
    pthread_mutex_lock(l.write_lock);
    int fd = l.fd->load();
    if (link_is_open(l)) {
        int on = 1, off = 0;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof(off));
    }
    pthread_mutex_unlock(l.write_lock);
}

// The socket has been read empty: everything held goes out, and the end of what the burst wrote
// is not left to Nagle.
void burst_end() {
    link_pass_flush();
    for (const peer_link *&slot : burst_written) {
        if (slot != nullptr)
            push_unsent(*slot);
        slot = nullptr;
    }
    in_burst = 0;
    read_full = 0;
}

} // namespace

void link_pass_begin() {
    pass_running = 1;
}

void link_pass_flush() {
    const peer_link *held = pass_held;
    pass_held = nullptr;
    pass_held_bytes = 0;
    if (held != nullptr)
        link_flush(*held);
}

void link_pass_end() {
    pass_running = 0;
    if (read_full && pass_held_bytes < LINK_HOLD_BYTES)
        return; // more waits in the socket: its frames join the held ones
    link_pass_flush();
    if (in_burst && !read_full)
        burst_end();
}

int link_write(const peer_link &l, const void *data, int len) {
    if (l.out == nullptr) {
        link_pass_flush();
        int result = 0;
        pthread_mutex_lock(l.write_lock);
        if (link_is_open(l))
            result = write_whole(l.fd->load(), static_cast<const unsigned char *>(data), len);
        pthread_mutex_unlock(l.write_lock);
        return result;
    }
    int result = link_append(l, data, len);
    if (result > 0 && !pass_defer(l, len))
        link_flush(l);
    return result;
}

int phone_write(const void *data, int len) {
    return link_write(phone_link, data, len);
}

int air_write(const void *data, int len) {
    return link_write(air_link, data, len);
}

int uart_write(const void *data, int len) {
    return link_write(uart_link, data, len);
}

int link_text_size(int n, const char *log_func, int max_frame) {
    if (n < 1 || n > max_frame || n > FRAME_MAX_TEXT_SIZE) {
        DEBUG_LOG_AS(log_func, "frame of %d bytes is too long to relay as text, dropped\n", n);
        return -1;
    }
    return frame_text_size(n);
}

void link_log_text(const char *log_func, const char *label, const unsigned char *frame, int n) {
    char text[FRAME_TEXT_BUF_SIZE];
    int len = frame_to_hex(frame, text, n);
    if (len > 0)
        DEBUG_LOG_BYTES_AS(log_func, label, text, len);
}

int link_send_text(const peer_link &l, const unsigned char *frame, int n, const char *log_func,
                   const char *label, const char *when_closed) {
    if (link_text_size(n, log_func) < 0)
        return -1;
    if (!link_is_open(l)) {
        if (when_closed == nullptr)
            return 0;
        DEBUG_LOG_AS(log_func, "%s", when_closed);
        return -1;
    }
    char text[FRAME_TEXT_BUF_SIZE];
    int len = frame_to_hex(frame, text, n);
    if (label != nullptr)
        DEBUG_LOG_BYTES_AS(log_func, label, text, len);
    return link_write(l, text, len);
}

// ---- The link's thread -----------------------------------------------------------------------

void link_start_output(const peer_link &l) {
    int fds[2];
    if (l.out == nullptr || l.out->wake_read.load() >= 0 || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    l.out->wake_write.store(fds[1]);
    l.out->wake_read.store(fds[0]);
}

void link_watch_peer(const peer_link &l, int fd) {
    // Probes after 3 idle seconds, every 2 seconds, 3 unanswered ones: about 9 seconds. Data that
    // stays unacknowledged for 9 seconds ends the connection the same way, also while the
    // daemon keeps writing to the peer (probes are only sent on an idle connection).
    constexpr int IDLE_S = 3, INTERVAL_S = 2, PROBES = 3, UNACKNOWLEDGED_MS = 9000;
    const int options[5][3] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                               {IPPROTO_TCP, TCP_KEEPIDLE, IDLE_S},
                               {IPPROTO_TCP, TCP_KEEPINTVL, INTERVAL_S},
                               {IPPROTO_TCP, TCP_KEEPCNT, PROBES},
                               {IPPROTO_TCP, TCP_USER_TIMEOUT, UNACKNOWLEDGED_MS}};
    for (const int *o : options) {
        if (setsockopt(fd, o[0], o[1], &o[2], sizeof(o[2])) < 0) {
            DEBUG_LOG_AS(l.log.thread, "setsockopt keepalive error!!!\n");
            return;
        }
    }
}

void link_set_fd(const peer_link &l, int fd) {
    pthread_mutex_lock(l.write_lock);
    l.fd->store(fd);
    if (l.out != nullptr)
        queue_clear(*l.out);
    pthread_mutex_unlock(l.write_lock);
}

void link_set_connected(const peer_link &l) {
    pthread_mutex_lock(l.write_lock);
    l.connected->store(1);
    pthread_mutex_unlock(l.write_lock);
}

void link_close(const peer_link &l) {
    pthread_mutex_lock(l.write_lock);
    close(l.fd->load());
    l.fd->store(-1);
    if (l.out != nullptr)
        queue_clear(*l.out);
    pthread_mutex_unlock(l.write_lock);
}

int link_wait(const peer_link &l, int fd) {
    constexpr int WAIT_MS = 1000;
    link_queue &q = *l.out;
    pthread_mutex_lock(l.write_lock);
    q.watched = q.used > 0;
    short out = q.watched ? POLLOUT : 0;
    pthread_mutex_unlock(l.write_lock);
    int wake = q.wake_read.load();
    struct pollfd wait_for[2] = {{fd, static_cast<short>(POLLIN | out), 0}, {wake, POLLIN, 0}};
    // After a read that filled its room, a look first: with nothing more to read the burst is
    // over, and what it holds is written and pushed out before the thread waits.
    int ready = poll(wait_for, wake >= 0 ? 2 : 1, read_full ? 0 : WAIT_MS);
    if (ready == 0 && read_full) {
        burst_end();
        ready = poll(wait_for, wake >= 0 ? 2 : 1, WAIT_MS);
    }
    if (ready < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return LINK_INTERRUPTED;
        DEBUG_LOG_AS(l.log.thread, "select io error!!!\n");
        return LINK_WAIT_FAILED;
    }
    if (ready == 0) {
        DEBUG_LOG_AS(l.log.thread, "select timeout...\n");
        return LINK_WAIT_TIMEOUT;
    }
    if (wake >= 0 && wait_for[1].revents != 0) {
        char drained[64];
        while (read(wake, drained, sizeof(drained)) > 0) {
        }
    }
    if (wait_for[0].revents & POLLOUT)
        link_flush(l);
    return (wait_for[0].revents & ~POLLOUT) != 0 ? LINK_READABLE : LINK_INTERRUPTED;
}

void link_forget_received(const peer_link &l) {
    *l.scanned = 0;
    *l.last_finished = 0;
    *l.begin_found = 0;
    *l.begin_index = 0;
    *l.held_half = 0;
    *l.scan_mode = SCAN_FOR_START;
}

ssize_t link_read(const peer_link &l, int fd) {
    int room = l.size - *l.scanned;
    if (room < 1) {
        DEBUG_LOG_AS(l.log.thread, "%s receive buffer full, %d bytes dropped\n", l.log.peer,
                     *l.scanned);
        link_forget_received(l);
        room = l.size;
    }
    ssize_t got = read(fd, l.buf + *l.scanned, static_cast<size_t>(room));
    read_full = got == room;
    if (read_full)
        in_burst = 1;
    else if (got <= 0 && in_burst)
        burst_end(); // no pass follows to end the burst
    return got;
}
