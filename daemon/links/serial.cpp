// Serial link to the controller's MCU: opening and configuring the port, the reader thread
// that fills uart_buf and the processing thread that hands it to the reassembly. Frames to the
// MCU leave through uart_write (link.h).
#include "links/serial.h"

#include "frame.h"
#include "main.h"
#include "protocol.h"
#include "reassembly.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Each supported speed appears twice; a matching row is applied for every match.
const speed_t speed_arr[16] = {B115200, B38400, B19200, B9600, B4800, B2400, B1200, B300,
                               B115200, B38400, B19200, B9600, B4800, B2400, B1200, B300};
const int name_arr[16] = {115200, 38400, 19200, 9600, 4800, 2400, 1200, 300,
                          115200, 38400, 19200, 9600, 4800, 2400, 1200, 300};

} // namespace

int UART_Open(const char *path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NDELAY | O_CLOEXEC);
    if (fd == -1) {
        DEBUG_LOG("Can't Open Serial Port");
        return -1;
    }
    if (fcntl(fd, F_SETFL, 0) < 0) {
        DEBUG_LOG("fcntl disconnecteded!\n");
        perror("F_SETFL");
        close(fd);
        return -1;
    }
    if (isatty(fd) == 0) {
        DEBUG_LOG("standard input is not a terminal device\n");
        close(fd);
        return -1;
    }
    return fd;
}

int UART_Set(int fd, int speed, int flow_ctrl, int databits, int stopbits, int parity) {
    struct termios options;
    memset(&options, 0, sizeof(options));
    if (tcgetattr(fd, &options) != 0) {
        DEBUG_LOG("SetupSerial 1");
        return -1;
    }

    for (int i = 0; i < 16; i++) {
        if (speed == name_arr[i]) {
            cfsetispeed(&options, speed_arr[i]);
            cfsetospeed(&options, speed_arr[i]);
            if (tcsetattr(fd, TCSANOW, &options) != 0) {
                DEBUG_LOG("tcsetattr fd1");
                return -1;
            }
        }
    }

    options.c_cflag |= CLOCAL | CREAD;

    if (flow_ctrl == 0)
        options.c_cflag &= ~CRTSCTS;
    else if (flow_ctrl == 1)
        options.c_cflag |= CRTSCTS;

    options.c_cflag &= ~CSIZE;
    switch (databits) {
    case 5:
        options.c_cflag |= CS5;
        break;
    case 6:
        options.c_cflag |= CS6;
        break;
    case 7:
        options.c_cflag |= CS7;
        break;
    case 8:
        options.c_cflag |= CS8;
        break;
    default:
        DEBUG_LOG("Unsupported data size\n");
        return -1;
    }

    switch (parity) {
    case 'n':
    case 'N':
        options.c_cflag &= ~PARENB;
        options.c_iflag &= ~INPCK;
        break;
    case 'o':
    case 'O':
        options.c_cflag |= (PARODD | PARENB);
        options.c_iflag |= INPCK;
        break;
    case 'e':
    case 'E':
        options.c_cflag |= PARENB;
        options.c_cflag &= ~PARODD;
        options.c_iflag |= INPCK;
        break;
    case 's':
    case 'S':
        options.c_cflag &= ~PARENB;
        options.c_cflag &= ~CSTOPB;
        break;
    default:
        DEBUG_LOG("Unsupported parity\n");
        return -1;
    }

    switch (stopbits) {
    case 1:
        options.c_cflag &= ~CSTOPB;
        break;
    case 2:
        options.c_cflag |= CSTOPB;
        break;
    default:
        DEBUG_LOG("Unsupported stop bits\n");
        return -1;
    }

    options.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    options.c_oflag &= ~OPOST;
    options.c_iflag &= ~(ICRNL | IXON);

    // A read waits for its first byte without limit, then returns once the line has been
    // quiet for 0.1 s or the requested count has arrived.
    options.c_cc[VTIME] = 1;
    options.c_cc[VMIN] = 1;

    tcflush(fd, TCIOFLUSH);

    if (tcsetattr(fd, TCSANOW, &options) != 0) {
        DEBUG_LOG("com set error!/n");
        return -1;
    }
    return 0;
}

int uart_append(const unsigned char *data, int n) {
    if (n <= 0 || n >= UART_BUF_SIZE)
        return 0;
    pthread_mutex_lock(&uart_buf_lock);
    // A read that does not fit waits for the processing thread's next pass rather than being
    // dropped: a pass leaves room for a whole read (reassembly), so the wait is short, and the
    // bytes arriving meanwhile wait in the port driver's own buffer, which is larger.
    while (uart_buf_recv_index.load(std::memory_order_relaxed) + n >= UART_BUF_SIZE) {
        uart_reader_waiting = 1;
        pthread_cond_wait(&uart_room_cond, &uart_buf_lock);
        uart_reader_waiting = 0;
    }
    int fill = uart_buf_recv_index.load(std::memory_order_relaxed);
    memcpy(uart_buf + fill, data, static_cast<size_t>(n));
    uart_buf_recv_index.store(fill + n, std::memory_order_relaxed);
    // The processing thread is woken only when it waits: while it scans, it takes these bytes
    // up at its next turn anyway. The signal follows the unlock, so that the woken thread does
    // not find the lock still held and block on it at once.
    int wake = uart_process_waiting;
    pthread_mutex_unlock(&uart_buf_lock);
    if (wake)
        pthread_cond_signal(&uart_data_cond);
    return 1;
}

void *uart_handler(void *) {
    DEBUG_LOG("uart thread started!!!\n");
    uart_running = 1;

    // uart_buf_lock and uart_data_cond are statically initialised with default attributes.

    pthread_t tid;
    if (pthread_create(&tid, nullptr, uart_process_handler, nullptr) != 0) {
        DEBUG_LOG("uart process thread create error!!!\n");
        return nullptr;
    }

    for (int k = 0; k < 3; k++) {
        send_uart_cmd(CMD_START);
        usleep(20000);
    }

    while (uart_running.load(std::memory_order_relaxed) == 1) {
        ssize_t n =
            read(uart_fd.load(std::memory_order_relaxed), uart_read_buf, sizeof(uart_read_buf));
        if (n <= 0) {
            usleep(10);
            continue;
        }
        uart_append(uart_read_buf, static_cast<int>(n));
        if (uart_data_seen.load(std::memory_order_relaxed) == 0)
            uart_data_seen.store(1, std::memory_order_relaxed);
        // No pause before the next read: it blocks until the line brings more, and the bytes
        // just read are the processing thread's whatever this thread does next.
    }
    return nullptr;
}

void *uart_process_handler(void *) {
    DEBUG_LOG("uart process thread started!!!\n");
    while (uart_running.load(std::memory_order_relaxed) == 1) {
        pthread_mutex_lock(&uart_buf_lock);
        while (uart_buf_recv_index.load(std::memory_order_relaxed) - uart_buf_index < 1) {
            uart_process_waiting = 1;
            pthread_cond_wait(&uart_data_cond, &uart_buf_lock);
            uart_process_waiting = 0;
        }
        // Everything pending goes to one pass, however many reads brought it.
        int pending = uart_buf_recv_index.load(std::memory_order_relaxed) - uart_buf_index;
        pthread_mutex_unlock(&uart_buf_lock);
        parse_uart_msg(pending);
    }
    return nullptr;
}
