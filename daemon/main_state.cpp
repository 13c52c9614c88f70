// Process-wide state of the daemon, its clock, its log output and its signal handlers. Kept
// apart from main() so that tests link the state without the program's entry point.
#include "main.h"

#include "platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

char uart_port[UART_PORT_SIZE] = "/dev/ttyS0";
uint16_t serve_port = 4080;
uint16_t airplane_serve_port = 4080;
char airplane_ip[AIRPLANE_IP_SIZE] = "192.168.1.1";
std::atomic<int> debug_enabled{0};
std::atomic<int> country_code{1};

std::atomic<int> uart_fd{-1};
std::atomic<int> srv_sock_fd{-1};
std::atomic<int> phone_sock{-1};
std::atomic<int> air_sock_fd{-1};

std::atomic<int> phone_connected{0};
std::atomic<int> air_connected{0};
std::atomic<int> uart_running{0};
std::atomic<int> phone_running{0};
std::atomic<int> air_running{0};

std::atomic<int> term_signal_count{0};

unsigned char uart_read_buf[UART_READ_BUF_SIZE];
unsigned char uart_buf[UART_BUF_SIZE];
std::atomic<int> uart_buf_recv_index{0};
int uart_buf_index = 0;
int uart_last_finished = 0;
int uart_begin_found = 0;
int uart_begin_index = 0;
int uart_scan_mode = SCAN_FOR_START;
// Statically initialised with default attributes, so they are usable before the serial reader
// starts (and by tests that drive the reassembly without it).
pthread_mutex_t uart_buf_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t uart_data_cond = PTHREAD_COND_INITIALIZER;
pthread_cond_t uart_room_cond = PTHREAD_COND_INITIALIZER;
int uart_process_waiting = 0;
int uart_reader_waiting = 0;
std::atomic<int> uart_data_seen{0};

unsigned char srv_sock_buf[SRV_SOCK_BUF_SIZE];
int srv_sock_buf_index = 0;
int phone_last_finished = 0;
int phone_begin_found = 0;
int phone_begin_index = 0;
int phone_held_half = 0;
int phone_scan_mode = SCAN_FOR_START;
unsigned char phone_msg_buf[MSG_BUF_SIZE];

unsigned char air_sock_buf[AIR_SOCK_BUF_SIZE];
int air_sock_buf_index = 0;
int air_last_finished = 0;
int air_begin_found = 0;
int air_begin_index = 0;
int air_held_half = 0;
int air_scan_mode = SCAN_FOR_START;
unsigned char air_msg_buf[MSG_BUF_SIZE];

struct sockaddr_in srv_addr;
struct sockaddr_in phone_addr;
socklen_t phone_addr_len = 16;
struct sockaddr_in air_addr;

std::atomic<int> wifi_mode{0};
std::atomic<int> vap_mode_set{0};
std::atomic<int> txpower_raised{0};

int c6_sent_to_air = 0;
int32_t wifi_restart_time = 0;
const int32_t region_table[3][4] = {
    {751468433, 1332439506, 140752447, 576480752},
    {-1241110017, -673147802, 157916569, 583888230},
    {-80231075, 385333449, 370672916, 719846311},
};

unsigned char phone_c7_bytes[PHONE_C7_BYTES_SIZE];
// Statically initialised, hence ready before any thread starts.
pthread_mutex_t phone_c7_lock = PTHREAD_MUTEX_INITIALIZER;

std::atomic<uint32_t> last_phone_seq{0};

int32_t now_ms() {
    // clock_gettime rather than gettimeofday: the same wall-clock value, and safe to call from
    // a signal handler.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint32_t ms =
        static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
    return static_cast<int32_t>(ms);
}

void set_nonblocking(int fd, int on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return;
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int sock_established(int fd) {
    if (fd <= 0)
        return 0;
    struct tcp_info info;
    memset(&info, 0, sizeof(info));
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;
    return info.tcpi_state == TCP_ESTABLISHED ? 1 : 0;
}

void read_country_code() {
    constexpr int COUNTRY_READ_MAX = 16;
    char country[COUNTRY_READ_MAX + 1];
    memset(country, 0, sizeof(country));
    if (platform_read("uci get wireless.wifi0.country 2>/dev/null", country, COUNTRY_READ_MAX) < 0)
        return;
    if (strncmp(country, "CN", 2) == 0)
        country_code = 0;
    else if (strncmp(country, "US", 2) == 0)
        country_code = 1;
    else if (strncmp(country, "EN", 2) == 0)
        country_code = 2;
    else
        country_code = 1;
}

static const char LOG_NAME[] = "tessaline_rovendale";

void debug_log_at(int line, const char *func, const char *fmt, ...) {
    flockfile(stdout);
    printf("[%lu - %s:%d:%s()]: ", static_cast<unsigned long>(static_cast<uint32_t>(now_ms())),
           LOG_NAME, line, func);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    funlockfile(stdout);
}

void debug_log_bytes_at(int line, const char *func, const char *label, const void *data, int n) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    flockfile(stdout);
    printf("[%lu - %s:%d:%s()]: %s", static_cast<unsigned long>(static_cast<uint32_t>(now_ms())),
           LOG_NAME, line, func, label);
    for (int i = 0; i < n; i++)
        printf("%02x ", bytes[i]);
    printf("\n");
    funlockfile(stdout);
}

void log_print(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

// --- async-signal-safe output ----------------------------------------------------------------

void signal_safe_write(int fd, const char *text) {
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// Appends text to buf (capacity cap, always terminated); returns the new length.
static size_t append_text(char *buf, size_t len, size_t cap, const char *text) {
    while (*text != '\0' && len + 1 < cap)
        buf[len++] = *text++;
    buf[len] = '\0';
    return len;
}

static size_t append_number(char *buf, size_t len, size_t cap, long long value) {
    char digits[24];
    int nd = 0;
    unsigned long long v = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0)
        len = append_text(buf, len, cap, "-");
    while (nd > 0 && len + 1 < cap)
        buf[len++] = digits[--nd];
    buf[len] = '\0';
    return len;
}

void signal_safe_debug_line(int line, const char *func, const char *text) {
    if (!debug_enabled.load(std::memory_order_relaxed))
        return;
    char out[512];
    size_t len = 0;
    out[0] = '\0';
    len = append_text(out, len, sizeof(out), "[");
    len = append_number(out, len, sizeof(out), static_cast<uint32_t>(now_ms()));
    len = append_text(out, len, sizeof(out), " - ");
    len = append_text(out, len, sizeof(out), LOG_NAME);
    len = append_text(out, len, sizeof(out), ":");
    len = append_number(out, len, sizeof(out), line);
    len = append_text(out, len, sizeof(out), ":");
    len = append_text(out, len, sizeof(out), func);
    len = append_text(out, len, sizeof(out), "()]: ");
    len = append_text(out, len, sizeof(out), text);
    append_text(out, len, sizeof(out), "\n");
    signal_safe_write(STDOUT_FILENO, out);
}

// perror's texts for every errno value, copied once at start-up by signal_texts_init():
// strerror may translate, allocate or fill a shared buffer, none of which a signal handler may
// do, so the handlers only read these copies. Values whose text is the plain "Unknown error N"
// form are not copied but written from their number, which keeps the pool small.
namespace {

constexpr int ERROR_TEXT_MAX = 4095; // the largest errno a system call can leave
constexpr int ERROR_TEXT_POOL_SIZE = 16384;
constexpr int ERROR_TEXT_BY_NUMBER = -1;

char error_text_pool[ERROR_TEXT_POOL_SIZE];
int error_text_used = 0;
// Start of each value's text in error_text_pool, or ERROR_TEXT_BY_NUMBER.
int error_text_offset[ERROR_TEXT_MAX + 1];
// Text of the values outside 0..ERROR_TEXT_MAX, taken from the first of them.
int error_text_outside = ERROR_TEXT_BY_NUMBER;
std::atomic<int> error_texts_ready{0};

const char UNKNOWN_ERROR[] = "Unknown error ";

// Where err's text is kept: an offset into the pool or ERROR_TEXT_BY_NUMBER. The text is shared
// with the previous value when both read the same (a libc with one text for all unknown values
// stores it once).
int keep_error_text(int err, int previous) {
    const char *text = strerror(err);
    char by_number[32];
    snprintf(by_number, sizeof(by_number), "%s%d", UNKNOWN_ERROR, err);
    if (text == nullptr || strcmp(text, by_number) == 0)
        return ERROR_TEXT_BY_NUMBER;
    if (previous != ERROR_TEXT_BY_NUMBER && strcmp(text, error_text_pool + previous) == 0)
        return previous;
    size_t len = strlen(text);
    if (static_cast<size_t>(error_text_used) + len + 1 > sizeof(error_text_pool))
        return ERROR_TEXT_BY_NUMBER; // not expected with any libc's texts; shown by number
    int offset = error_text_used;
    memcpy(error_text_pool + offset, text, len + 1);
    error_text_used += static_cast<int>(len) + 1;
    return offset;
}

} // namespace

void signal_texts_init() {
    if (error_texts_ready.load(std::memory_order_acquire))
        return;
    int saved_errno = errno;
    int previous = ERROR_TEXT_BY_NUMBER;
    for (int err = 0; err <= ERROR_TEXT_MAX; err++) {
        error_text_offset[err] = keep_error_text(err, previous);
        previous = error_text_offset[err];
    }
    error_text_outside = keep_error_text(ERROR_TEXT_MAX + 1, previous);
    errno = saved_errno;
    error_texts_ready.store(1, std::memory_order_release);
}

void signal_safe_perror(const char *prefix, int err) {
    char out[512];
    size_t len = 0;
    out[0] = '\0';
    if (prefix != nullptr && prefix[0] != '\0') {
        len = append_text(out, len, sizeof(out), prefix);
        len = append_text(out, len, sizeof(out), ": ");
    }
    int offset = ERROR_TEXT_BY_NUMBER;
    if (error_texts_ready.load(std::memory_order_acquire))
        offset = err >= 0 && err <= ERROR_TEXT_MAX ? error_text_offset[err] : error_text_outside;
    if (offset != ERROR_TEXT_BY_NUMBER) {
        len = append_text(out, len, sizeof(out), error_text_pool + offset);
    } else {
        len = append_text(out, len, sizeof(out), UNKNOWN_ERROR);
        len = append_number(out, len, sizeof(out), err);
    }
    append_text(out, len, sizeof(out), "\n");
    signal_safe_write(STDERR_FILENO, out);
}

#define SIGNAL_SAFE_DEBUG_LOG(text) signal_safe_debug_line(__LINE__, __func__, (text))

void pipe_handler(int) {
    int saved_errno = errno;
    SIGNAL_SAFE_DEBUG_LOG("air sock fd or phone sock fd is broken...");
    signal_safe_perror("air sock or phone sock", saved_errno);
    int air = air_sock_fd.load(std::memory_order_relaxed);
    if (air > 0 && sock_established(air) == 0) {
        air_connected.store(0, std::memory_order_relaxed);
        signal_safe_write(STDOUT_FILENO, "air sock disconnected\n");
    }
    int phone = phone_sock.load(std::memory_order_relaxed);
    if (phone > 0 && sock_established(phone) == 0) {
        phone_connected.store(0, std::memory_order_relaxed);
        SIGNAL_SAFE_DEBUG_LOG("phone sock disconnected...");
    }
    errno = saved_errno;
}

void term_handler(int) {
    int count = term_signal_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count < 2) {
        signal_safe_write(STDOUT_FILENO, "caught terminate signal...\n");
        return;
    }
    signal_safe_write(STDOUT_FILENO, "exit after more than 2 terminate signal...\n");
    _exit(1);
}
