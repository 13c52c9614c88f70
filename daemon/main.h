// Process-wide state of the relay daemon, its log statement and its clock.
//
// Every item here is created at program load with the value given in main_state.cpp and lives
// for the whole run. Words that more than one thread reads or writes (descriptors, connection
// and loop flags, Wi-Fi flags) are std::atomic<int> used with plain loads and stores, so that
// readers see whole values and the program has no data race; nothing here needs ordering
// beyond that. Buffers are fixed-size arrays with the sizes named below.
#ifndef ROVENDALE_MAIN_H
#define ROVENDALE_MAIN_H

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

// ---------------------------------------------------------------------------------------------
// Sizes of the fixed buffers.
constexpr int UART_PORT_SIZE = 256;      // device path text, terminated
constexpr int AIRPLANE_IP_SIZE = 64;     // dotted address text, terminated (not validated)
constexpr int SRV_SOCK_BUF_SIZE = 2048;  // phone receive buffer (hex text)
constexpr int AIR_SOCK_BUF_SIZE = 2048;  // aircraft receive buffer (hex text)
constexpr int UART_BUF_SIZE = 4096;      // serial receive buffer (binary)
constexpr int UART_READ_BUF_SIZE = 2048; // one read of the serial port
constexpr int MSG_BUF_SIZE = 512;        // decoded phone / aircraft frame
constexpr int PHONE_C7_BYTES_SIZE = 9;   // bytes 24..32 of the phone's last 0xC7 frame

// ---------------------------------------------------------------------------------------------
// Configuration: written only while the options are read, before any thread starts.
extern char uart_port[UART_PORT_SIZE];     // "/dev/ttyS0"; option -s
extern uint16_t serve_port;                // 4080; option -p
extern uint16_t airplane_serve_port;       // 4080; option -a
extern char airplane_ip[AIRPLANE_IP_SIZE]; // "192.168.1.1"; option -i
extern std::atomic<int> debug_enabled;     // 0; option -d sets 1; gates DEBUG_LOG
extern std::atomic<int> country_code;      // 1; 0, 1 or 2 (row of region_table)

// Link descriptors, -1 when none is open.
extern std::atomic<int> uart_fd;     // serial port to the controller
extern std::atomic<int> srv_sock_fd; // listening socket of the phone server
extern std::atomic<int> phone_sock;  // accepted phone connection
extern std::atomic<int> air_sock_fd; // client socket to the aircraft

// Link flags, 0 or 1.
extern std::atomic<int> phone_connected; // writers to phone_sock test it for 1 first
extern std::atomic<int> air_connected;   // writers to air_sock_fd test it for 1 first
extern std::atomic<int> uart_running;    // loop condition of the two serial threads
extern std::atomic<int> phone_running;   // loop condition of the phone thread
extern std::atomic<int> air_running;     // loop condition of the aircraft thread

// Signals.
extern std::atomic<int> term_signal_count; // SIGTERMs seen so far

// ---------------------------------------------------------------------------------------------
// Receive state of the three links, bound together per link by peer_link (link.h).
//
// What the scanner of a link's stream was looking for when its last pass ended; the next pass
// goes on from there (reassembly.h).
constexpr int SCAN_FOR_START = 0;     // a start marker (and, text links, any end marker)
constexpr int SCAN_FOR_END = 1;       // the pending frame's end
constexpr int SCAN_FOR_FIRST_END = 2; // serial: a damaged pending frame's first end byte
//
// Serial link: the reader appends to uart_buf under uart_buf_lock and signals uart_data_cond;
// the processing thread scans it (see reassembly.h).
extern unsigned char uart_read_buf[UART_READ_BUF_SIZE];
extern unsigned char uart_buf[UART_BUF_SIZE];
extern std::atomic<int> uart_buf_recv_index; // fill level; changed only under uart_buf_lock
extern int uart_buf_index;                   // scanned count; processing thread only
extern int uart_last_finished;               // processing thread only
extern int uart_begin_found;                 // processing thread only
extern int uart_begin_index;                 // processing thread only
extern int uart_scan_mode;                   // processing thread only; SCAN_FOR_* below
extern pthread_mutex_t uart_buf_lock;
extern pthread_cond_t uart_data_cond;
extern pthread_cond_t uart_room_cond; // signalled when a pass has made room in uart_buf
// 1 while the processing thread waits on uart_data_cond, and while the reader waits on
// uart_room_cond; under uart_buf_lock. A condition is signalled only when its thread waits:
// a signal nobody waits for still costs its caller a look at the condition.
extern int uart_process_waiting;
extern int uart_reader_waiting;
extern std::atomic<int> uart_data_seen; // 1 after the first successful serial read

// Phone link receive state (phone thread only).
extern unsigned char srv_sock_buf[SRV_SOCK_BUF_SIZE];
extern int srv_sock_buf_index;
extern int phone_last_finished;
extern int phone_begin_found;
extern int phone_begin_index;
extern int phone_held_half; // 1: srv_sock_buf[srv_sock_buf_index - 1] may pair with the next read
extern int phone_scan_mode; // SCAN_FOR_* below
extern unsigned char phone_msg_buf[MSG_BUF_SIZE];

// Aircraft link receive state (aircraft thread only).
extern unsigned char air_sock_buf[AIR_SOCK_BUF_SIZE];
extern int air_sock_buf_index;
extern int air_last_finished;
extern int air_begin_found;
extern int air_begin_index;
extern int air_held_half; // 1: air_sock_buf[air_sock_buf_index - 1] may pair with the next read
extern int air_scan_mode; // SCAN_FOR_* below
extern unsigned char air_msg_buf[MSG_BUF_SIZE];

// Socket address records of the two TCP links.
extern struct sockaddr_in srv_addr;   // phone server: AF_INET, serve_port, INADDR_ANY
extern struct sockaddr_in phone_addr; // filled by accept
extern socklen_t phone_addr_len;      // 16, passed to every accept
extern struct sockaddr_in air_addr;   // aircraft server, rebuilt at every attempt

// ---------------------------------------------------------------------------------------------
// Wi-Fi state shared by the controller and aircraft handlers, the monitor and the phone's
// Wi-Fi commands.
extern std::atomic<int> wifi_mode;      // 0 access point only, 2 station plus access point
extern std::atomic<int> vap_mode_set;   // 1 once "iwpriv ath0 vap_ind 1" has run
extern std::atomic<int> txpower_raised; // 1 once "iwconfig ath01 txpower 27" has run

// Controller handler state (serial processing thread only).
extern int c6_sent_to_air;        // 1 once a 0xC6 frame went to the aircraft
extern int32_t wifi_restart_time; // now_ms() of the last Wi-Fi restart, 0 when none is recent
// Longitude min, longitude max, latitude min, latitude max in 1e-7 degree; row = region code.
extern const int32_t region_table[3][4];

// The phone's last 0xC7 fields, guarded by phone_c7_lock (initialised by main before threads).
extern unsigned char phone_c7_bytes[PHONE_C7_BYTES_SIZE];
extern pthread_mutex_t phone_c7_lock;

// Offset-4 byte of the most recent frame from the phone (0..255).
extern std::atomic<uint32_t> last_phone_seq;

// The upgrade state (upgrade_running, upgrade_process, upgrade_process_lock) belongs to the
// upgrade command, and bssid_text to the Wi-Fi monitor; their headers declare them.

// ---------------------------------------------------------------------------------------------
// Clock: wall-clock milliseconds, seconds * 1000 + microseconds / 1000, in 32 bits, wrapping.
// Signed for comparing differences; the log prefix prints the same bits unsigned.
int32_t now_ms();

// 1 when fd > 0 is a TCP socket in the ESTABLISHED state, else 0 (also when the query fails).
// Async-signal-safe.
int sock_established(int fd);

// Sets (on = 1) or clears (on = 0) O_NONBLOCK on fd; a failing query leaves it as it is.
void set_nonblocking(int fd, int on);

// Start-up: reads the Wi-Fi country setting through the platform seam into country_code
// ("CN" 0, "US" 1, "EN" 2, anything else 1); country_code keeps its value when the command
// cannot be started.
void read_country_code();

// Signal handlers (installed by main for SIGPIPE and SIGTERM). Async-signal-safe.
void pipe_handler(int sig);
void term_handler(int sig);

// ---------------------------------------------------------------------------------------------
// Log output. The daemon writes through standard output, line-buffered (main sets this), so
// each log line reaches a pipe as soon as it ends.
//
// DEBUG_LOG_AS(func, fmt, ...): when debug_enabled is 1, writes the prefix
//   "[<now_ms unsigned> - tessaline_rovendale:<line>:<func>()]: "
// then the formatted message exactly as given: a message that is a line of its own carries its
// own "\n" in fmt; a message written without a line end has none. func is the name of the
// function the line speaks for: code that works on behalf of a link's thread, parser or handler
// passes that one's name (peer_link's log names, link.h).
// DEBUG_LOG_BYTES_AS(func, label, data, n): one line: the prefix, label, then each of the n
// bytes as "%02x " and a newline (the "write to phone...: " dumps and the like).
// Neither evaluates its arguments while debug output is off.
#define DEBUG_LOG_AS(func, ...) DEBUG_ONLY(debug_log_at(__LINE__, (func), __VA_ARGS__))
#define DEBUG_LOG_BYTES_AS(func, label, data, n)                                                   \
    DEBUG_ONLY(debug_log_bytes_at(__LINE__, (func), (label), (data), (n)))

// The same, for the enclosing function's own lines.
#define DEBUG_LOG(...) DEBUG_LOG_AS(__func__, __VA_ARGS__)
#define DEBUG_LOG_BYTES(label, data, n) DEBUG_LOG_BYTES_AS(__func__, (label), (data), (n))

#define DEBUG_ONLY(call)                                                                           \
    do {                                                                                           \
        if (debug_enabled.load(std::memory_order_relaxed))                                         \
            call;                                                                                  \
    } while (0)

void debug_log_at(int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void debug_log_bytes_at(int line, const char *func, const char *label, const void *data, int n);

// Unconditional message to standard output without the prefix ("accept srv_sock_fd: %d\n").
void log_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Async-signal-safe pieces for signal handlers: write text to fd with write(2); the prefixed
// debug line (gated by debug_enabled, a newline appended); and perror's "prefix: text\n" form,
// the text being exactly what perror prints for err, from the copies that signal_texts_init
// made (before it has run, every text is written as "Unknown error <err>").
void signal_texts_init();
void signal_safe_write(int fd, const char *text);
void signal_safe_debug_line(int line, const char *func, const char *text);
void signal_safe_perror(const char *prefix, int err);

#endif
