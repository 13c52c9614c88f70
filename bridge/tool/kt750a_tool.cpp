// kt750a-tool: a command-line tool over the KT750A library's public calls, for a person with
// a bridge attached. Commands run in the order given, so one invocation can write an EEPROM
// and read it back. Built against the test library on Linux, it runs on a simulated chip.
//
//   kt750a-tool [-d INDEX] COMMAND [ARGS]... [COMMAND [ARGS]...]...
#include "KT750A.h"

#ifdef KT750A_TOOL_ON_SIMULATOR
#include "sim/KT750A_sim_bus.h"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Valid EEPROM types run from 0 to EEPROM_TYPES - 1. EepromType checks against this bound both for
// the commands and for the simulator's --sim-eeprom option.
#define EEPROM_TYPES 13
// Transfers are cut into steps of this size so that progress can be shown.
#define TRANSFER_STEP 1024

// Set only by -d/--device before any command runs, and checked in main to be below
// USBIO_MAX_NUMBER. Every command addresses this single device.
ULONG deviceIndex = 0;
// True while the tool holds deviceIndex open. The first command that needs the device opens it and
// later commands in the same invocation reuse it. main closes it at the end only when this is set,
// and List clears it when it closes that same index.
bool opened = false;

// The lines about the simulator options are compiled in only for the simulator build, so each
// build's help matches the options its main accepts.
void Usage(FILE *out) {
    fprintf(
        out,
        "usage: kt750a-tool [-d INDEX] COMMAND [ARGS]... [COMMAND [ARGS]...]...\n"
        "commands (run in order):\n"
        "  list                             devices with their chip versions\n"
        "  eeprom-read TYPE ADDR LEN FILE   EEPROM bytes to FILE (TYPE 0-12)\n"
        "  eeprom-write TYPE ADDR FILE      FILE to the EEPROM\n"
        "  eeprom-dump TYPE ADDR LEN        EEPROM bytes in hexadecimal\n"
        "  i2c-scan                         7-bit addresses that acknowledge\n"
        "  spi CS HEX                       SPI transfer (CS 0-3 or none), prints what came back\n"
        "  pins                             status word of the input lines\n"
        "  pins-set DIR DATA                directions and levels of D5-D0\n"
        "  output ENABLE DIR DATA           output groups (USBIO_SetOutput)\n"
        "  serial MODE BAUD                 serial port: MODE 0 none, 1 odd, 2 even, 3 mark,"
        " 4 space\n"
        "numbers may be decimal or 0x hexadecimal\n"
#ifdef KT750A_TOOL_ON_SIMULATOR
        "simulated chip: --sim-eeprom TYPE (default 8), --sim-image FILE (EEPROM contents\n"
        "kept in FILE between runs)\n"
#endif
    );
}

// Base 0 lets strtoul read "0x20" as 32 and "32" as 32, and also reads a leading 0 as octal, so
// "010" gives 8. Any trailing character fails the whole number: "12ab" stops at 'a' and is
// rejected.
bool Number(const char *text, ULONG *value) {
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 0);
    // The empty-text test is needed because strtoul("") leaves end at the terminator and would
    // pass as 0. The upper bound rejects values that fit an unsigned long but not a 32-bit ULONG.
    if (text[0] == '\0' || *end != '\0' || v > 0xFFFFFFFFul) {
        fprintf(stderr, "kt750a-tool: not a number: %s\n", text);
        return false;
    }
    *value = (ULONG)v;
    return true;
}

// Opens the device at most once per run. On failure the caller returns exit code 2, the same as
// for a bad argument.
bool Open() {
    if (opened) {
        return true;
    }
    if (USBIO_OpenDevice(deviceIndex) == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "kt750a-tool: no device at index %lu\n", (unsigned long)deviceIndex);
        return false;
    }
    opened = true;
    return true;
}

// Prints only for transfers longer than one step, so small reads and writes stay silent. The \r
// redraws one line: 3000 bytes show 1024/3000, 2048/3000, then 3000/3000 and a newline.
void Progress(const char *what, ULONG done, ULONG total) {
    if (total > TRANSFER_STEP) {
        fprintf(stderr, "\r%s %lu/%lu bytes", what, (unsigned long)done, (unsigned long)total);
        if (done == total) {
            fputc('\n', stderr);
        }
    }
}

// Parses the number first, then applies the 0 to 12 range, so "0x0C" is accepted and "13" is
// refused.
bool EepromType(const char *text, ULONG *type) {
    if (!Number(text, type)) {
        return false;
    }
    if (*type >= EEPROM_TYPES) {
        fprintf(stderr, "kt750a-tool: EEPROM type is 0 to 12\n");
        return false;
    }
    return true;
}

// Reads in TRANSFER_STEP pieces. 2500 bytes go as 1024, 1024 and 452, each at address + done. A
// zero length makes no call and succeeds. The failure message starts with a newline to end any
// progress line, and names the start of the failed piece.
bool ReadEeprom(ULONG type, ULONG address, ULONG length, unsigned char *buffer) {
    for (ULONG done = 0; done < length;) {
        ULONG n = length - done < TRANSFER_STEP ? length - done : TRANSFER_STEP;
        if (!USBIO_ReadEEPROM(deviceIndex, type, address + done, n, buffer + done)) {
            fprintf(stderr, "\nkt750a-tool: EEPROM read failed at 0x%lX\n",
                    (unsigned long)(address + done));
            return false;
        }
        done += n;
        Progress("read", done, length);
    }
    return true;
}

// Prints 16 bytes per line, each line labelled with its own address. 20 bytes at 0x100 give a line
// at 00000100 with 16 bytes and one at 00000110 with 4.
void HexDump(ULONG address, const unsigned char *bytes, ULONG length) {
    for (ULONG i = 0; i < length; i += 16) {
        printf("%08lX ", (unsigned long)(address + i));
        for (ULONG k = i; k < i + 16 && k < length; k++) {
            printf(" %02X", bytes[k]);
        }
        printf("\n");
    }
}

// Walks indices from 0 and stops at the first null or empty name, so a gap ends the list. Each
// device is opened only long enough to read its chip version. A device that will not open is still
// listed, with version 0.
int List() {
    int found = 0;
    for (ULONG i = 0; i < USBIO_MAX_NUMBER; i++) {
        PCHAR name = USBIO_GetDeviceName(i);
        if (name == nullptr || name[0] == '\0') {
            break;
        }
        ULONG version = 0;
        if (USBIO_OpenDevice(i) != INVALID_HANDLE_VALUE) {
            version = USBIO_GetVerIC(i);
            USBIO_CloseDevice(i);
            // Closing index i also closes the tool's own device when i is deviceIndex, so the flag
            // is cleared and a later command reopens it.
            opened = opened && i != deviceIndex;
        }
        printf("%lu %s chip version 0x%04lX\n", (unsigned long)i, name, (unsigned long)version);
        found++;
    }
    if (found == 0) {
        printf("no devices\n");
    }
    return 0;
}

// Serves both eeprom-read (toFile, args TYPE ADDR LEN FILE) and eeprom-dump (TYPE ADDR LEN). It
// returns 2 for bad arguments or no device, 1 for a failed read or file write, and 0 on success.
int EepromRead(char **args, bool toFile) {
    ULONG type, address, length;
    if (!EepromType(args[0], &type) || !Number(args[1], &address) || !Number(args[2], &length) ||
        !Open()) {
        return 2;
    }
    // Allocating at least one byte keeps a zero LEN from being taken as out of memory when
    // malloc(0) returns null. With LEN 0 nothing is read, and an empty file or dump results.
    unsigned char *buffer = (unsigned char *)malloc(length ? length : 1);
    if (buffer == nullptr) {
        fprintf(stderr, "kt750a-tool: out of memory\n");
        return 1;
    }
    int result = 1;
    if (ReadEeprom(type, address, length, buffer)) {
        if (toFile) {
            FILE *f = fopen(args[3], "wb");
            // Both the byte count and fclose are checked, because fclose can report a write error
            // that was buffered.
            if (f != nullptr && fwrite(buffer, 1, length, f) == length && fclose(f) == 0) {
                printf("read %lu bytes to %s\n", (unsigned long)length, args[3]);
                result = 0;
            } else {
                fprintf(stderr, "kt750a-tool: cannot write %s\n", args[3]);
                if (f != nullptr) {
                    fclose(f);
                }
            }
        } else {
            HexDump(address, buffer, length);
            result = 0;
        }
    }
    free(buffer);
    return result;
}

// Reads all of FILE into memory before touching the device, then writes it from ADDR in
// TRANSFER_STEP pieces. It stops at the first failed piece with exit code 1; pieces already
// written stay written.
int EepromWrite(char **args) {
    ULONG type, address;
    if (!EepromType(args[0], &type) || !Number(args[1], &address) || !Open()) {
        return 2;
    }
    FILE *f = fopen(args[2], "rb");
    if (f == nullptr) {
        fprintf(stderr, "kt750a-tool: cannot read %s\n", args[2]);
        return 1;
    }
    // At most 512 KiB, the largest EEPROM of the table.
    const ULONG limit = 512 * 1024;
    // Reading up to limit + 1 bytes shows an oversized file without asking its size. A 524288-byte
    // file reads 524288 and passes, while a longer one reads 524289 and is refused.
    unsigned char *buffer = (unsigned char *)malloc(limit + 1);
    ULONG length = buffer != nullptr ? (ULONG)fread(buffer, 1, limit + 1, f) : 0;
    fclose(f);
    // Either case returns before any EEPROM write, so the device is left untouched.
    if (buffer == nullptr || length > limit) {
        fprintf(stderr, "kt750a-tool: %s is larger than 512 KiB\n", args[2]);
        free(buffer);
        return 1;
    }
    int result = 0;
    // An empty file makes no device call and still reports "wrote 0 bytes".
    for (ULONG done = 0; done < length;) {
        ULONG n = length - done < TRANSFER_STEP ? length - done : TRANSFER_STEP;
        if (!USBIO_WriteEEPROM(deviceIndex, type, address + done, n, buffer + done)) {
            fprintf(stderr, "\nkt750a-tool: EEPROM write failed at 0x%lX\n",
                    (unsigned long)(address + done));
            result = 1;
            break;
        }
        done += n;
        Progress("written", done, length);
    }
    if (result == 0) {
        printf("wrote %lu bytes from %s\n", (unsigned long)length, args[2]);
    }
    free(buffer);
    return result;
}

// Probes the 7-bit addresses 0x08 to 0x77, leaving out the ranges the I2C standard reserves at
// both ends. It returns 0 even when nothing answers; only a device that cannot be opened gives 2.
int I2cScan() {
    if (!Open()) {
        return 2;
    }
    int found = 0;
    for (unsigned address = 0x08; address < 0x78; address++) {
        // A transfer of the device byte alone: only a device that acknowledges lets it pass.
        unsigned char device = (unsigned char)(address << 1);
        if (USBIO_StreamI2C(deviceIndex, 1, &device, 0, nullptr)) {
            printf("0x%02X\n", address);
            found++;
        }
    }
    printf("%d device%s\n", found, found == 1 ? "" : "s");
    return 0;
}

// The chip select becomes 0 for "none", or its number with bit 7 set (2 becomes 0x82). All parsing
// happens before Open, so a bad argument never opens the device.
int Spi(char **args) {
    ULONG select = 0;
    if (strcmp(args[0], "none") != 0) {
        if (!Number(args[0], &select) || select > 3) {
            fprintf(stderr, "kt750a-tool: chip select is 0 to 3 or none\n");
            return 2;
        }
        select |= 0x80;
    }
    const char *hex = args[1];
    size_t digits = strlen(hex);
    if (digits == 0 || digits % 2 != 0 || digits / 2 > USBIO_MAX_BUFFER_LENGTH) {
        fprintf(stderr, "kt750a-tool: give 1 to 4096 bytes as pairs of hex digits\n");
        return 2;
    }
    // Static, so up to USBIO_MAX_BUFFER_LENGTH bytes need no stack space. The same buffer is
    // printed after the transfer, so the output is whatever the call leaves in it.
    static unsigned char bytes[USBIO_MAX_BUFFER_LENGTH];
    ULONG length = (ULONG)(digits / 2);
    for (ULONG i = 0; i < length; i++) {
        // Each pair is parsed separately, so "a5ff" gives 0xA5 and 0xFF. A pair such as "0g"
        // leaves end at 'g', and the whole argument is refused.
        char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        char *end = nullptr;
        bytes[i] = (unsigned char)strtoul(pair, &end, 16);
        if (*end != '\0') {
            fprintf(stderr, "kt750a-tool: not hexadecimal: %s\n", hex);
            return 2;
        }
    }
    if (!Open()) {
        return 2;
    }
    if (!USBIO_StreamSPI4(deviceIndex, select, length, bytes)) {
        fprintf(stderr, "kt750a-tool: SPI transfer failed\n");
        return 1;
    }
    for (ULONG i = 0; i < length; i++) {
        printf("%02x%s", bytes[i], i + 1 < length ? " " : "\n");
    }
    return 0;
}

int Pins() {
    ULONG status = 0;
    if (!Open()) {
        return 2;
    }
    if (!USBIO_GetInput(deviceIndex, &status)) {
        fprintf(stderr, "kt750a-tool: reading the pins failed\n");
        return 1;
    }
    // Six hex digits cover the status word's three bytes.
    printf("status 0x%06lX\n", (unsigned long)status);
    return 0;
}

int PinsSet(char **args) {
    ULONG dir, data;
    if (!Number(args[0], &dir) || !Number(args[1], &data) || !Open()) {
        return 2;
    }
    if (!USBIO_Set_D5_D0(deviceIndex, dir, data)) {
        fprintf(stderr, "kt750a-tool: setting D5-D0 failed\n");
        return 1;
    }
    // Only the printout is masked to the six D5-D0 bits; dir and data reach the library unmasked.
    printf("D5-D0 directions 0x%02lX levels 0x%02lX\n", (unsigned long)(dir & 0x3F),
           (unsigned long)(data & 0x3F));
    return 0;
}

int Output(char **args) {
    ULONG enable, dir, data;
    if (!Number(args[0], &enable) || !Number(args[1], &dir) || !Number(args[2], &data) || !Open()) {
        return 2;
    }
    if (!USBIO_SetOutput(deviceIndex, enable, dir, data)) {
        fprintf(stderr, "kt750a-tool: setting the outputs failed\n");
        return 1;
    }
    printf("outputs set\n");
    return 0;
}

// Mode and baud get no range checks here. The range in the failure message is for the user, and
// the library's answer decides success.
int Serial(char **args) {
    ULONG mode, baud;
    if (!Number(args[0], &mode) || !Number(args[1], &baud) || !Open()) {
        return 2;
    }
    if (!USBIO_SetupSerial(deviceIndex, mode, baud)) {
        fprintf(stderr, "kt750a-tool: serial setup failed (mode 0-4, 50 to 3000000 baud)\n");
        return 1;
    }
    printf("serial port %lu baud, mode %lu\n", (unsigned long)baud, (unsigned long)mode);
    return 0;
}

// One entry of the command table: the name typed and how many arguments follow it. main uses it to
// check the command line and to step from one command to the next.
struct Command {
    const char *name;
    int arguments;
};

// Every name here must also be handled in Run. Run sends any name it does not match to Serial, so
// this table is the only guard against unknown names.
const Command mCommands[] = {
    {"list", 0}, {"eeprom-read", 4}, {"eeprom-write", 3}, {"eeprom-dump", 3}, {"i2c-scan", 0},
    {"spi", 2},  {"pins", 0},        {"pins-set", 2},     {"output", 3},      {"serial", 2},
};

// Called only with names already found in mCommands, with args pointing at the words after the
// name. It returns that command's exit code.
int Run(const char *name, char **args) {
    if (strcmp(name, "list") == 0) {
        return List();
    }
    if (strcmp(name, "eeprom-read") == 0) {
        return EepromRead(args, true);
    }
    if (strcmp(name, "eeprom-dump") == 0) {
        return EepromRead(args, false);
    }
    if (strcmp(name, "eeprom-write") == 0) {
        return EepromWrite(args);
    }
    if (strcmp(name, "i2c-scan") == 0) {
        return I2cScan();
    }
    if (strcmp(name, "spi") == 0) {
        return Spi(args);
    }
    if (strcmp(name, "pins") == 0) {
        return Pins();
    }
    if (strcmp(name, "pins-set") == 0) {
        return PinsSet(args);
    }
    if (strcmp(name, "output") == 0) {
        return Output(args);
    }
    return Serial(args);
}

#ifdef KT750A_TOOL_ON_SIMULATOR
// The simulated chip: an EEPROM, a register device at 0x48, a flash on select 0 and a
// loopback on select 1, with the serial port available.
int simDevice = -1;
// Path of the file that holds the simulated EEPROM between runs. Null means the EEPROM starts
// fresh and nothing is saved.
const char *simImage = nullptr;

// Adds one simulated device with an EEPROM of the chosen type, the register device at 0x48, a 1
// MiB flash on select 0 and a loopback on select 1. It then loads up to one EEPROM's capacity from
// simImage. A shorter file fills only the start, and a missing file is ignored.
bool StartSimulator(ULONG eepromType) {
    simDevice = ksim_add_device(nullptr, 0x30);
    if (simDevice < 0 || ksim_i2c_add_eeprom(simDevice, eepromType) != 0) {
        return false;
    }
    ksim_i2c_add_register_device(simDevice, 0x48);
    ksim_spi_add_flash(simDevice, 0, 1 << 20);
    ksim_spi_add_loopback(simDevice, 1);
    ksim_set_register(simDevice, 0x24, 0x80);
    if (simImage != nullptr) {
        FILE *f = fopen(simImage, "rb");
        if (f != nullptr) {
            unsigned capacity = ksim_eeprom_capacity(eepromType);
            unsigned char *image = (unsigned char *)malloc(capacity);
            size_t n = image != nullptr ? fread(image, 1, capacity, f) : 0;
            ksim_eeprom_poke(simDevice, 0, image, (unsigned)n);
            free(image);
            fclose(f);
        }
    }
    return true;
}

// Saves the whole EEPROM capacity to simImage, but only if it was read back without error. The
// next run started with the same --sim-image then sees the bytes this run wrote.
void StopSimulator(ULONG eepromType) {
    if (simImage == nullptr) {
        return;
    }
    unsigned capacity = ksim_eeprom_capacity(eepromType);
    unsigned char *image = (unsigned char *)malloc(capacity);
    FILE *f = fopen(simImage, "wb");
    if (image != nullptr && f != nullptr && ksim_eeprom_peek(simDevice, 0, image, capacity) == 0) {
        fwrite(image, 1, capacity, f);
    }
    if (f != nullptr) {
        fclose(f);
    }
    free(image);
}
#endif

} // namespace

// Exit codes: 0 when every command succeeds, 2 for usage errors, otherwise the first failing
// command's code.
int main(int argc, char **argv) {
    int i = 1;
    ULONG simType = 8;
    // Options end at the first word not starting with '-'. An option whose value is missing, such
    // as a final "-d", falls through to the usage branch and exits with 2.
    while (i < argc && argv[i][0] == '-') {
        if ((strcmp(argv[i], "-d") == 0 || strcmp(argv[i], "--device") == 0) && i + 1 < argc) {
            if (!Number(argv[i + 1], &deviceIndex) || deviceIndex >= USBIO_MAX_NUMBER) {
                fprintf(stderr, "kt750a-tool: device index is 0 to 15\n");
                return 2;
            }
            i += 2;
#ifdef KT750A_TOOL_ON_SIMULATOR
        } else if (strcmp(argv[i], "--sim-eeprom") == 0 && i + 1 < argc) {
            if (!EepromType(argv[i + 1], &simType)) {
                return 2;
            }
            i += 2;
        } else if (strcmp(argv[i], "--sim-image") == 0 && i + 1 < argc) {
            simImage = argv[i + 1];
            i += 2;
#endif
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            Usage(stdout);
            return 0;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    // Options alone, with no command, count as a usage error.
    if (i >= argc) {
        Usage(stderr);
        return 2;
    }
    // Check the whole command line before running anything.
    for (int k = i; k < argc;) {
        const Command *found = nullptr;
        // No break: the last matching entry wins, which is the only one while names stay distinct.
        for (const Command &c : mCommands) {
            if (strcmp(argv[k], c.name) == 0) {
                found = &c;
            }
        }
        // Each command needs its arguments before argc. For "kt750a-tool spi 0", argc is 3 and k
        // is 1, so 1 + 2 >= 3 rejects it before anything runs.
        if (found == nullptr || k + found->arguments >= argc) {
            fprintf(stderr, "kt750a-tool: %s: unknown command or missing arguments\n", argv[k]);
            Usage(stderr);
            return 2;
        }
        k += 1 + found->arguments;
    }
#ifdef KT750A_TOOL_ON_SIMULATOR
    // Started only after the whole command line has passed its check, so a typo never creates a
    // simulated chip.
    if (!StartSimulator(simType)) {
        fprintf(stderr, "kt750a-tool: cannot start the simulated chip\n");
        return 1;
    }
#else
    (void)simType;
#endif
    int result = 0;
    // The first command returning nonzero stops the run, and later commands are skipped.
    while (i < argc && result == 0) {
        const char *name = argv[i];
        int arguments = 0;
        for (const Command &c : mCommands) {
            if (strcmp(name, c.name) == 0) {
                arguments = c.arguments;
            }
        }
        result = Run(name, argv + i + 1);
        i += 1 + arguments;
    }
    // The device is closed once, after all commands, whichever of them opened it.
    if (opened) {
        USBIO_CloseDevice(deviceIndex);
    }
#ifdef KT750A_TOOL_ON_SIMULATOR
    // Runs after a failed command too, so any partial EEPROM writes are kept in the image.
    StopSimulator(simType);
#endif
    return result;
}
