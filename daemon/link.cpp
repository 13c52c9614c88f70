// The three link bundles, their write paths, the text form of frames on their way out, and the
// receive step of the text links.
#include "link.h"

#include "main.h"
#include "reassembly.h"

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <unistd.h>

pthread_mutex_t phone_sock_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t air_sock_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t uart_write_lock = PTHREAD_MUTEX_INITIALIZER;

// Field by field as peer_link declares them: log names; receive buffer, size and indices; held
// half, scan mode and decoded frame area; serial lock; parser and handler; descriptor, flag, write
// lock.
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
    &phone_sock_lock};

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
    &air_sock_lock};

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
    &uart_write_lock};

// ---- Sending ---------------------------------------------------------------------------------

int link_is_open(const peer_link &l) {
    if (l.connected != nullptr)
        return l.connected->load() == 1;
    return l.fd->load() >= 0;
}

int link_write(const peer_link &l, const void *data, int len) {
    int result = 0;
    pthread_mutex_lock(l.write_lock);
    if (link_is_open(l))
        result = static_cast<int>(write(l.fd->load(), data, static_cast<size_t>(len)));
    pthread_mutex_unlock(l.write_lock);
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

void link_set_fd(const peer_link &l, int fd) {
    pthread_mutex_lock(l.write_lock);
    l.fd->store(fd);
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
    pthread_mutex_unlock(l.write_lock);
}

int link_wait(const peer_link &l, int fd) {
    constexpr int WAIT_MS = 1000;
    struct pollfd wait_for = {fd, POLLIN, 0};
    int ready = poll(&wait_for, 1, WAIT_MS);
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
    return wait_for.revents != 0 ? LINK_READABLE : LINK_INTERRUPTED;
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
    return read(fd, l.buf + *l.scanned, static_cast<size_t>(room));
}
