// tessaline_rovendale: relays link frames between the phone, the aircraft and the controller's
// MCU. main() reads the options, opens the serial port and starts the worker threads; then the
// main thread only sleeps. The process ends on its second SIGTERM.
#include "frame.h"
#include "links/air.h"
#include "links/phone.h"
#include "links/serial.h"
#include "main.h"
#include "monitor.h"
#include "platform.h"
#include "protocol.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int ONESHOT_NONE = 0;

// A port argument as atoi takes it (leading blanks, a sign, leading digits; 0 without digits),
// truncated to 16 bits. The digits are accumulated modulo 2^16 so that an overlong number
// cannot overflow.
uint16_t port_from_text(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        text++;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint16_t value = 0;
    while (*text >= '0' && *text <= '9')
        value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(*text++ - '0'));
    return negative ? static_cast<uint16_t>(0u - value) : value;
}

// The two long options; -h stays ignored, as it always was.
constexpr int OPT_HELP = 0x100;
constexpr int OPT_VERSION = 0x101;
const struct option long_options[] = {{"help", no_argument, nullptr, OPT_HELP},
                                      {"version", no_argument, nullptr, OPT_VERSION},
                                      {nullptr, 0, nullptr, 0}};

#ifndef ROVENDALE_VERSION
#error "ROVENDALE_VERSION (the project version) is defined by the build"
#endif

const char usage_text[] =
    "Usage: tessaline_rovendale [-d] [-s TTY] [-p PORT] [-a PORT] [-i ADDRESS] [-r|-n|-f]\n"
    "Relays link frames between the phone (TCP server), the aircraft (TCP client)\n"
    "and the controller's MCU (serial line).\n"
    "  -d          debug log on standard output, from this option on\n"
    "  -s TTY      serial device of the MCU (default /dev/ttyS0)\n"
    "  -p PORT     TCP port of the phone server (default 4080)\n"
    "  -a PORT     TCP port of the aircraft (default 4080)\n"
    "  -i ADDRESS  IPv4 address of the aircraft (default 192.168.1.1)\n"
    "  -r, -n, -f  send the MCU command 0xE1, 0xE6 or 0xE4 three times and exit;\n"
    "              options after it are not read\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and build date and exit\n"
    "The daemon runs until its second SIGTERM.\n";

void copy_text(char *dst, size_t size, const char *src) {
    snprintf(dst, size, "%s", src);
}

void install_handler(int sig, void (*handler)(int)) {
    // Like signal(): the handler stays installed and interrupted calls are restarted.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

} // namespace

int main(int argc, char *argv[]) {
    // The handlers' error texts are copied before any handler can run.
    signal_texts_init();
    install_handler(SIGPIPE, pipe_handler);
    install_handler(SIGTERM, term_handler);
    // The log goes out a line at a time, so that a reader on a pipe sees each line when it is
    // written rather than when a block fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int oneshot = ONESHOT_NONE;
    int opt;
    while (oneshot == ONESHOT_NONE &&
           (opt = getopt_long(argc, argv, "nrfds:p:a:i:h", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'd':
            debug_enabled = 1;
            break;
        case 's':
            copy_text(uart_port, sizeof(uart_port), optarg);
            DEBUG_LOG("set uart_port: %s\n", uart_port);
            break;
        case 'p':
            serve_port = port_from_text(optarg);
            DEBUG_LOG("set serve port: %d\n", serve_port);
            break;
        case 'a':
            airplane_serve_port = port_from_text(optarg);
            DEBUG_LOG("set airplane serve port: %d\n", airplane_serve_port);
            break;
        case 'i':
            copy_text(airplane_ip, sizeof(airplane_ip), optarg);
            DEBUG_LOG("set airplane_ip: %s\n", airplane_ip);
            break;
        case 'r':
            oneshot = CMD_OPTION_R;
            break;
        case 'n':
            oneshot = CMD_OPTION_N;
            break;
        case 'f':
            oneshot = CMD_OPTION_F;
            break;
        case OPT_HELP:
            fputs(usage_text, stdout);
            exit(0);
        case OPT_VERSION:
            printf("tessaline_rovendale %s (built %s %s)\n", ROVENDALE_VERSION, __DATE__, __TIME__);
            exit(0);
        default: // -h and unknown options: nothing (the parser has warned about the latter)
            break;
        }
    }

    DEBUG_LOG("tessaline_rovendale build at: %s %s\n", __DATE__, __TIME__);

    read_country_code();

    // A missing or unusable port is tried again until it works, with a short pause between
    // attempts: without one the daemon would take a whole core, and with -d fill a small flash
    // or RAM disk with its log, for as long as the device is missing.
    constexpr useconds_t UART_RETRY_PAUSE_US = 200000;
    for (;; usleep(UART_RETRY_PAUSE_US)) {
        // A descriptor left open by a failed configuration is closed before the next attempt
        // (also descriptor 0, which an open may return when standard input is closed).
        int old_fd = uart_fd;
        if (old_fd >= 0)
            close(old_fd);
        int fd = UART_Open(uart_port);
        uart_fd = fd;
        if (fd == -1) {
            DEBUG_LOG("open uart error\n");
            continue;
        }
        if (UART_Set(fd, 115200, 0, 8, 1, 'N') == -1) {
            DEBUG_LOG("Set uart Error\n");
            continue;
        }
        DEBUG_LOG("UART init is ok fd= %d \n", fd);
        break;
    }

    if (oneshot != ONESHOT_NONE) {
        for (int k = 0; k < 3; k++) {
            send_uart_cmd(oneshot);
            usleep(20000);
        }
        close(uart_fd);
        usleep(20);
        exit(0);
    }

    // phone_c7_lock is statically initialised (main_state.cpp), so it is ready here.

    pthread_t tid;
    uart_running = 1;
    if (pthread_create(&tid, nullptr, uart_handler, nullptr) != 0) {
        DEBUG_LOG("create uart thread error!!!\n");
        exit(1);
    }
    phone_running = 1;
    if (pthread_create(&tid, nullptr, phone_handler, nullptr) != 0) {
        DEBUG_LOG("create phone thread error!!!\n");
        exit(1);
    }
    air_running = 1;
    if (pthread_create(&tid, nullptr, air_handler, nullptr) != 0) {
        DEBUG_LOG("create air thread error!!!\n");
        exit(1);
    }
    if (pthread_create(&tid, nullptr, wifi_status_handler, nullptr) != 0) {
        DEBUG_LOG("create wifi status thread error!!!\n");
        exit(1);
    }

    for (;;)
        sleep(10);
}
