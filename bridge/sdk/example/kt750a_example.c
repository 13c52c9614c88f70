/* kt750a_example: lists the bridge devices, opens one and reads the first 16 bytes of the
 * 32 KiB EEPROM (type 8) on its I2C bus.
 *
 *     kt750a_example [INDEX]
 *
 * Build it in the SDK's folder; KT750A.dll of the same width must be next to the program or
 * on PATH when it runs.
 * MSVC, in a Native Tools command prompt of the width (x64 here, or x86):
 *   cl /W4 /Iinclude example\kt750a_example.c x64\KT750A.lib
 * mingw-w64, 64-bit and 32-bit (on Windows the compiler may be called just gcc):
 *   x86_64-w64-mingw32-gcc -Wall -Iinclude example/kt750a_example.c -Lx64 -lKT750A -o example.exe
 *   i686-w64-mingw32-gcc -Wall -Iinclude example/kt750a_example.c -Lx86 -lKT750A -o example.exe
 */
#include <stdio.h>
#include <stdlib.h>

#include "KT750A.h"

#define EEPROM_TYPE 8 /* 32 KiB, 64-byte pages, at I2C address 0x50 */

int main(int argc, char **argv) {
    ULONG index = argc > 1 ? strtoul(argv[1], NULL, 0) : 0;
    UCHAR bytes[16];
    ULONG i;

    printf("KT750A library version 0x%02lX\n", (unsigned long)USBIO_GetVersion());
    for (i = 0; i < USBIO_MAX_NUMBER; i++) {
        PCHAR path = USBIO_GetDeviceName(i);
        if (path == NULL || path[0] == '\0') {
            break;
        }
        printf("device %lu: %s\n", (unsigned long)i, path);
    }

    /* Every call returns its result alone: -1 (INVALID_HANDLE_VALUE), 0 or FALSE on failure. */
    if (USBIO_OpenDevice(index) == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "no device at index %lu\n", (unsigned long)index);
        return 1;
    }
    printf("device %lu open, chip version 0x%04lX\n", (unsigned long)index,
           (unsigned long)USBIO_GetVerIC(index));
    if (!USBIO_ReadEEPROM(index, EEPROM_TYPE, 0, sizeof bytes, bytes)) {
        fprintf(stderr, "reading the EEPROM failed\n");
        USBIO_CloseDevice(index);
        return 1;
    }
    printf("EEPROM at 0:");
    for (i = 0; i < sizeof bytes; i++) {
        printf(" %02X", bytes[i]);
    }
    printf("\n");
    USBIO_CloseDevice(index);
    return 0;
}
