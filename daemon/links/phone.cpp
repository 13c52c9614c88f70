// Phone link: a TCP server on serve_port that serves one phone at a time. A second phone that
// connects meanwhile waits in the listen backlog until the current connection has ended.
#include "links/phone.h"

#include "main.h"
#include "reassembly.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Every log line of the link carries the thread's name.
#define PHONE_LINK_LOG(...)                                                                        \
    do {                                                                                           \
        if (debug_enabled.load(std::memory_order_relaxed))                                         \
            debug_log_at(__LINE__, "phone_handler", __VA_ARGS__);                                  \
    } while (0)

namespace {

// Orders writes to phone_sock against its closing (see phone_write).
pthread_mutex_t phone_sock_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr int LISTEN_BACKLOG = 5;
constexpr int WAIT_MS = 1000;

// Listening socket on every local address, retried at once until every step succeeds.
void server_setup() {
    for (;;) {
        if (srv_sock_fd.load() > 0)
            close(srv_sock_fd.load());
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        srv_sock_fd.store(fd);
        if (fd < 0) {
            PHONE_LINK_LOG("create tcp server on rovendale error!!!\n");
            continue;
        }
        PHONE_LINK_LOG("srv_sock_fd: %d\n", fd);
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
            PHONE_LINK_LOG("setsockopt error!!!\n");
            continue;
        }
        memset(&srv_addr, 0, sizeof(srv_addr));
        srv_addr.sin_family = AF_INET;
        srv_addr.sin_port = htons(serve_port);
        srv_addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr *>(&srv_addr), sizeof(srv_addr)) < 0) {
            PHONE_LINK_LOG("bind serve socket error on rovendale!!!\n");
            continue;
        }
        if (listen(fd, LISTEN_BACKLOG) < 0) {
            PHONE_LINK_LOG("server : listen error!!!\n");
            continue;
        }
        PHONE_LINK_LOG("create tcp server on rovendale ok.\n");
        return;
    }
}

void close_phone() {
    PHONE_LINK_LOG("phone closed!!!\n");
    pthread_mutex_lock(&phone_sock_lock);
    close(phone_sock.load());
    phone_sock.store(-1);
    pthread_mutex_unlock(&phone_sock_lock);
}

// Serves the accepted phone until its connection ends; the socket is closed on every way out.
void serve_phone() {
    for (;;) {
        if (phone_connected.load() != 1) {
            PHONE_LINK_LOG("phone sock set disconnected\n");
            if (phone_sock.load() > 0)
                close_phone();
            return;
        }
        int fd = phone_sock.load();
        // poll rather than select: the wait is the same, and no descriptor number can
        // overflow a fixed descriptor set.
        struct pollfd wait_for = {fd, POLLIN, 0};
        int ready = poll(&wait_for, 1, WAIT_MS);
        int readable = 0;
        if (ready < 0) {
            if (errno != EINTR && errno != EAGAIN) {
                PHONE_LINK_LOG("select io error!!!\n");
                PHONE_LINK_LOG("set phone disconnected\n");
                phone_connected.store(0);
                close_phone();
                return;
            }
        } else if (ready == 0) {
            PHONE_LINK_LOG("select timeout...\n");
            continue;
        } else {
            readable = wait_for.revents != 0;
        }
        if (phone_connected.load() != 1) {
            PHONE_LINK_LOG("phone sock disconnected before read!!!\n");
            continue;
        }
        if (!readable)
            continue;

        int room = SRV_SOCK_BUF_SIZE - srv_sock_buf_index;
        if (room < 1) {
            // The reassembly never leaves the buffer full; should it ever be, the held bytes
            // cannot become a frame that fits the decoded buffer, so they are dropped rather
            // than asking for a read of zero bytes (which would look like the end of stream).
            PHONE_LINK_LOG("phone receive buffer full, %d bytes dropped\n", srv_sock_buf_index);
            srv_sock_buf_index = 0;
            phone_last_finished = 0;
            phone_begin_found = 0;
            phone_begin_index = 0;
            room = SRV_SOCK_BUF_SIZE;
        }
        ssize_t got = read(fd, srv_sock_buf + srv_sock_buf_index, static_cast<size_t>(room));
        if (got < 0) {
            int err = errno;
            PHONE_LINK_LOG("recv io from phone_sock error!!!\n");
            if (err == EINTR || err == EAGAIN)
                continue;
            errno = err;
            perror("read phone_sock");
            phone_connected.store(0);
            close_phone();
            return;
        }
        if (got == 0) {
            phone_connected.store(0);
            perror("read0");
            PHONE_LINK_LOG("read phone sock return 0 bytes !!!\n");
            close_phone();
            return;
        }
        parse_phone_msg(static_cast<int>(got));
    }
}

} // namespace

int phone_write(const void *data, int len) {
    return link_write(&phone_sock_lock, phone_connected, phone_sock, data, len);
}

void *phone_handler(void *) {
    server_setup();
    while (phone_running.load() == 1) {
        PHONE_LINK_LOG("begin to accept socket connection...\n");
        set_nonblocking(srv_sock_fd.load(), 0);
        log_print("accept srv_sock_fd: %d\n", srv_sock_fd.load());
        if (phone_sock.load() > 0)
            close_phone();

        int fd =
            accept(srv_sock_fd.load(), reinterpret_cast<sockaddr *>(&phone_addr), &phone_addr_len);
        PHONE_LINK_LOG("after accept: %d\n", fd);
        if (fd <= 0) {
            // A connection accepted on descriptor 0 (standard input closed) cannot be served
            // here; close it so that the phone is not left waiting on it.
            if (fd == 0)
                close(fd);
            PHONE_LINK_LOG("accept error!!!\n");
            sleep(1);
            PHONE_LINK_LOG("wait to accept phone connection...\n");
            sleep(1);
            continue;
        }
        PHONE_LINK_LOG("phone reconected!!!\n");
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &phone_addr.sin_addr, address, sizeof(address));
        PHONE_LINK_LOG("*************accept connection from phone: %s****************\n", address);
        // Non-blocking before writers can see it: a write under phone_sock_lock never waits.
        set_nonblocking(fd, 1);
        pthread_mutex_lock(&phone_sock_lock);
        phone_sock.store(fd);
        phone_connected.store(1);
        pthread_mutex_unlock(&phone_sock_lock);

        serve_phone();

        PHONE_LINK_LOG("wait to accept phone connection...\n");
        sleep(1);
    }
    return nullptr;
}
