// Frames from the aircraft, decoded and checksum-checked by the aircraft link's reassembly:
// relayed to the phone in text form whatever their route and type. Route-'b' 0xC6 status
// frames also go to the MCU in binary and raise the transmit power at the level the MCU's own
// 0xC6 frames do.
//
// Runs on the aircraft link thread.
#include "handlers/aircraft.h"

#include "frame.h"
#include "links/phone.h"
#include "main.h"
#include "platform.h"

#include <cstring>
#include <unistd.h>

namespace {

constexpr unsigned char ROUTE_B = 0x62;
constexpr unsigned char TYPE_C6 = 0xC6;
constexpr int C6_LEVEL = 8; // bytes 8-9, unsigned big-endian
constexpr int TXPOWER_LEVEL = 21;
constexpr int TEXT_SIZE = 512;

const char TXPOWER_COMMAND[] = "iwconfig ath01 txpower 27";

} // namespace

int handle_air_msg(unsigned char *buf, int first, int last) {
    const unsigned char *frame = buf + first;
    int n = last - first + 1;

    if (n >= 4 && frame[1] == ROUTE_B && frame[3] == TYPE_C6) {
        DEBUG_LOG("--------------------------->got c6--------------------------->\n");
        // A frame too short to hold the level counts as below the threshold.
        int level = n >= C6_LEVEL + 2 ? (frame[C6_LEVEL] << 8) | frame[C6_LEVEL + 1] : 0;
        if (level >= TXPOWER_LEVEL && txpower_raised.load() == 0) {
            platform_run(TXPOWER_COMMAND);
            txpower_raised.store(1);
        }
        int fd = uart_fd.load();
        if (fd > 0) {
            ssize_t ignored = write(fd, frame, static_cast<size_t>(n));
            (void)ignored;
        }
    }

    if (phone_connected.load() != 1)
        return 0;
    char text[TEXT_SIZE];
    memset(text, 0, sizeof(text));
    // The text form exists only for frames of up to FRAME_MAX_TEXT_SIZE bytes; a longer
    // decoded frame is not relayed.
    int len = frame_to_hex(frame, text, n);
    if (len < 0) {
        DEBUG_LOG("frame of %d bytes is too long to relay as text, dropped\n", n);
        return -1;
    }
    DEBUG_LOG_BYTES("write to phone...: ", text, len);
    return phone_write(text, len);
}
