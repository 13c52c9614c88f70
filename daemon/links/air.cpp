// Aircraft link: a TCP client to the aircraft's server, reconnecting every second whenever
// the connection is lost.
#include "links/air.h"

#include "link.h"
#include "main.h"
#include "reassembly.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/ip.h>
#include <unistd.h>

namespace {

constexpr int AIR_TOS = 0x10; // low delay
constexpr int AIR_PRIORITY = 5;

} // namespace

int connect_to_air() {
    if (air_connected.load() == 0 && air_sock_fd.load() > 0)
        link_close(air_link);
    DEBUG_LOG("try to reconnect air...\n");

    memset(&air_addr, 0, sizeof(air_addr));
    air_addr.sin_family = AF_INET;
    air_addr.sin_port = htons(airplane_serve_port);
    air_addr.sin_addr.s_addr = inet_addr(airplane_ip); // 255.255.255.255 when unparsable

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    link_set_fd(air_link, fd);
    if (fd < 0) {
        DEBUG_LOG("create tcp client to airplane on rovendale error!!!\n");
        return -1;
    }
    set_nonblocking(fd, 0);
    int tos = AIR_TOS;
    if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0)
        DEBUG_LOG("setsockopt IP_TOS error!!!\n");
    int priority = AIR_PRIORITY;
    if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority)) < 0)
        DEBUG_LOG("setsockopt SO_PRIORITY error!!!\n");

    if (connect(fd, reinterpret_cast<sockaddr *>(&air_addr), sizeof(air_addr)) < 0) {
        // The socket stays open; the next attempt closes it.
        DEBUG_LOG("connect to airplane tcp server error!!!\n");
        return -1;
    }
    log_print("connect to air tcp server %s:%d ok.\n", airplane_ip, airplane_serve_port);
    set_nonblocking(fd, 1);
    // Only now: set before the connect, the limit on unacknowledged data would also cut short
    // the system's own wait for an aircraft that does not answer.
    link_watch_peer(air_link, fd);
    link_set_connected(air_link);
    return 0;
}

void *air_handler(void *) {
    DEBUG_LOG("air thread started...\n");
    link_start_output(air_link);
    while (air_running.load() == 1) {
        while (air_connected.load() == 0) {
            connect_to_air();
            sleep(1);
        }
        int fd = air_sock_fd.load();
        int waited = link_wait(air_link, fd);
        if (waited == LINK_WAIT_FAILED)
            air_connected.store(0);
        if (waited == LINK_WAIT_TIMEOUT)
            continue;
        if (air_connected.load() != 1) {
            DEBUG_LOG("air_sock_fd is disconnected!!!\n");
            continue;
        }
        if (waited != LINK_READABLE)
            continue;

        ssize_t got = link_read(air_link, fd);
        if (got < 0) {
            int err = errno;
            DEBUG_LOG("recv io from airplane error!!!\n");
            errno = err;
            perror("air sock: ");
            if (err != EINTR && err != EAGAIN)
                air_connected.store(0);
            continue;
        }
        if (got == 0) {
            air_connected.store(0);
            DEBUG_LOG("read air sock return 0 bytes!!!\n");
            continue;
        }
        if (parse_air_msg(static_cast<int>(got)) < 0)
            DEBUG_LOG("parse_air_msg return error!!!\n");
    }
    return nullptr;
}
