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

// The text frame from the start marker at begin to the CR at cr, decoded into the link's frame
// area: its size when it passes the checksum test, else 0. Refusals are logged when log_refusal
// is set (the pending frame's own; later start markers tried after it are tried quietly).
int check_text_frame(const peer_link &l, int begin, int cr, bool log_refusal) {
    const char *func = l.log.parser;
    int chars = cr - begin;
    // Fewer than 4 characters leave no checksum pair inside the frame (it would lie before the
    // start marker); 256 bytes and more exceed what the one-byte length and the 8-bit checksum
    // count describe. Such frames are refused before anything is decoded, as is one whose pairs
    // would not fit the decoded frame area: every decoded byte lands inside it.
    if (chars < 4) {
        if (log_refusal)
            DEBUG_LOG_AS(func, "msg of %d chars too short for a checksum, dropped\n", chars);
        return 0;
    }
    int n = chars / 2;
    if (n > FRAME_MAX_SIZE || (chars + 1) / 2 > l.msg_size) {
        if (log_refusal)
            DEBUG_LOG_AS(func, "msg of %d bytes too long, dropped\n", n);
        return 0;
    }
    // Pairs from the start marker towards the CR; with an odd count the last pair takes in the
    // CR and its byte, beyond n, is not used.
    const unsigned char *text = l.buf;
    hex_decode(text + begin, l.msg_buf, (chars + 1) / 2);

    unsigned char expected = hex_to_byte(text[cr - 4], text[cr - 3]);
    if (frame_checksum(l.msg_buf, n) == expected)
        return n;
    if (log_refusal)
        DEBUG_LOG_AS(func, "crc check not matched!!!\n");
    return 0;
}

bool is_start_first_half(unsigned char c) {
    return c == 'B' || c == 'b';
}

// The scans jump over plain content to the next byte that can matter, instead of running every
// byte through the marker tests: most bytes of a stream are frame content.
enum : unsigned char { MARK_TEXT_START = 1, MARK_CR = 2, MARK_SERIAL = 4 };

struct mark_table {
    unsigned char of[256];
};

constexpr mark_table make_mark_table() {
    mark_table t{};
    t.of[static_cast<unsigned char>('B')] = MARK_TEXT_START;
    t.of[static_cast<unsigned char>('b')] = MARK_TEXT_START;
    t.of[static_cast<unsigned char>('\r')] = MARK_CR;
    t.of[FRAME_START] = MARK_SERIAL;
    t.of[FRAME_END] = MARK_SERIAL;
    return t;
}

constexpr mark_table marks = make_mark_table();

// The first position from pos on (below end) whose byte is of a class in mask, else end.
int next_marked(const unsigned char *buf, int pos, int end, unsigned char mask) {
    while (pos < end && (marks.of[buf[pos]] & mask) == 0)
        pos++;
    return pos;
}

// Looking for a text end at i (relative to the pass's first byte at text): the first i from
// here at which the scan does more than step on, else len. That is a CR, or the byte before an
// LF (an LF at i itself is looked at only as the byte after i - 1).
int next_text_end(const unsigned char *text, int i, int len) {
    const unsigned char *from = text + i + (text[i] == '\n' ? 1 : 0);
    const unsigned char *stop = text + len;
    const void *cr = memchr(from, '\r', static_cast<size_t>(stop - from));
    const unsigned char *cr_or_stop = cr ? static_cast<const unsigned char *>(cr) : stop;
    const void *lf = memchr(from, '\n', static_cast<size_t>(cr_or_stop - from));
    if (lf != nullptr)
        return static_cast<int>(static_cast<const unsigned char *>(lf) - text) - 1;
    return static_cast<int>(cr_or_stop - text);
}

bool is_start_marker(const unsigned char *text, int pos) {
    return is_start_first_half(text[pos]) && text[pos + 1] == '5';
}

void log_text_frame(const peer_link &l, int begin, int lf, int scanned_at_entry, int i) {
    DEBUG_LOG_AS(l.log.parser, "read %s %d bytes, index: %d - %d, %s=%d, i=%d\n", l.log.peer,
                 lf - begin + 1, begin, lf, l.log.index, scanned_at_entry, i);
}

// The end marker CR LF of a text frame has been met, CR at position cr. Decodes, checks and
// hands on the pending frame, if there is one.
//
// A frame that fails is not always noise: a peer that died mid-frame, or a half frame left in
// the buffer by a broken connection, runs into the next whole frame, and both then end at that
// frame's CR LF. So the later start markers inside the failed frame are tried, in order, and
// the first frame that passes from one of them is handed on.
void text_frame_end(const peer_link &l, int scanned_at_entry, int i, int cr) {
    const char *func = l.log.parser;
    int lf = cr + 1;
    if (!(*l.begin_found && *l.begin_index < lf)) {
        DEBUG_LOG_AS(func, "find unstarted msg !!! just ignore it and restart!!!\n");
        return;
    }
    int begin = *l.begin_index;
    log_text_frame(l, begin, lf, scanned_at_entry, i);
    int n = check_text_frame(l, begin, cr, true);
    for (int later = begin + 1; n == 0 && later + 1 < cr; later++) {
        if (!is_start_marker(l.buf, later))
            continue;
        n = check_text_frame(l, later, cr, false);
        if (n > 0) {
            DEBUG_LOG_AS(func, "find unended msg !!! just ignore it and restart!!!\n");
            log_text_frame(l, later, lf, scanned_at_entry, i);
        }
    }
    if (n > 0)
        l.handler(l.msg_buf, 0, n - 1);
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

} // namespace

int parse_text(const peer_link &l, int len) {
    const int B = *l.scanned;
    const unsigned char *buf = l.buf;
    int find_begin_or_end = 0;
    // A pass goes on with what the previous one was looking for: a frame whose start came in
    // an earlier read is looked at to its end marker, as one pass over both reads would, so a
    // "B5" in the rest of it is content, not a new start.
    bool looking_for_end = *l.scan_mode == SCAN_FOR_END;
    int i = 0;
    // An LF without a CR before it ends the search for an end; the scanner tests for it from
    // the byte before the LF. When a read ends just before such an LF, that byte was scanned by
    // the previous pass without it, so the test is made here, across the boundary.
    if (looking_for_end && len > 0 && B > 0 && buf[B] == '\n' && buf[B - 1] != '\r')
        looking_for_end = false;
    // The frames this pass hands on to a peer are written to it together when the scan ends.
    link_pass_begin();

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
        if (!looking_for_end) {
            i = next_marked(buf + B, i, len, MARK_TEXT_START | MARK_CR);
            if (i >= len)
                break;
        } else {
            i = next_text_end(buf + B, i, len);
            if (i >= len)
                break;
        }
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
                if (i == len - 1)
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
            } else {
                looking_for_end = false; // an LF without CR follows: same i
            }
        }
    }
    *l.scan_mode = looking_for_end ? SCAN_FOR_END : SCAN_FOR_START;
    link_pass_end();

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

int parse_phone_msg(int len) {
    return parse_text(phone_link, len);
}

int parse_air_msg(int len) {
    return parse_text(air_link, len);
}

// Room that a pass leaves in uart_buf for the reader: after a pass at most this many bytes are
// held, so that a whole read (UART_READ_BUF_SIZE) always fits.
constexpr int UART_KEEP_MAX = UART_BUF_SIZE - UART_READ_BUF_SIZE - 1;

namespace {

// What the length byte of the pending serial frame says about it, with the bytes received so
// far (uart_buf up to fill).
enum serial_judgement {
    SERIAL_NEED_MORE, // a byte it depends on has not arrived yet
    SERIAL_WHOLE,     // it ends at *end, where its length byte says, with an end byte
    SERIAL_RESYNC,    // it is damaged; a start byte inside it begins a whole frame (*start, *end)
    SERIAL_DAMAGED,   // it is damaged and no start byte inside it begins a whole frame
};

// The end that the length byte of a frame starting at start gives (start + length + 1), or -1
// while the length byte has not arrived.
int serial_length_end(int start, int fill) {
    if (start + 2 >= fill)
        return -1;
    return start + uart_buf[start + 2] + 1;
}

// A frame's end lies where its length byte says (start + length + 1). A frame whose byte there
// is not the end byte is damaged, most often cut short by an MCU reset with the next frame
// behind it: the start bytes inside it are tried in order, and the first whose own length
// byte points at an end byte is where the stream resumes. The serial link has no checksum
// test, so this is all that tells a whole frame from a damaged one.
int judge_serial_frame(int start, int fill, int *from, int *end) {
    int e = serial_length_end(start, fill);
    if (e < 0 || e >= fill)
        return SERIAL_NEED_MORE;
    if (uart_buf[e] == FRAME_END) {
        *from = start;
        *end = e;
        return SERIAL_WHOLE;
    }
    for (int p = start + 1; p <= e; p++) {
        if (uart_buf[p] != FRAME_START)
            continue;
        int pe = serial_length_end(p, fill);
        if (pe < 0 || pe >= fill)
            return SERIAL_NEED_MORE;
        if (uart_buf[pe] == FRAME_END) {
            *from = p;
            *end = pe;
            return SERIAL_RESYNC;
        }
    }
    return SERIAL_DAMAGED;
}

// Under uart_buf_lock, after a compaction: wakes the reader if it waits for room.
void uart_room_made() {
    if (uart_reader_waiting)
        pthread_cond_signal(&uart_room_cond);
}

// Hands on the serial frame from..end and closes it.
void serial_frame(int from, int end, int U) {
    DEBUG_LOG_AS(uart_link.log.parser,
                 "read uart %d bytes, index: %d - %d, uart_buf_index=%d, i=%d\n", end - from + 1,
                 from, end, U, end - U);
    uart_link.handler(uart_buf, from, end);
    uart_begin_found = 0;
    uart_last_finished = end + 1;
    uart_scan_mode = SCAN_FOR_START;
}

} // namespace

int parse_uart_msg(int len) {
    const int U = uart_buf_index;
    const int total = U + len;
    int find_begin_or_end = 0;
    // Positions are absolute in uart_buf: a frame judged by its length byte may end, or resume,
    // in bytes that an earlier pass has already scanned.
    int pos = U;
    link_pass_begin();
    for (;;) {
        if (uart_scan_mode == SCAN_FOR_END) {
            int from = 0, end = 0;
            int judged = judge_serial_frame(uart_begin_index, total, &from, &end);
            if (judged == SERIAL_NEED_MORE)
                break;
            if (judged == SERIAL_DAMAGED) {
                // Ends at its first end byte, as a frame always did before lengths were read:
                // a lone frame with a wrong length byte is still relayed.
                uart_scan_mode = SCAN_FOR_FIRST_END;
                pos = uart_begin_index + 1;
                continue;
            }
            if (judged == SERIAL_RESYNC) {
                DEBUG_LOG("find unended msg !!! just ignore it and restart!!!\n");
                uart_begin_index = from;
                uart_last_finished = from;
            }
            find_begin_or_end = 1;
            serial_frame(from, end, U);
            pos = end + 1;
            continue;
        }
        if (uart_scan_mode == SCAN_FOR_FIRST_END) {
            // The search for the end byte stops where a damaged frame is given up (below).
            int limit =
                uart_begin_index + UART_KEEP_MAX < total ? uart_begin_index + UART_KEEP_MAX : total;
            const void *end =
                pos < limit ? memchr(uart_buf + pos, FRAME_END, static_cast<size_t>(limit - pos))
                            : nullptr;
            pos = end ? static_cast<int>(static_cast<const unsigned char *>(end) - uart_buf)
                      : (pos < limit ? limit : pos);
        } else {
            pos = next_marked(uart_buf, pos, total, MARK_SERIAL);
        }
        if (pos >= total)
            break;
        unsigned char c = uart_buf[pos];
        if (uart_scan_mode == SCAN_FOR_FIRST_END) {
            // A damaged frame that has no end byte within as many bytes as a pass may keep is
            // given up here, at the same point of the stream however the reads were cut;
            // otherwise the room-making below would drop it at the end of whichever pass found
            // it too long, and a frame whose start it had scanned over would be lost or not
            // depending on where the reads ended.
            if (pos - uart_begin_index >= UART_KEEP_MAX) {
                DEBUG_LOG("uart msg of %d bytes without an end, dropped\n", pos - uart_begin_index);
                uart_begin_found = 0;
                uart_begin_index = pos;
                uart_last_finished = pos;
                uart_scan_mode = SCAN_FOR_START;
                find_begin_or_end = 1;
                continue;
            }
            if (c == FRAME_END) {
                find_begin_or_end = 1;
                serial_frame(uart_begin_index, pos, U);
            }
            pos++;
        } else if (c == FRAME_START) {
            uart_begin_found = 1;
            uart_begin_index = pos;
            uart_scan_mode = SCAN_FOR_END;
            find_begin_or_end = 1;
            pos++;
        } else if (c == FRAME_END) {
            DEBUG_LOG("find unstarted msg !!! just ignore it and restart!!!\n");
            uart_last_finished = pos + 1;
            find_begin_or_end = 1;
            pos++;
        } else {
            pos++;
        }
    }
    link_pass_end();
    if (find_begin_or_end == 0) {
        DEBUG_LOG("find_begin_or_end == 0\n");
        uart_buf_index = total;
    } else {
        DEBUG_LOG("uart_last_finished: %d, uart_buf_index: %d, len: %d, i: %d, "
                  "uart_buf_recv_index: %d\n",
                  uart_last_finished, U, len, len, uart_buf_recv_index.load());
        if (uart_last_finished < total) {
            pthread_mutex_lock(&uart_buf_lock);
            int fill = uart_buf_recv_index.load(std::memory_order_relaxed);
            int moved = fill - uart_last_finished;
            memmove(uart_buf, uart_buf + uart_last_finished, static_cast<size_t>(moved));
            uart_buf_recv_index.store(fill - uart_last_finished, std::memory_order_relaxed);
            uart_buf_index = total - uart_last_finished;
            uart_begin_index -= uart_last_finished;
            uart_last_finished = 0;
            uart_room_made();
            pthread_mutex_unlock(&uart_buf_lock);
            DEBUG_LOG("uart move %d left_bytes, uart_buf_recv_index: %d\n", moved, fill);
        } else {
            DEBUG_LOG("last_finished >= uart_buf_index + len\n");
            pthread_mutex_lock(&uart_buf_lock);
            int fill = uart_buf_recv_index.load(std::memory_order_relaxed);
            memmove(uart_buf, uart_buf + total, static_cast<size_t>(fill - total));
            uart_buf_recv_index.store(fill - total, std::memory_order_relaxed);
            uart_room_made();
            pthread_mutex_unlock(&uart_buf_lock);
            uart_buf_index = 0;
            uart_last_finished = 0;
            uart_begin_found = 0;
            uart_begin_index = 0;
            uart_scan_mode = SCAN_FOR_START;
        }
    }

    // Bytes that are scanned but belong to no pending frame (noise), and a pending frame too
    // long to be any frame, would otherwise stay until uart_buf is full, after which the
    // reader could never append again and the link would never recover. Once the held bytes
    // leave no room for a whole read, the dead ones are given up: the scanned bytes ahead of the
    // pending start marker (all scanned bytes when none is pending), and the pending frame itself
    // when its scanned part alone is too long. Bytes the reader appended during the pass are
    // not yet scanned and are kept: the next pass takes them up and makes room.
    // The fill level only grows outside this thread, so a level within bounds here needs no
    // lock; a later growth is looked at after the next pass.
    if (uart_buf_recv_index.load(std::memory_order_relaxed) <= UART_KEEP_MAX)
        return 0;
    pthread_mutex_lock(&uart_buf_lock);
    int fill = uart_buf_recv_index.load(std::memory_order_relaxed);
    int dropped = 0;
    if (fill > UART_KEEP_MAX) {
        int keep_from = uart_begin_found ? uart_begin_index : uart_buf_index;
        if (uart_buf_index - keep_from > UART_KEEP_MAX) {
            uart_begin_found = 0;
            uart_begin_index = 0;
            uart_scan_mode = SCAN_FOR_START;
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
            uart_room_made();
        }
    }
    pthread_mutex_unlock(&uart_buf_lock);
    if (dropped > 0)
        DEBUG_LOG("uart buffer short of room, %d bytes without a complete msg dropped\n", dropped);
    return 0;
}
