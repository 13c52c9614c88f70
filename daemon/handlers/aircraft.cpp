// Frames from the aircraft, decoded and checksum-checked by the aircraft link's reassembly:
// relayed to the phone in text form whatever their route and type. Route-'b' 0xC6 status
// frames also go to the MCU in binary and raise the transmit power at the level the MCU's own
// 0xC6 frames do.
//
// Runs on the aircraft link thread.
#include "handlers/aircraft.h"

#include "handlers/controller.h"
#include "link.h"
#include "main.h"
#include "protocol.h"

int handle_air_msg(unsigned char *buf, int first, int last) {
    const unsigned char *frame = buf + first;
    int n = last - first + 1;

    if (n >= 4 && frame[1] == ROUTE_B && frame[3] == TYPE_STATUS) {
        DEBUG_LOG("--------------------------->got c6--------------------------->\n");
        raise_txpower_at(status_level(frame, n));
        uart_write(frame, n);
    }

    if (phone_connected.load() != 1)
        return 0;
    return link_send_text(phone_link, frame, n, __func__, "write to phone...: ");
}
