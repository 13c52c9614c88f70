// Aircraft link: a TCP client to the aircraft's server, reconnecting every second whenever
// the connection is lost.
#include "links/air.h"

#include "main.h"
#include "reassembly.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <unistd.h>

#define AIR_LINK_LOG(func, ...)                                                                    \
    do {                                                                                           \
        if (debug_enabled.load(std::memory_order_relaxed))                                         \
            debug_log_at(__LINE__, func, __VA_ARGS__);                                             \
    } while (0)

namespace {

// Orders writes to air_sock_fd against its closing (see air_write).
pthread_mutex_t air_sock_lock = PTHREAD_MUTEX_INITIALIZER;

constexpr int AIR_TOS = 0x10; // low delay
constexpr int AIR_PRIORITY = 5;
constexpr int WAIT_MS = 1000;

} // namespace

int air_write(const void *data, int len) {
    return link_write(&air_sock_lock, air_connected, air_sock_fd, data, len);
}

int connect_to_air() {
    if (air_connected.load() == 0 && air_sock_fd.load() > 0) {
        pthread_mutex_lock(&air_sock_lock);
        close(air_sock_fd.load());
        air_sock_fd.store(-1);
        pthread_mutex_unlock(&air_sock_lock);
    }
    AIR_LINK_LOG("connect_to_air", "try to reconnect air...\n");

    memset(&air_addr, 0, sizeof(air_addr));
    air_addr.sin_family = AF_INET;
    air_addr.sin_port = htons(airplane_serve_port);
    air_addr.sin_addr.s_addr = inet_addr(airplane_ip); // 255.255.255.255 when unparsable

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    pthread_mutex_lock(&air_sock_lock);
    air_sock_fd.store(fd);
    pthread_mutex_unlock(&air_sock_lock);
    if (fd < 0) {
        AIR_LINK_LOG("connect_to_air", "create tcp client to airplane on rovendale error!!!\n");
        return -1;
    }
    set_nonblocking(fd, 0);
    int tos = AIR_TOS;
    if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0)
        AIR_LINK_LOG("connect_to_air", "setsockopt IP_TOS error!!!\n");
    int priority = AIR_PRIORITY;
    if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority)) < 0)
        AIR_LINK_LOG("connect_to_air", "setsockopt SO_PRIORITY error!!!\n");

    if (connect(fd, reinterpret_cast<sockaddr *>(&air_addr), sizeof(air_addr)) < 0) {
        // The socket stays open; the next attempt closes it.
        AIR_LINK_LOG("connect_to_air", "connect to airplane tcp server error!!!\n");
        return -1;
    }
    log_print("connect to air tcp server %s:%d ok.\n", airplane_ip, airplane_serve_port);
    set_nonblocking(fd, 1);
    pthread_mutex_lock(&air_sock_lock);
    air_connected.store(1);
    pthread_mutex_unlock(&air_sock_lock);
    return 0;
}

void *air_handler(void *) {
    AIR_LINK_LOG("air_handler", "air thread started...\n");
    while (air_running.load() == 1) {
        while (air_connected.load() == 0) {
            connect_to_air();
            sleep(1);
        }
        int fd = air_sock_fd.load();
        // poll rather than select: the same wait, and no descriptor number can overflow a
        // fixed descriptor set.
        struct pollfd wait_for = {fd, POLLIN, 0};
        int ready = poll(&wait_for, 1, WAIT_MS);
        int readable = 0;
        if (ready < 0) {
            if (errno != EINTR && errno != EAGAIN) {
                AIR_LINK_LOG("air_handler", "select io error!!!\n");
                air_connected.store(0);
            }
        } else if (ready == 0) {
            AIR_LINK_LOG("air_handler", "select timeout...\n");
            continue;
        } else {
            readable = wait_for.revents != 0;
        }
        if (air_connected.load() != 1) {
            AIR_LINK_LOG("air_handler", "air_sock_fd is disconnected!!!\n");
            continue;
        }
        if (!readable)
            continue;

        int room = AIR_SOCK_BUF_SIZE - air_sock_buf_index;
        if (room < 1) {
            // The reassembly never leaves the buffer full; should it ever be, the held bytes
            // cannot become a frame that fits the decoded buffer, so they are dropped rather
            // than asking for a read of zero bytes (which would look like a closed connection).
            AIR_LINK_LOG("air_handler", "air receive buffer full, %d bytes dropped\n",
                         air_sock_buf_index);
            air_sock_buf_index = 0;
            air_last_finished = 0;
            air_begin_found = 0;
            air_begin_index = 0;
            room = AIR_SOCK_BUF_SIZE;
        }
        ssize_t got = read(fd, air_sock_buf + air_sock_buf_index, static_cast<size_t>(room));
        if (got < 0) {
            int err = errno;
            AIR_LINK_LOG("air_handler", "recv io from airplane error!!!\n");
            errno = err;
            perror("air sock: ");
            if (err != EINTR && err != EAGAIN)
                air_connected.store(0);
            continue;
        }
        if (got == 0) {
            air_connected.store(0);
            AIR_LINK_LOG("air_handler", "read air sock return 0 bytes!!!\n");
            continue;
        }
        if (parse_air_msg(static_cast<int>(got)) < 0)
            AIR_LINK_LOG("air_handler", "parse_air_msg return error!!!\n");
    }
    return nullptr;
}
