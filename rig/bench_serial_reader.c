/* The relay benchmark's yardstick for the serial side: the smallest single-threaded program that
 * does the daemon's serial work. It reads a pseudo-terminal set up as the daemon sets up its
 * serial port (raw, VMIN 1, VTIME 1), cuts binary frames (start byte 0xB5, end where the length
 * byte says, with an end byte 0xAA there) and writes each frame's text form (uppercase hex, CR LF)
 * to a TCP connection, one write per read. Whatever the daemon spends per frame above this is the
 * cost of its own serial hand-off and bookkeeping.
 *
 * Usage: bench_serial_reader TTY PORT   (connects to 127.0.0.1:PORT; runs until the TTY or the
 * connection fails)
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

static const char digits[] = "0123456789ABCDEF";

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bench_serial_reader TTY PORT\n");
        return 2;
    }
    int tty = open(argv[1], O_RDWR | O_NOCTTY);
    if (tty < 0) {
        perror(argv[1]);
        return 1;
    }
    struct termios t;
    if (tcgetattr(tty, &t) == 0) {
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 1;
        tcsetattr(tty, TCSANOW, &t);
    }
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)atoi(argv[2]));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || connect(sock, (struct sockaddr *)&to, sizeof(to)) != 0) {
        perror("connect");
        return 1;
    }

    unsigned char in[4096];
    char out[3 * sizeof(in)]; /* a frame of n >= 2 bytes takes 2n + 2 <= 3n characters */
    int held = 0;
    for (;;) {
        ssize_t n = read(tty, in + held, sizeof(in) - (size_t)held);
        if (n <= 0)
            return 0;
        held += (int)n;
        int pos = 0, len = 0;
        for (;;) {
            unsigned char *start = memchr(in + pos, 0xB5, (size_t)(held - pos));
            if (start == NULL) {
                pos = held;
                break;
            }
            pos = (int)(start - in);
            if (pos + 2 >= held)
                break;
            int end = pos + in[pos + 2] + 1;
            if (end >= held)
                break;
            if (in[end] != 0xAA) {
                pos++;
                continue;
            }
            for (int k = pos; k <= end; k++) {
                out[len++] = digits[in[k] >> 4];
                out[len++] = digits[in[k] & 15];
            }
            out[len++] = '\r';
            out[len++] = '\n';
            pos = end + 1;
        }
        if (len > 0 && write(sock, out, (size_t)len) != len)
            return 1;
        memmove(in, in + pos, (size_t)(held - pos));
        held -= pos;
    }
}
