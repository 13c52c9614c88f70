// The bounded writer of the chip's command streams, shared by the I2C, SPI and pin-stream
// builders. A stream is a run of 32-byte packets. Bytes go to the output while they fit;
// a byte that does not fit marks the writer full, and a full stream is never used (its
// length reads 0). With a null output the writer only counts, so a stream is measured by
// building it without a buffer.
#ifndef KT750A_BUS_STREAM_H
#define KT750A_BUS_STREAM_H

#include "bus/bus.h"

struct StreamWriter {
    UCHAR *out;
    ULONG size;
    ULONG n;
    BOOL full;
};

// A writer into out (room for size bytes), or a counter when out is null.
inline StreamWriter StreamOn(UCHAR *out, ULONG size) {
    StreamWriter w = {out, size, 0, FALSE};
    return w;
}

// Room for count more bytes: where they go, or null when only counting or when they do
// not fit (the writer is then full). The count is taken either way.
inline UCHAR *StreamTake(StreamWriter *w, ULONG count) {
    UCHAR *p = NULL;
    if (w->out != NULL) {
        if (count > w->size || w->n > w->size - count) {
            w->full = TRUE;
        } else {
            p = w->out + w->n;
        }
    }
    w->n += count;
    return p;
}

inline void StreamPut(StreamWriter *w, UCHAR value) {
    UCHAR *p = StreamTake(w, 1);
    if (p != NULL) {
        *p = value;
    }
}

inline void StreamPutBytes(StreamWriter *w, const UCHAR *bytes, ULONG count) {
    UCHAR *p = StreamTake(w, count);
    if (p != NULL) {
        dllCopy(p, bytes, count);
    }
}

// Bytes after a packet's end command are the chip's to ignore; they are zero-filled so that
// nothing of the caller's memory leaves in them.
inline void StreamPad(StreamWriter *w, ULONG count) {
    UCHAR *p = StreamTake(w, count);
    for (ULONG i = 0; p != NULL && i < count; i++) {
        p[i] = 0x00;
    }
}

// Bytes left in the current packet (a whole packet at a packet boundary).
inline ULONG StreamRoom(const StreamWriter *w) {
    return DLL_PACKET - w->n % DLL_PACKET;
}

// The stream's length, or 0 when it did not fit.
inline ULONG StreamLength(const StreamWriter *w) {
    return w->full ? 0 : w->n;
}

#endif
