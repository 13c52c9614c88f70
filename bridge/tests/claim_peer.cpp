// Second process of the claim-table test. Usage:
//   bridge_claim_peer open-ex|close-ex INDEX PATH...
// creates one simulated device per PATH (a PATH starting with '-' names a device that is
// unplugged), then runs USBIO_OpenDeviceEx or USBIO_CloseDeviceEx on INDEX. Exit status:
// 0 success, 1 the open failed, 2 bad arguments.
#include "KT750A.h"
#include "sim/KT750A_sim.h"

#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        return 2;
    }
    for (int i = 3; i < argc; i++) {
        bool unplugged = argv[i][0] == '-';
        int dev = ksim_add_device(argv[i] + (unplugged ? 1 : 0), 0x30);
        if (dev < 0 || (unplugged && ksim_unplug(dev) != 0)) {
            return 2;
        }
    }
    ULONG index = (ULONG)strtoul(argv[2], nullptr, 10);
    if (strcmp(argv[1], "open-ex") == 0) {
        HANDLE h = USBIO_OpenDeviceEx(index);
        if (h == INVALID_HANDLE_VALUE) {
            return 1;
        }
        USBIO_CloseDevice(index); // the claim stays; only this process's handle goes
        return 0;
    }
    if (strcmp(argv[1], "close-ex") == 0) {
        USBIO_CloseDeviceEx(index);
        return 0;
    }
    return 2;
}
