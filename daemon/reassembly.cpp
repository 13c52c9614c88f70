// Cutting checked frames out of the phone, aircraft and serial byte streams.
//
// One pass scans the bytes of the latest read, hands each complete frame to the link's handler
// as soon as its end marker is met, and compacts the receive buffer once at the end so that an
// unfinished frame is kept for the next pass.
#include "reassembly.h"

#include "frame.h"
#include "link.h"
#include "main.h"

#include <cstring>

namespace {

// The end marker CR LF of a text frame has been met, CR at position cr. Decodes, checks and
// hands on the pending frame, if there is one.
void text_frame_end(const peer_link &l, int scanned_at_entry, int i, int cr) {
    const char *func = l.log.parser;
    int lf = cr + 1;
    if (!(*l.begin_found && *l.begin_index < lf)) {
        DEBUG_LOG_AS(func, "find unstarted msg !!! just ignore it and restart!!!\n");
        return;
    }
    int begin = *l.begin_index;
    DEBUG_LOG_AS(func, "read %s %d bytes, index: %d - %d, %s=%d, i=%d\n", l.log.peer,
                 lf - begin + 1, begin, lf, l.log.index, scanned_at_entry, i);

    int chars = cr - begin;
    // Fewer than 4 characters leave no checksum pair inside the frame (it would lie before the
    // start marker); 256 bytes and more exceed what the one-byte length and the 8-bit checksum
    // count describe. Such frames are refused before anything is decoded, as is one whose pairs
    // would not fit the decoded frame area: every decoded byte lands inside it.
    if (chars < 4) {
        DEBUG_LOG_AS(func, "msg of %d chars too short for a checksum, dropped\n", chars);
        return;
    }
    int n = chars / 2;
    if (n > FRAME_MAX_SIZE || (chars + 1) / 2 > l.msg_size) {
        DEBUG_LOG_AS(func, "msg of %d bytes too long, dropped\n", n);
        return;
    }
    // Pairs from the start marker towards the CR; with an odd count the last pair takes in the
    // CR and its byte, beyond n, is not used.
    const unsigned char *text = l.buf;
    for (int k = 0; begin + 2 * k <= cr - 1; k++)
        l.msg_buf[k] = hex_to_byte(text[begin + 2 * k], text[begin + 2 * k + 1]);

    unsigned char expected = hex_to_byte(text[cr - 4], text[cr - 3]);
    if (frame_checksum(l.msg_buf, n) == expected) {
        l.handler(l.msg_buf, 0, n - 1);
    } else {
        DEBUG_LOG_AS(func, "crc check not matched!!!\n");
    }
}

// A start marker at position pos (its 'B' or 'b'); a pending frame is given up for it.
void text_start_marker(const peer_link &l, int pos) {
    if (*l.begin_found) {
        DEBUG_LOG_AS(l.log.parser, "find unended msg !!! just ignore it and restart!!!\n");
        *l.begin_index = pos;
        *l.last_finished = pos;
    } else {
        *l.begin_found = 1;
        *l.begin_index = pos;
    }
}

// The end marker's CR at position cr, i being cr relative to the scanned count at entry.
void text_end_marker(const peer_link &l, int scanned_at_entry, int i, int cr) {
    text_frame_end(l, scanned_at_entry, i, cr);
    *l.begin_found = 0;
    *l.last_finished = cr + 2;
}

bool is_start_first_half(unsigned char c) {
    return c == 'B' || c == 'b';
}

int parse_text(const peer_link &l, int len) {
    const int B = *l.scanned;
    const unsigned char *buf = l.buf;
    int find_begin_or_end = 0;
    bool looking_for_end = false;
    int i = 0;

    // TCP delivers the stream in segments cut anywhere, so a read may end between the 'B' and
    // the '5' of a start marker or between the CR and the LF of an end marker. Seen one pass at
    // a time, neither half makes a marker, and the frame would be lost. The pass that ends on
    // such a first half keeps it in held_half (the byte itself stays in the buffer: it lies
    // after everything finished, so compaction keeps it just before the next read), and the
    // next pass first tests the pair across the boundary, as one pass over both reads would.
    // A 'B' met while looking for an end is frame content and is not held, as in one pass.
    if (*l.held_half && B > 0 && len > 0) {
        unsigned char first = buf[B - 1];
        unsigned char second = buf[B];
        if (is_start_first_half(first) && second == '5') {
            text_start_marker(l, B - 1);
            find_begin_or_end = 1;
            looking_for_end = true; // at the '5', i = 0
        } else if (first == '\r' && second == '\n') {
            // The CR lies one before this pass's first byte: i = -1 in the log line.
            text_end_marker(l, B, -1, B - 1);
            find_begin_or_end = 1; // continue looking for a start at the LF, i = 0
        }
    }
    *l.held_half = 0;

    while (i < len) {
        unsigned char c = buf[B + i];
        bool next_lf = i + 1 < len && buf[B + i + 1] == '\n';
        if (!looking_for_end) {
            if (is_start_first_half(c) && i + 1 < len && buf[B + i + 1] == '5') {
                text_start_marker(l, B + i);
                find_begin_or_end = 1;
                i++;
                looking_for_end = true;
            } else if (c == '\r' && next_lf) {
                looking_for_end = true; // same i
            } else {
                // The read's last byte may be the first half of a marker whose second half
                // opens the next read (a CR met while looking for an end comes back here).
                if (i == len - 1 && (is_start_first_half(c) || c == '\r'))
                    *l.held_half = 1;
                i++;
            }
        } else {
            if (c == '\r') {
                if (next_lf) {
                    text_end_marker(l, B, i, B + i);
                    find_begin_or_end = 1;
                    i++;
                }
                looking_for_end = false; // same i when the CR was stray
            } else if (next_lf) {
                looking_for_end = false; // an LF without CR: same i
            } else {
                i++;
            }
        }
    }

    const int total = B + len;
    const char *func = l.log.parser;
    if (find_begin_or_end == 0) {
        DEBUG_LOG_AS(func, "find_begin_or_end == 0\n");
        *l.scanned = total;
        if (total >= l.size)
            link_forget_received(l);
        return 0;
    }

    DEBUG_LOG_AS(func, "%s_last_finished: %d, %s: %d, len: %d, i: %d\n", l.log.peer,
                 *l.last_finished, l.log.index, B, len, i);
    if (*l.last_finished < total) {
        int left_bytes = total - *l.last_finished;
        DEBUG_LOG_AS(func, "move left_bytes: %d\n", left_bytes);
        memmove(l.buf, l.buf + *l.last_finished, static_cast<size_t>(left_bytes));
        *l.scanned = left_bytes;
        *l.begin_index -= *l.last_finished;
        *l.last_finished = 0;
        // A buffer that stays full holds an unfinished frame (with whatever lay ahead of it)
        // that can never end inside the buffer, and would leave the link's next read no room.
        // It is given up whole, so that every read has room and the next frame is received.
        if (left_bytes >= l.size) {
            DEBUG_LOG_AS(func, "receive buffer full without a complete msg, %d bytes dropped\n",
                         left_bytes);
            link_forget_received(l);
        }
    } else {
        DEBUG_LOG_AS(func, "%s_last_finished >= %s + len\n", l.log.peer, l.log.index);
        link_forget_received(l);
    }
    return 0;
}

} // namespace

int parse_phone_msg(int len) {
    return parse_text(phone_link, len);
}

int parse_air_msg(int len) {
    return parse_text(air_link, len);
}

// Room that a pass leaves in uart_buf for the reader: after a pass at most this many bytes are
// held, so that a whole read (UART_READ_BUF_SIZE) always fits.
constexpr int UART_KEEP_MAX = UART_BUF_SIZE - UART_READ_BUF_SIZE - 1;

int parse_uart_msg(int len) {
    const int U = uart_buf_index;
    int find_begin_or_end = 0;
    bool looking_for_end = false;
    int i = 0;
    while (i < len) {
        unsigned char c = uart_buf[U + i];
        if (!looking_for_end) {
            if (c == FRAME_START) {
                if (uart_begin_found) {
                    DEBUG_LOG("find unended msg !!! just ignore it and restart!!!\n");
                    uart_begin_index = U + i;
                    uart_last_finished = U + i;
                } else {
                    uart_begin_found = 1;
                    uart_begin_index = U + i;
                }
                find_begin_or_end = 1;
                i++;
                looking_for_end = true;
            } else if (c == FRAME_END) {
                looking_for_end = true; // same i
            } else {
                i++;
            }
        } else {
            if (c == FRAME_END) {
                if (uart_begin_found && uart_begin_index < U + i) {
                    DEBUG_LOG("read uart %d bytes, index: %d - %d, uart_buf_index=%d, i=%d\n",
                              U + i - uart_begin_index + 1, uart_begin_index, U + i, U, i);
                    uart_link.handler(uart_buf, uart_begin_index, U + i);
                } else {
                    DEBUG_LOG("find unstarted msg !!! just ignore it and restart!!!\n");
                }
                uart_begin_found = 0;
                uart_last_finished = U + i + 1;
                find_begin_or_end = 1;
                i++;
                looking_for_end = false;
            } else {
                i++;
            }
        }
    }

    const int total = U + len;
    if (find_begin_or_end == 0) {
        DEBUG_LOG("find_begin_or_end == 0\n");
        uart_buf_index = total;
    } else {
        DEBUG_LOG("uart_last_finished: %d, uart_buf_index: %d, len: %d, i: %d, "
                  "uart_buf_recv_index: %d\n",
                  uart_last_finished, U, len, i, uart_buf_recv_index.load());
        if (uart_last_finished < total) {
            pthread_mutex_lock(&uart_buf_lock);
            int fill = uart_buf_recv_index.load(std::memory_order_relaxed);
            int moved = fill - uart_last_finished;
            memmove(uart_buf, uart_buf + uart_last_finished, static_cast<size_t>(moved));
            uart_buf_recv_index.store(fill - uart_last_finished, std::memory_order_relaxed);
            uart_buf_index = total - uart_last_finished;
            uart_begin_index -= uart_last_finished;
            uart_last_finished = 0;
            pthread_mutex_unlock(&uart_buf_lock);
            DEBUG_LOG("uart move %d left_bytes, uart_buf_recv_index: %d\n", moved, fill);
        } else {
            DEBUG_LOG("last_finished >= uart_buf_index + len\n");
            pthread_mutex_lock(&uart_buf_lock);
            int fill = uart_buf_recv_index.load(std::memory_order_relaxed);
            memmove(uart_buf, uart_buf + total, static_cast<size_t>(fill - total));
            uart_buf_recv_index.store(fill - total, std::memory_order_relaxed);
            pthread_mutex_unlock(&uart_buf_lock);
            uart_buf_index = 0;
            uart_last_finished = 0;
            uart_begin_found = 0;
            uart_begin_index = 0;
        }
    }

    // Bytes that are scanned but belong to no pending frame (noise), and a pending frame too
    // long to be any frame, would otherwise stay until uart_buf is full, after which every
    // read is dropped and the link never recovers. Once the held bytes leave no room for a
    // whole read, the dead ones are given up: the scanned bytes ahead of the pending start
    // marker (all scanned bytes when none is pending), and the pending frame itself when that
    // alone is too long.
    // The fill level only grows outside this thread, so a level within bounds here needs no
    // lock; a later growth is looked at after the next pass.
    if (uart_buf_recv_index.load(std::memory_order_relaxed) <= UART_KEEP_MAX)
        return 0;
    pthread_mutex_lock(&uart_buf_lock);
    int fill = uart_buf_recv_index.load(std::memory_order_relaxed);
    int dropped = 0;
    if (fill > UART_KEEP_MAX) {
        int keep_from = uart_begin_found ? uart_begin_index : uart_buf_index;
        if (fill - keep_from > UART_KEEP_MAX) {
            uart_begin_found = 0;
            uart_begin_index = 0;
            keep_from = uart_buf_index;
        }
        if (keep_from > 0) {
            memmove(uart_buf, uart_buf + keep_from, static_cast<size_t>(fill - keep_from));
            uart_buf_recv_index.store(fill - keep_from, std::memory_order_relaxed);
            uart_buf_index -= keep_from;
            if (uart_begin_found)
                uart_begin_index -= keep_from;
            uart_last_finished = 0;
            dropped = keep_from;
        }
    }
    pthread_mutex_unlock(&uart_buf_lock);
    if (dropped > 0)
        DEBUG_LOG("uart buffer short of room, %d bytes without a complete msg dropped\n", dropped);
    return 0;
}
