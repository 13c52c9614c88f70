// The three links of the daemon, each bundled with everything that belongs to it, and the one
// way out of each.
//
// A frame enters on its link's thread (links/), which reads the peer's bytes into the link's
// receive buffer (link_read) and calls the link's parser; the parser (reassembly.h) cuts every
// complete frame out of the stream and calls the link's handler (handlers/); whatever a handler,
// a command or the Wi-Fi monitor sends to a peer leaves through that peer's write path here
// (link_write, and link_send_text for the text form of the TCP links), the only place the
// daemon writes to a peer.
//
// A TCP peer may read slower than frames arrive for it, or stop reading for a while. So each TCP
// link has a bounded output queue: a frame is appended whole and written as far as the socket
// takes it; what it does not take is written by the link's thread when the socket can take more.
// Writers on other threads never wait for a slow peer, the stream never carries part of a frame
// followed by another frame, and when the queue is full the oldest whole frames give way. The
// serial port needs no queue: without flow control the line drains at its own rate whether the
// MCU reads or not, so a blocking write waits at most as long as the driver's buffer takes to
// send, and waiting there holds frames back instead of dropping them.
//
// The bundles refer to the process-wide state of main.h by its own names, so that code written
// for one link (a link thread, the serial parser) keeps using those names, and code shared by
// the links (the text-link reassembly, the write path, the receive step) takes a bundle.
#ifndef ROVENDALE_LINK_H
#define ROVENDALE_LINK_H

#include "frame.h"

#include <atomic>
#include <pthread.h>
#include <sys/types.h>

// Output queue of a TCP link: the text form of queued frames in a ring of bytes, with the size
// of each frame in a ring of its own, so that only whole frames are ever given up. Touched only
// under the link's write lock.
constexpr int LINK_QUEUE_SIZE = 65536;  // bytes: some 800 frames of the usual 78 characters
constexpr int LINK_QUEUE_FRAMES = 4096; // frames: room for thousands of the shortest ones
struct link_queue {
    unsigned char bytes[LINK_QUEUE_SIZE];
    int head; // ring position of the first byte not yet written
    int used; // bytes not yet written
    int frame_size[LINK_QUEUE_FRAMES];
    int frame_head;   // ring position of the oldest frame's size
    int frames;       // frames queued; the oldest may be partly written
    int head_written; // bytes of the oldest frame already written
    unsigned dropped; // frames given up for room, since start
    int watched;      // 1 while the link's thread waits for the socket to take more, or has
                      // been woken to
    // A pipe whose read end the link's thread waits on beside its socket: a writer that leaves
    // bytes queued while the thread is not waiting for the socket to take more wakes it.
    std::atomic<int> wake_read{-1};
    std::atomic<int> wake_write{-1};
};

// Names in a link's log lines.
struct link_names {
    const char *peer;    // "phone", "air", "uart": in the reassembly's lines ("read phone ...")
    const char *index;   // its scanned count, in the reassembly's lines: "srv_sock_buf_index"
    const char *parser;  // function name of the reassembly's lines: "parse_phone_msg"
    const char *thread;  // function name of the link thread's lines: "phone_handler"
    const char *handler; // function name of the handler's lines, also written by the helpers and
                         // commands it calls: "handle_phone_msg"
};

struct peer_link {
    link_names log;

    // ---- receiving: where a frame enters and how it is cut out (reassembly.h) ----
    unsigned char *buf;        // receive buffer: srv_sock_buf, air_sock_buf, uart_buf
    int size;                  // its size
    int *scanned;              // srv_sock_buf_index, air_sock_buf_index, uart_buf_index
    std::atomic<int> *fill;    // uart_buf_recv_index; nullptr for the text links, whose
                               // next read is appended at the scanned count
    int *last_finished;        // phone_last_finished, ...
    int *begin_found;          // phone_begin_found, ...
    int *begin_index;          // phone_begin_index, ...
    int *held_half;            // phone_held_half, air_held_half; nullptr for the serial link
    int *scan_mode;            // phone_scan_mode, air_scan_mode, uart_scan_mode
    unsigned char *msg_buf;    // decoded frame area (phone_msg_buf, air_msg_buf); nullptr
    int msg_size;              // for the serial link, whose frames are handed on in place
    pthread_mutex_t *buf_lock; // uart_buf_lock with uart_data_cond: the serial reader and the
    pthread_cond_t *data_cond; // processing thread share uart_buf; nullptr for the text links,
                               // whose buffers only their own thread touches
    int (*parse)(int len);     // parse_phone_msg, parse_air_msg, parse_uart_msg
    int (*handler)(unsigned char *buf, int first, int last); // handle_phone_msg, ...

    // ---- sending: where a frame leaves ----
    std::atomic<int> *fd;        // phone_sock, air_sock_fd, uart_fd
    std::atomic<int> *connected; // phone_connected, air_connected; nullptr for the serial link,
                                 // which is usable whenever uart_fd is open
    pthread_mutex_t *write_lock; // held for each write and while the link's thread replaces or
                                 // closes the descriptor (phone_sock_lock, ...)
    link_queue *out;             // phone_out_queue, air_out_queue; nullptr for the serial link
};

extern const peer_link phone_link;
extern const peer_link air_link;
extern const peer_link uart_link;

extern pthread_mutex_t phone_sock_lock;
extern pthread_mutex_t air_sock_lock;
extern pthread_mutex_t uart_write_lock;
extern link_queue phone_out_queue;
extern link_queue air_out_queue;

// ---- Sending ---------------------------------------------------------------------------------

// The guard of a link's write path: 1 while the link may be written to (the TCP links while
// their connected flag is 1, the serial link while uart_fd is open), else 0.
int link_is_open(const peer_link &l);

// The write path of a link: one frame of len bytes, under the link's write lock and only while
// link_is_open, so that a frame is never cut into by another frame to the same peer and never
// lands on a descriptor that was closed meanwhile and reused.
//   TCP links: link_append, then link_flush (at the end of the pass when one runs on this
//     thread, see link_pass_begin). Returns len once the frame is queued (or -1 when it could
//     never fit the queue).
//   Serial link: written whole, waiting while the port's driver has no room. Returns the count
//     written, or the failed write's result.
// Returns 0 when the link is not open. Results are not examined by the senders: a broken TCP
// connection is noticed by SIGPIPE (pipe_handler) and the link's thread.
int link_write(const peer_link &l, const void *data, int len);

// The two halves of a TCP link's write, for a sender that queues several frames and then has
// them written together:
// link_append queues one frame of len bytes while link_is_open. When the queue has no room, the
// oldest whole frames are given up (never one already partly written), counted, and logged
// "<peer> output queue full, <k> oldest frames dropped, <n> in all" (debug output, as the
// link's thread). Returns len, 0 when the link is not open, -1 when len could never fit.
// link_flush writes what the queue holds in one write call (two pieces of the ring in one
// writev), as much as the socket takes; what it does not take stays queued, and the link's
// thread is woken to write it when the socket can take more. Returns the count written, 0 when
// nothing was, or the failed write's -1.
int link_append(const peer_link &l, const void *data, int len);
int link_flush(const peer_link &l);

// A reassembly pass hands several frames to its handlers, and a burst of them often goes to the
// same peer. One write per frame would cost a system call and a wake-up of the peer for each; so
// while a pass runs on a thread (link_pass_begin .. link_pass_end), link_write on a TCP link
// queues the frame at once (in order with every other writer's frames) but leaves the write
// (link_flush) for later: frames in a row to the same peer leave in one call, when the pass
// ends or when a frame for another peer (the serial link included) comes first, so that the
// order of the writes across the peers stays what it was. A single frame still leaves as soon
// as its pass ends. Code that may block while a pass runs (a platform command, a pause) calls
// link_pass_flush first, so that nothing it has queued waits for it. The serial link is written
// at once as before. Per thread; passes do not nest.
//
// A burst: when a TCP link's read fills all the room it was given (link_read), the peer has sent
// more than one pass takes and more waits in the socket. The frames of that pass then stay held
// for the next pass, until the held ones reach LINK_HOLD_BYTES or a read finds the socket drained
// (it returns less than its room, or link_wait finds nothing to read); then they leave in one
// write, saving a write per read. At the end of a burst, what Nagle's algorithm still keeps of
// its writes is pushed out: the algorithm holds a small write back until the peer acknowledges
// the one before, and a peer may delay that by 40 ms and more. A frame that comes on its own is
// never held past its pass and is left to Nagle's algorithm as before.
//
// What a burst holds back for one write, at most (plus the pass that reaches it): a quarter of
// the output queue, so that holding does not make the queue give up frames; some eight reads.
constexpr int LINK_HOLD_BYTES = LINK_QUEUE_SIZE / 4;
void link_pass_begin();
void link_pass_flush();
void link_pass_end();

// The write paths by peer, for the code that knows its peer.
int phone_write(const void *data, int len);
int air_write(const void *data, int len);
int uart_write(const void *data, int len);

// The text form of the n-byte frame is sent when it has one of at most max_frame bytes (see
// frame_to_hex): returns its size; otherwise logs "frame of <n> bytes is too long to relay as
// text, dropped" (debug output, as log_func) and returns -1.
int link_text_size(int n, const char *log_func, int max_frame = FRAME_MAX_TEXT_SIZE);

// Logs label followed by the character codes of the frame's text form, each as "%02x " (debug
// output, as log_func): the dump of a frame on its way to a TCP link.
void link_log_text(const char *log_func, const char *label, const unsigned char *frame, int n);

// Sends the text form of the n-byte frame to a TCP link, the one place where frames become text:
//   1. a frame without a text form is refused (link_text_size): -1;
//   2. while the link is not open: with when_closed, that message is logged and -1 returned;
//      without, the frame is dropped silently and 0 returned;
//   3. with a label, the dump (link_log_text); then the text through link_write, whose result is
//      returned.
// Log lines are written as log_func.
int link_send_text(const peer_link &l, const unsigned char *frame, int n, const char *log_func,
                   const char *label, const char *when_closed = nullptr);

// ---- The link's thread -----------------------------------------------------------------------

// Creates the pipe that wakes a TCP link's thread (close-on-exec, non-blocking); called once by
// the thread before its first connection. Without it queued bytes still go out, at the latest
// after the thread's next one-second wait.
void link_start_output(const peer_link &l);

// Dead-peer detection on a connected TCP socket: keepalive probes after a few idle seconds and
// a limit on how long written data may go unacknowledged, so that a peer that vanished without
// closing (out of Wi-Fi range, killed by its OS) is given up within about ten seconds, as if it
// had closed. A failing option is logged "setsockopt keepalive error!!!" as the link's thread.
void link_watch_peer(const peer_link &l, int fd);

// Puts fd in place of the link's descriptor, under the write lock. The output queue is emptied:
// a new connection never receives the rest of what was meant for an earlier one.
void link_set_fd(const peer_link &l, int fd);

// Marks the link usable (connected flag 1), under the write lock.
void link_set_connected(const peer_link &l);

// Closes the link's descriptor and sets it to -1, under the write lock; the output queue is
// emptied.
void link_close(const peer_link &l);

// One wait of a TCP link's thread for its socket fd to become readable, at most one second
// (poll rather than select: the same wait, and no descriptor number can overflow a fixed
// descriptor set). After a read that filled its room (a burst, see link_pass_begin) it first
// looks without waiting; with nothing to read the burst ends (its held frames are written and
// pushed out) before the thread waits. While the output queue holds bytes the wait is also for
// the socket to take more, which are then written (link_flush); a writer that queued bytes
// meanwhile ends the wait early. A timeout is logged "select timeout...", a failure "select io
// error!!!", as the link's thread.
enum link_wait_result {
    LINK_READABLE, // something to read (or the peer has gone: the read will tell)
    LINK_WAIT_TIMEOUT,
    LINK_INTERRUPTED, // nothing to read now: EINTR or EAGAIN (not an error), or only output moved
    LINK_WAIT_FAILED, // any other failure: the connection is given up
};
int link_wait(const peer_link &l, int fd);

// One read from fd into a text link's receive buffer, appended at the scanned count, at most the
// room left. Should the buffer ever be full (the reassembly leaves room after every pass), what
// it holds cannot become a frame that fits the decoded frame area: it is dropped, logged as the
// link's thread, rather than asking for zero bytes, which would look like the end of the stream.
// A read that fills its room begins or continues a burst (see link_pass_begin); a failed or empty
// one ends it. Returns the read's result.
ssize_t link_read(const peer_link &l, int fd);

// Forgets everything a text link holds: scanned count, last finished, pending start and held
// first half all 0, the scan back to looking for a start.
void link_forget_received(const peer_link &l);

#endif
