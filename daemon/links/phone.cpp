// Phone link: a TCP server on serve_port that serves one phone at a time. A second phone that
// connects meanwhile waits in the listen backlog until the current connection has ended.
#include "links/phone.h"

#include "link.h"
#include "main.h"
#include "reassembly.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int LISTEN_BACKLOG = 5;

// Listening socket on every local address, retried at once until every step succeeds.
void server_setup() {
    for (;;) {
        if (srv_sock_fd.load() > 0)
            close(srv_sock_fd.load());
        // Close-on-exec, like every descriptor of the daemon: a shell command's background
        // process must not keep the port bound after the daemon has ended.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        srv_sock_fd.store(fd);
        if (fd < 0) {
            DEBUG_LOG_AS(phone_link.log.thread, "create tcp server on rovendale error!!!\n");
            continue;
        }
        DEBUG_LOG_AS(phone_link.log.thread, "srv_sock_fd: %d\n", fd);
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
            DEBUG_LOG_AS(phone_link.log.thread, "setsockopt error!!!\n");
            continue;
        }
        memset(&srv_addr, 0, sizeof(srv_addr));
        srv_addr.sin_family = AF_INET;
        srv_addr.sin_port = htons(serve_port);
        srv_addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr *>(&srv_addr), sizeof(srv_addr)) < 0) {
            DEBUG_LOG_AS(phone_link.log.thread, "bind serve socket error on rovendale!!!\n");
            continue;
        }
        if (listen(fd, LISTEN_BACKLOG) < 0) {
            DEBUG_LOG_AS(phone_link.log.thread, "server : listen error!!!\n");
            continue;
        }
        DEBUG_LOG_AS(phone_link.log.thread, "create tcp server on rovendale ok.\n");
        return;
    }
}

void close_phone() {
    DEBUG_LOG_AS(phone_link.log.thread, "phone closed!!!\n");
    link_close(phone_link);
}

// Serves the accepted phone until its connection ends; the socket is closed on every way out.
void serve_phone() {
    for (;;) {
        if (phone_connected.load() != 1) {
            DEBUG_LOG_AS(phone_link.log.thread, "phone sock set disconnected\n");
            if (phone_sock.load() > 0)
                close_phone();
            return;
        }
        int fd = phone_sock.load();
        int waited = link_wait(phone_link, fd);
        if (waited == LINK_WAIT_FAILED) {
            DEBUG_LOG_AS(phone_link.log.thread, "set phone disconnected\n");
            phone_connected.store(0);
            close_phone();
            return;
        }
        if (waited == LINK_WAIT_TIMEOUT)
            continue;
        if (phone_connected.load() != 1) {
            DEBUG_LOG_AS(phone_link.log.thread, "phone sock disconnected before read!!!\n");
            continue;
        }
        if (waited != LINK_READABLE)
            continue;

        ssize_t got = link_read(phone_link, fd);
        if (got < 0) {
            int err = errno;
            DEBUG_LOG_AS(phone_link.log.thread, "recv io from phone_sock error!!!\n");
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
            DEBUG_LOG_AS(phone_link.log.thread, "read phone sock return 0 bytes !!!\n");
            close_phone();
            return;
        }
        parse_phone_msg(static_cast<int>(got));
    }
}

} // namespace

void *phone_handler(void *) {
    link_start_output(phone_link);
    server_setup();
    while (phone_running.load() == 1) {
        DEBUG_LOG("begin to accept socket connection...\n");
        set_nonblocking(srv_sock_fd.load(), 0);
        log_print("accept srv_sock_fd: %d\n", srv_sock_fd.load());
        if (phone_sock.load() > 0)
            close_phone();

        int fd = accept4(srv_sock_fd.load(), reinterpret_cast<sockaddr *>(&phone_addr),
                         &phone_addr_len, SOCK_CLOEXEC);
        DEBUG_LOG("after accept: %d\n", fd);
        if (fd <= 0) {
            // A connection accepted on descriptor 0 (standard input closed) cannot be served
            // here; close it so that the phone is not left waiting on it.
            if (fd == 0)
                close(fd);
            DEBUG_LOG("accept error!!!\n");
            sleep(1);
            DEBUG_LOG("wait to accept phone connection...\n");
            sleep(1);
            continue;
        }
        DEBUG_LOG("phone reconected!!!\n");
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &phone_addr.sin_addr, address, sizeof(address));
        DEBUG_LOG("*************accept connection from phone: %s****************\n", address);
        // Non-blocking before writers can see it: a write under the link's lock never waits.
        set_nonblocking(fd, 1);
        link_watch_peer(phone_link, fd);
        link_set_fd(phone_link, fd);
        link_set_connected(phone_link);

        serve_phone();

        DEBUG_LOG("wait to accept phone connection...\n");
        sleep(1);
    }
    return nullptr;
}
