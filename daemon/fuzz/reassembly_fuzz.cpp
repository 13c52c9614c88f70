// Fuzz target: the stream reassembly of all three links, fed as the link threads feed it.
//
// Input: one byte choosing the link (phone, aircraft, serial), one byte k, k bytes of read
// sizes, then the stream. The stream is delivered twice from a clean state: whole (each read as
// large as the receive buffer takes) and cut where the read sizes say (used in turn, over and
// over). On the text links every read is appended at the scanned count, bounded by the room
// left, and followed by a pass; on the serial link each read is appended at the fill level
// under the buffer lock, and a size with its top bit clear lets the next read be appended before
// the pass, as the serial reader does while the processing thread is busy.
//
// After every pass: the indices lie inside the buffer, the bytes held are the latest of the
// stream, and a pending start names a start marker. Every frame handed on lies inside its area,
// has a valid checksum (text links) and is a piece of the stream. And the cut delivery hands on
// exactly the frames of the whole one, in the same order.
#include "fuzz_target.h"
#include "link.h"
#include "main.h"
#include "reassembly.h"
#include "tests/hex_digit_rule.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const peer_link *const links[3] = {&phone_link, &air_link, &uart_link};

const peer_link *current = nullptr;    // the link being fed
const unsigned char *stream = nullptr; // the whole stream
size_t stream_size = 0;
std::vector<Bytes> *handed_on = nullptr; // frames of the delivery under way

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "reassembly oracle failed: %s\n", what);
    fflush(stderr);
    abort();
}

void check(bool ok, const char *what) {
    if (!ok)
        fail(what);
}

// The frame checksum, from the frame layout alone: a running sum of running sums over bytes 2
// to n - 3, 8 bits wide.
unsigned char layout_checksum(const unsigned char *frame, int n) {
    unsigned a = 0, b = 0;
    for (int i = 2; i + 2 < n; i++) {
        a = (a + frame[i]) & 0xFF;
        b = (b + a) & 0xFF;
    }
    return static_cast<unsigned char>(b);
}

unsigned char pair_at(size_t at) {
    return static_cast<unsigned char>((rovendale_test::hex_digit_rule(stream[at]) << 4) |
                                      rovendale_test::hex_digit_rule(stream[at + 1]));
}

// Whether the decoded text frame of n bytes is the text of the stream from a start marker to a
// CR LF (2n characters decoding to it, then CR LF, or one more character and CR LF) and passes
// the link's checksum test there: the checksum over its bytes equals the byte written 4 and 3
// characters before the CR (with an odd count of characters the last pair holds the CR, and
// the tested pair is not the frame's byte n - 2).
bool text_frame_in_stream(const unsigned char *frame, int n) {
    size_t chars = 2 * static_cast<size_t>(n);
    for (size_t p = 0; p + chars + 2 <= stream_size; p++) {
        if (!((stream[p] == 'B' || stream[p] == 'b') && stream[p + 1] == '5'))
            continue;
        bool same = true;
        for (int k = 0; same && k < n; k++)
            same = pair_at(p + 2 * static_cast<size_t>(k)) == frame[k];
        if (!same)
            continue;
        for (size_t cr = p + chars; cr <= p + chars + 1 && cr + 2 <= stream_size; cr++) {
            if (stream[cr] == '\r' && stream[cr + 1] == '\n' && cr >= p + 4 &&
                pair_at(cr - 4) == layout_checksum(frame, n))
                return true;
        }
    }
    return false;
}

bool bytes_in_stream(const unsigned char *frame, int n) {
    for (size_t p = 0; p + static_cast<size_t>(n) <= stream_size; p++) {
        if (memcmp(stream + p, frame, static_cast<size_t>(n)) == 0)
            return true;
    }
    return false;
}

int record_text(const peer_link &l, unsigned char *buf, int first, int last) {
    check(current == &l, "frame handed to another link's handler");
    check(buf == l.msg_buf, "text frame not in the link's decoded frame area");
    check(first == 0 && first <= last && last < l.msg_size, "text frame outside its area");
    int n = last - first + 1;
    check(text_frame_in_stream(buf, n),
          "text frame that the stream does not hold with a valid checksum");
    handed_on->push_back(Bytes(buf, buf + n));
    return 0;
}

// Fill level of the serial buffer.
int fill_of(const peer_link &l) {
    return l.fill->load();
}

} // namespace

int handle_phone_msg(unsigned char *buf, int first, int last) {
    return record_text(phone_link, buf, first, last);
}

int handle_air_msg(unsigned char *buf, int first, int last) {
    return record_text(air_link, buf, first, last);
}

int handle_uart_msg(unsigned char *buf, int first, int last) {
    const peer_link &l = uart_link;
    check(current == &l, "frame handed to another link's handler");
    check(buf == l.buf, "serial frame not in the receive buffer");
    check(first >= 0 && first <= last && last < fill_of(l), "serial frame outside the bytes held");
    check(buf[first] == FRAME_START && buf[last] == FRAME_END, "serial frame without its markers");
    int n = last - first + 1;
    check(bytes_in_stream(buf + first, n), "serial frame that the stream does not hold");
    handed_on->push_back(Bytes(buf + first, buf + last + 1));
    return 0;
}

namespace {

void reset(const peer_link &l) {
    if (l.fill == nullptr) {
        link_forget_received(l);
        return;
    }
    *l.scanned = 0;
    *l.last_finished = 0;
    *l.begin_found = 0;
    *l.begin_index = 0;
    *l.scan_mode = SCAN_FOR_START;
    l.fill->store(0);
}

// The state every pass must leave: delivered is how much of the stream has been read so far.
void check_after_pass(const peer_link &l, size_t delivered) {
    int held = l.fill != nullptr ? fill_of(l) : *l.scanned;
    check(*l.scanned >= 0 && *l.scanned < l.size, "scanned count outside the buffer");
    check(*l.last_finished == 0, "last finished not 0 after compaction");
    check(held >= 0 && static_cast<size_t>(held) <= delivered, "more bytes held than read");
    check(memcmp(l.buf, stream + delivered - static_cast<size_t>(held),
                 static_cast<size_t>(held)) == 0,
          "held bytes are not the latest of the stream");
    if (l.fill != nullptr) {
        check(*l.scanned == held, "serial bytes left unscanned after a pass");
        check(held <= l.size - UART_READ_BUF_SIZE - 1, "no room left for a whole serial read");
    }
    if (*l.begin_found) {
        check(*l.begin_index >= 0 && *l.begin_index < held, "pending start outside the bytes held");
        if (l.fill != nullptr) {
            check(l.buf[*l.begin_index] == FRAME_START, "pending start is no start byte");
        } else {
            check(*l.begin_index + 1 < held, "pending start marker cut off");
            check((l.buf[*l.begin_index] == 'B' || l.buf[*l.begin_index] == 'b') &&
                      l.buf[*l.begin_index + 1] == '5',
                  "pending start is no start marker");
        }
    }
    if (l.held_half != nullptr && *l.held_half) {
        check(held > 0, "held half without a byte");
        unsigned char last = l.buf[held - 1];
        check(last == 'B' || last == 'b' || last == '\r', "held half is no marker half");
    }
}

// Appends n bytes of the stream where the link's reader puts them.
void append(const peer_link &l, size_t from, int n) {
    if (l.fill == nullptr) {
        memcpy(l.buf + *l.scanned, stream + from, static_cast<size_t>(n));
        return;
    }
    pthread_mutex_lock(l.buf_lock);
    int fill = fill_of(l);
    memcpy(l.buf + fill, stream + from, static_cast<size_t>(n));
    l.fill->store(fill + n);
    pthread_cond_signal(l.data_cond);
    pthread_mutex_unlock(l.buf_lock);
}

// Room the link's next read may take: a text link's reads go to the scanned count; the serial
// reader appends while the fill level stays below the buffer's size.
int room(const peer_link &l) {
    if (l.fill == nullptr)
        return l.size - *l.scanned;
    return l.size - 1 - fill_of(l);
}

void pass(const peer_link &l, size_t delivered) {
    int len = l.fill != nullptr ? fill_of(l) - *l.scanned : 0;
    if (l.fill != nullptr && len < 1)
        return; // the processing thread waits for bytes
    check(l.parse(l.fill != nullptr ? len : 0) == 0, "parser returned non-zero");
    check_after_pass(l, delivered);
}

// Delivers the stream; with no sizes, each read as large as the link takes.
void deliver(const peer_link &l, const unsigned char *sizes, size_t size_count) {
    reset(l);
    size_t pos = 0;
    size_t next_size = 0;
    while (pos < stream_size) {
        int r = room(l);
        check(r > 0, "no room for the next read");
        int n = r;
        bool pass_now = true;
        if (size_count > 0) {
            unsigned char s = sizes[next_size++ % size_count];
            n = 1 + (s & 0x7F);
            pass_now = l.fill == nullptr || (s & 0x80) != 0;
            if (n > r)
                n = r;
        }
        if (l.fill != nullptr && n > UART_READ_BUF_SIZE)
            n = UART_READ_BUF_SIZE;
        if (static_cast<size_t>(n) > stream_size - pos)
            n = static_cast<int>(stream_size - pos);
        append(l, pos, n);
        pos += static_cast<size_t>(n);
        if (l.fill == nullptr) {
            check(l.parse(n) == 0, "parser returned non-zero");
            check_after_pass(l, pos);
        } else if (pass_now || room(l) < 1 + 0x7F || pos == stream_size) {
            // The reader appends again only while there is room; else it waits for a pass.
            pass(l, pos);
        }
    }
}

void print_frames(const char *how, const std::vector<Bytes> &frames) {
    fprintf(stderr, "%s: %zu frames\n", how, frames.size());
    for (const Bytes &f : frames) {
        for (unsigned char c : f)
            fprintf(stderr, "%02X", c);
        fprintf(stderr, "\n");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    debug_enabled = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    const peer_link &l = *links[data[0] % 3];
    size_t size_count = data[1];
    if (size_count > size - 2)
        size_count = size - 2;
    const unsigned char *sizes = data + 2;
    current = &l;
    stream = data + 2 + size_count;
    stream_size = size - 2 - size_count;

    std::vector<Bytes> whole, cut;
    handed_on = &whole;
    deliver(l, nullptr, 0);
    if (size_count > 0) {
        handed_on = &cut;
        deliver(l, sizes, size_count);
        if (cut != whole) {
            print_frames("delivered whole", whole);
            print_frames("cut into reads", cut);
            fail("the stream cut into reads hands on other frames than delivered whole");
        }
    }
    reset(l);
    current = nullptr;
    handed_on = nullptr;
    return 0;
}
