// kt750a-tool: a command-line tool over the KT750A library's public calls, for a person with
// a bridge attached. Commands run in the order given, so one invocation can write an EEPROM
// and read it back. Built against the test library on Linux, it runs on a simulated chip.
//
//   kt750a-tool [OPTION]... COMMAND [ARGS]... [COMMAND [ARGS]...]...
//
// The whole command line is checked before anything runs. Exit status: 0 success, 1 a
// device or transfer failure, 2 a usage error (bad command line, a file that cannot be
// read or written, data that does not fit the EEPROM).
#include "KT750A.h"
#include "eeprom_types.h"

#ifdef KT750A_TOOL_ON_SIMULATOR
#include "sim/KT750A_sim_bus.h"
#endif

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include <chrono>

namespace {

#define EXIT_DEVICE 1
#define EXIT_USAGE 2
// Transfers are cut into steps of this size so that progress can be shown.
#define TRANSFER_STEP 1024

ULONG deviceIndex = 0;
bool deviceGiven = false; // -d given: list shows that index only
bool verifyWrites = false;
bool opened = false;
bool progressShown = false; // standard error is a terminal

void Usage(FILE *out) {
    fprintf(
        out,
        "usage: kt750a-tool [OPTION]... COMMAND [ARGS]... [COMMAND [ARGS]...]...\n"
        "options:\n"
        "  -d, --device INDEX               device index 0 to 15 (default 0); list then\n"
        "                                   shows that device only\n"
        "  --verify                         read each eeprom-write back and compare\n"
        "  -h, --help                       this text\n"
#ifdef KT750A_TOOL_ON_SIMULATOR
        "  --sim-eeprom TYPE                simulated chip: its EEPROM type (default 8)\n"
        "  --sim-image FILE                 simulated chip: EEPROM contents kept in FILE\n"
        "                                   between runs (FILE holds the whole EEPROM)\n"
        "  --sim-devices N                  simulated chip: N chips, 1 to 16 (default 1)\n"
#endif
        "commands (run in order):\n"
        "  list                             devices with their chip versions\n"
        "  eeprom-read TYPE ADDR LEN FILE   EEPROM bytes to FILE\n"
        "  eeprom-write TYPE ADDR FILE      FILE to the EEPROM\n"
        "  eeprom-dump TYPE ADDR LEN        EEPROM bytes in hexadecimal\n"
        "  i2c-scan                         7-bit addresses that acknowledge\n"
        "  spi CS HEX                       SPI transfer (CS 0-3 or none), prints what came back\n"
        "  pins                             status word of the input lines\n"
        "  pins-set DIR DATA                directions and levels of D5-D0\n"
        "  output ENABLE DIR DATA           output groups (USBIO_SetOutput)\n"
        "  serial MODE BAUD                 serial port, 50 to 3000000 baud: MODE 0 none,\n"
        "                                   1 odd, 2 even, 3 mark, 4 space parity\n"
        "numbers may be decimal or 0x hexadecimal; ADDR and LEN must fit the EEPROM.\n"
        "EEPROM types (TYPE):\n"
        "  type  part     capacity (bytes)  page (bytes)\n");
    for (unsigned t = 0; t < EEPROM_TYPES; t++) {
        const EepromType &e = mEepromTypes[t];
        fprintf(out, "  %4u  %-7s  %16u  %12u\n", t, e.part, e.capacity, e.page);
    }
    fprintf(out, "exit status: 0 success, 1 device or transfer failure, 2 usage error (bad\n"
                 "command line, a file that cannot be read or written, data that does not\n"
                 "fit the EEPROM)\n");
}

// Reports a usage error (a printf format and its arguments) and returns its exit status.
__attribute__((format(printf, 1, 2))) int UsageError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "kt750a-tool: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\nrun kt750a-tool --help for the commands and options\n");
    va_end(args);
    return EXIT_USAGE;
}

// A file that cannot be opened, read or written: the system's reason is named.
int FileError(const char *what, const char *path, int error) {
    fprintf(stderr, "kt750a-tool: cannot %s %s: %s\n", what, path, strerror(error));
    return EXIT_USAGE;
}

bool Number(const char *text, ULONG *value) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    // strtoull takes a sign and wraps a negative number round: refuse it.
    if (text[0] == '\0' || text[0] == '-' || text[0] == '+' || *end != '\0' || errno != 0 ||
        v > 0xFFFFFFFFull) {
        UsageError("not a number: %s", text);
        return false;
    }
    *value = (ULONG)v;
    return true;
}

bool EepromTypeArg(const char *text, ULONG *type) {
    if (!Number(text, type)) {
        return false;
    }
    if (*type >= EEPROM_TYPES) {
        UsageError("EEPROM type is 0 to 12, not %s (see --help)", text);
        return false;
    }
    return true;
}

// A transfer of length bytes at address must lie inside the part of the type: the chip would
// otherwise wrap round to the start of the EEPROM.
bool FitsEeprom(ULONG type, ULONG address, unsigned long long length) {
    const EepromType &e = mEepromTypes[type];
    if (address >= e.capacity) {
        fprintf(stderr,
                "kt750a-tool: address 0x%lX is beyond the EEPROM of type %lu (%s, %u bytes)\n",
                (unsigned long)address, (unsigned long)type, e.part, e.capacity);
        return false;
    }
    if (address + length > e.capacity) {
        fprintf(stderr,
                "kt750a-tool: %llu bytes at 0x%lX do not fit the EEPROM of type %lu (%s, %u "
                "bytes)\n",
                length, (unsigned long)address, (unsigned long)type, e.part, e.capacity);
        return false;
    }
    return true;
}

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

// Progress of a long transfer, on a terminal only: a line rewritten in place, with the
// share done and the rate so far.
struct Progress {
    const char *what;
    ULONG total;
    std::chrono::steady_clock::time_point start;
};

Progress StartProgress(const char *what, ULONG total) {
    return Progress{what, total, std::chrono::steady_clock::now()};
}

void ShowProgress(const Progress &p, ULONG done) {
    if (!progressShown || p.total <= TRANSFER_STEP) {
        return;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
    double rate = seconds > 0 ? done / seconds / 1024 : 0;
    fprintf(stderr, "\r%s %lu/%lu bytes %3lu%% %.1f KiB/s", p.what, (unsigned long)done,
            (unsigned long)p.total, (unsigned long)((unsigned long long)done * 100 / p.total),
            rate);
    if (done == p.total) {
        fputc('\n', stderr);
    }
    fflush(stderr);
}

void EndProgressLine(const Progress &p, ULONG done) {
    if (progressShown && p.total > TRANSFER_STEP && done > 0 && done < p.total) {
        fputc('\n', stderr);
    }
}

bool ReadEeprom(const char *what, ULONG type, ULONG address, ULONG length, unsigned char *buffer) {
    Progress p = StartProgress(what, length);
    for (ULONG done = 0; done < length;) {
        ULONG n = length - done < TRANSFER_STEP ? length - done : TRANSFER_STEP;
        if (!USBIO_ReadEEPROM(deviceIndex, type, address + done, n, buffer + done)) {
            EndProgressLine(p, done);
            fprintf(stderr, "kt750a-tool: EEPROM read failed at 0x%lX\n",
                    (unsigned long)(address + done));
            return false;
        }
        done += n;
        ShowProgress(p, done);
    }
    return true;
}

// The bytes of an EEPROM range in a new buffer for the caller to free; null (after saying
// why) when it cannot be had.
unsigned char *ReadEepromRange(const char *what, ULONG type, ULONG address, ULONG length) {
    unsigned char *buffer = (unsigned char *)malloc(length ? length : 1);
    if (buffer == nullptr) {
        fprintf(stderr, "kt750a-tool: out of memory\n");
        return nullptr;
    }
    if (!ReadEeprom(what, type, address, length, buffer)) {
        free(buffer);
        return nullptr;
    }
    return buffer;
}

void HexDump(ULONG address, const unsigned char *bytes, ULONG length) {
    for (ULONG i = 0; i < length; i += 16) {
        printf("%08lX ", (unsigned long)(address + i));
        for (ULONG k = i; k < i + 16 && k < length; k++) {
            printf(" %02X", bytes[k]);
        }
        printf("\n");
    }
}

// One device, or every device, with its chip version.
int List(char **) {
    ULONG first = deviceGiven ? deviceIndex : 0;
    ULONG last = deviceGiven ? deviceIndex : USBIO_MAX_NUMBER - 1;
    int found = 0;
    for (ULONG i = first; i <= last; i++) {
        PCHAR name = USBIO_GetDeviceName(i);
        if (name == nullptr || name[0] == '\0') {
            break;
        }
        ULONG version = 0;
        if (USBIO_OpenDevice(i) != INVALID_HANDLE_VALUE) {
            version = USBIO_GetVerIC(i);
            USBIO_CloseDevice(i);
            opened = opened && i != deviceIndex;
        }
        printf("%lu %s chip version 0x%04lX\n", (unsigned long)i, name, (unsigned long)version);
        found++;
    }
    if (deviceGiven && found == 0) {
        fprintf(stderr, "kt750a-tool: no device at index %lu\n", (unsigned long)deviceIndex);
        return EXIT_DEVICE;
    }
    if (found == 0) {
        printf("no devices\n");
    }
    return 0;
}

int EepromRead(char **args, bool toFile) {
    ULONG type = 0, address = 0, length = 0;
    EepromTypeArg(args[0], &type);
    Number(args[1], &address);
    Number(args[2], &length);
    unsigned char *buffer = nullptr;
    if (!Open() || (buffer = ReadEepromRange("read", type, address, length)) == nullptr) {
        return EXIT_DEVICE;
    }
    int result = 0;
    if (!toFile) {
        HexDump(address, buffer, length);
    } else {
        FILE *f = fopen(args[3], "wb");
        if (f == nullptr) {
            result = FileError("create", args[3], errno);
        } else {
            bool written = fwrite(buffer, 1, length, f) == length;
            int error = errno;
            if (fclose(f) != 0 && written) {
                written = false;
                error = errno;
            }
            if (written) {
                printf("read %lu bytes to %s\n", (unsigned long)length, args[3]);
            } else {
                result = FileError("write", args[3], error);
            }
        }
    }
    free(buffer);
    return result;
}

int EepromReadToFile(char **args) {
    return EepromRead(args, true);
}

int EepromDump(char **args) {
    return EepromRead(args, false);
}

// The whole of a file that must fit room bytes into *bytes (allocated); the exit status of a
// failure, else 0 with *length set.
int ReadInput(const char *path, ULONG type, ULONG address, unsigned char **bytes, ULONG *length) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        return FileError("read", path, errno);
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        return FileError("read", path, EISDIR);
    }
    ULONG room = mEepromTypes[type].capacity - address;
    unsigned char *buffer = (unsigned char *)malloc(room + 1);
    if (buffer == nullptr) {
        fclose(f);
        fprintf(stderr, "kt750a-tool: out of memory\n");
        return EXIT_DEVICE;
    }
    size_t n = fread(buffer, 1, room + 1, f);
    int error = ferror(f) ? errno : 0;
    fclose(f);
    if (error != 0) {
        free(buffer);
        return FileError("read", path, error);
    }
    if (n > room) {
        free(buffer);
        unsigned long long size = st.st_size > 0 ? (unsigned long long)st.st_size : n;
        FitsEeprom(type, address, size);
        return EXIT_USAGE;
    }
    *bytes = buffer;
    *length = (ULONG)n;
    return 0;
}

int Verify(ULONG type, ULONG address, const unsigned char *expected, ULONG length) {
    unsigned char *back = ReadEepromRange("verified", type, address, length);
    if (back == nullptr) {
        return EXIT_DEVICE;
    }
    ULONG i = 0;
    while (i < length && back[i] == expected[i]) {
        i++;
    }
    int result = 0;
    if (i == length) {
        printf("verified %lu bytes\n", (unsigned long)length);
    } else {
        fprintf(stderr, "kt750a-tool: verify failed at 0x%lX: wrote 0x%02X, read 0x%02X\n",
                (unsigned long)(address + i), expected[i], back[i]);
        result = EXIT_DEVICE;
    }
    free(back);
    return result;
}

int EepromWrite(char **args) {
    ULONG type = 0, address = 0;
    EepromTypeArg(args[0], &type);
    Number(args[1], &address);
    unsigned char *buffer = nullptr;
    ULONG length = 0;
    // Nothing is written unless the whole file fits from the address on.
    int result = ReadInput(args[2], type, address, &buffer, &length);
    if (result != 0) {
        return result;
    }
    if (!Open()) {
        free(buffer);
        return EXIT_DEVICE;
    }
    Progress p = StartProgress("written", length);
    for (ULONG done = 0; done < length;) {
        ULONG n = length - done < TRANSFER_STEP ? length - done : TRANSFER_STEP;
        if (!USBIO_WriteEEPROM(deviceIndex, type, address + done, n, buffer + done)) {
            EndProgressLine(p, done);
            fprintf(stderr, "kt750a-tool: EEPROM write failed at 0x%lX\n",
                    (unsigned long)(address + done));
            result = EXIT_DEVICE;
            break;
        }
        done += n;
        ShowProgress(p, done);
    }
    if (result == 0) {
        printf("wrote %lu bytes from %s\n", (unsigned long)length, args[2]);
        if (verifyWrites) {
            result = Verify(type, address, buffer, length);
        }
    }
    free(buffer);
    return result;
}

int I2cScan(char **) {
    if (!Open()) {
        return EXIT_DEVICE;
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

// The chip select argument of spi: 0x80 | select, or 0 for none.
bool SpiSelect(const char *text, ULONG *select) {
    *select = 0;
    if (strcmp(text, "none") == 0) {
        return true;
    }
    if (!Number(text, select) || *select > 3) {
        UsageError("chip select is 0 to 3 or none, not %s", text);
        return false;
    }
    *select |= 0x80;
    return true;
}

// The bytes of spi's HEX argument; false (after saying why) when it is not 1 to 4096 pairs
// of hexadecimal digits. bytes may be null for the check alone.
bool SpiBytes(const char *hex, unsigned char *bytes, ULONG *length) {
    size_t digits = strlen(hex);
    if (digits == 0 || digits % 2 != 0 || digits / 2 > USBIO_MAX_BUFFER_LENGTH ||
        strspn(hex, "0123456789abcdefABCDEF") != digits) {
        UsageError("give 1 to 4096 bytes as pairs of hexadecimal digits, not %s", hex);
        return false;
    }
    *length = (ULONG)(digits / 2);
    for (ULONG i = 0; bytes != nullptr && i < *length; i++) {
        char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        bytes[i] = (unsigned char)strtoul(pair, nullptr, 16);
    }
    return true;
}

int Spi(char **args) {
    ULONG select = 0, length = 0;
    static unsigned char bytes[USBIO_MAX_BUFFER_LENGTH];
    SpiSelect(args[0], &select);
    SpiBytes(args[1], bytes, &length);
    if (!Open()) {
        return EXIT_DEVICE;
    }
    if (!USBIO_StreamSPI4(deviceIndex, select, length, bytes)) {
        fprintf(stderr, "kt750a-tool: SPI transfer failed\n");
        return EXIT_DEVICE;
    }
    for (ULONG i = 0; i < length; i++) {
        printf("%02x%s", bytes[i], i + 1 < length ? " " : "\n");
    }
    return 0;
}

int Pins(char **) {
    ULONG status = 0;
    if (!Open()) {
        return EXIT_DEVICE;
    }
    if (!USBIO_GetInput(deviceIndex, &status)) {
        fprintf(stderr, "kt750a-tool: reading the pins failed\n");
        return EXIT_DEVICE;
    }
    printf("status 0x%06lX\n", (unsigned long)status);
    return 0;
}

int PinsSet(char **args) {
    ULONG dir = 0, data = 0;
    Number(args[0], &dir);
    Number(args[1], &data);
    if (!Open()) {
        return EXIT_DEVICE;
    }
    if (!USBIO_Set_D5_D0(deviceIndex, dir, data)) {
        fprintf(stderr, "kt750a-tool: setting D5-D0 failed\n");
        return EXIT_DEVICE;
    }
    printf("D5-D0 directions 0x%02lX levels 0x%02lX\n", (unsigned long)(dir & 0x3F),
           (unsigned long)(data & 0x3F));
    return 0;
}

int Output(char **args) {
    ULONG enable = 0, dir = 0, data = 0;
    Number(args[0], &enable);
    Number(args[1], &dir);
    Number(args[2], &data);
    if (!Open()) {
        return EXIT_DEVICE;
    }
    if (!USBIO_SetOutput(deviceIndex, enable, dir, data)) {
        fprintf(stderr, "kt750a-tool: setting the outputs failed\n");
        return EXIT_DEVICE;
    }
    printf("outputs set\n");
    return 0;
}

bool SerialArgs(char **args, ULONG *mode, ULONG *baud) {
    if (!Number(args[0], mode) || !Number(args[1], baud)) {
        return false;
    }
    if (*mode > 4) {
        UsageError("serial mode is 0 to 4, not %s", args[0]);
        return false;
    }
    if (*baud < 50 || *baud > 3000000) {
        UsageError("baud rate is 50 to 3000000, not %s", args[1]);
        return false;
    }
    return true;
}

int Serial(char **args) {
    ULONG mode = 0, baud = 0;
    SerialArgs(args, &mode, &baud);
    if (!Open()) {
        return EXIT_DEVICE;
    }
    if (!USBIO_SetupSerial(deviceIndex, mode, baud)) {
        fprintf(stderr, "kt750a-tool: serial setup failed\n");
        return EXIT_DEVICE;
    }
    printf("serial port %lu baud, mode %lu\n", (unsigned long)baud, (unsigned long)mode);
    return 0;
}

// The arguments of a command, checked before anything runs (no I/O): numbers, ranges and
// what must fit the EEPROM. Files are checked when their command runs, since an earlier
// command may write them.
bool CheckEepromRange(char **args) {
    ULONG type, address, length;
    return EepromTypeArg(args[0], &type) && Number(args[1], &address) && Number(args[2], &length) &&
           FitsEeprom(type, address, length);
}

bool CheckEepromWrite(char **args) {
    ULONG type, address;
    return EepromTypeArg(args[0], &type) && Number(args[1], &address) &&
           FitsEeprom(type, address, 0);
}

bool CheckSpi(char **args) {
    ULONG select, length;
    return SpiSelect(args[0], &select) && SpiBytes(args[1], nullptr, &length);
}

bool CheckNumbers(char **args, int count) {
    ULONG value;
    for (int i = 0; i < count; i++) {
        if (!Number(args[i], &value)) {
            return false;
        }
    }
    return true;
}

bool CheckPinsSet(char **args) {
    return CheckNumbers(args, 2);
}

bool CheckOutput(char **args) {
    return CheckNumbers(args, 3);
}

bool CheckSerial(char **args) {
    ULONG mode, baud;
    return SerialArgs(args, &mode, &baud);
}

// Every command: its arguments, the check of its arguments before anything runs (none for
// commands without arguments) and the code that runs it.
struct Command {
    const char *name;
    int arguments;
    const char *argumentNames;
    bool (*check)(char **args);
    int (*run)(char **args);
};

const Command mCommands[] = {
    {"list", 0, "", nullptr, List},
    {"eeprom-read", 4, "TYPE ADDR LEN FILE", CheckEepromRange, EepromReadToFile},
    {"eeprom-write", 3, "TYPE ADDR FILE", CheckEepromWrite, EepromWrite},
    {"eeprom-dump", 3, "TYPE ADDR LEN", CheckEepromRange, EepromDump},
    {"i2c-scan", 0, "", nullptr, I2cScan},
    {"spi", 2, "CS HEX", CheckSpi, Spi},
    {"pins", 0, "", nullptr, Pins},
    {"pins-set", 2, "DIR DATA", CheckPinsSet, PinsSet},
    {"output", 3, "ENABLE DIR DATA", CheckOutput, Output},
    {"serial", 2, "MODE BAUD", CheckSerial, Serial},
};

const Command *FindCommand(const char *name) {
    for (const Command &c : mCommands) {
        if (strcmp(name, c.name) == 0) {
            return &c;
        }
    }
    return nullptr;
}

#ifdef KT750A_TOOL_ON_SIMULATOR
// The simulated chips: each with an EEPROM, a register device at 0x48, a flash on select 0
// and a loopback on select 1, with the serial port available. The EEPROM image belongs to
// the chip at the device index; it is opened (or created) before anything runs, so that a
// run whose image cannot be kept fails at once.
ULONG simDevices = 1;
ULONG simType = 8;
const char *simImage = nullptr;
FILE *simImageFile = nullptr;

int StartSimulator() {
    for (ULONG d = 0; d < simDevices; d++) {
        int dev = ksim_add_device(nullptr, 0x30);
        if (dev < 0 || ksim_i2c_add_eeprom(dev, simType) != 0) {
            fprintf(stderr, "kt750a-tool: cannot start the simulated chip\n");
            return EXIT_DEVICE;
        }
        ksim_i2c_add_register_device(dev, 0x48);
        ksim_spi_add_flash(dev, 0, 1 << 20);
        ksim_spi_add_loopback(dev, 1);
        ksim_set_register(dev, 0x24, 0x80);
    }
    if (simImage == nullptr) {
        return 0;
    }
    unsigned capacity = mEepromTypes[simType].capacity;
    struct stat st;
    if (stat(simImage, &st) != 0) {
        // A new image: the erased EEPROM, saved at the end.
        simImageFile = fopen(simImage, "w+b");
        return simImageFile != nullptr ? 0 : FileError("create", simImage, errno);
    }
    if (!S_ISREG(st.st_mode) || (unsigned long long)st.st_size != capacity) {
        fprintf(stderr,
                "kt750a-tool: %s is not an image of the simulated EEPROM (type %lu, %u bytes)\n",
                simImage, (unsigned long)simType, capacity);
        return EXIT_USAGE;
    }
    simImageFile = fopen(simImage, "r+b");
    if (simImageFile == nullptr) {
        return FileError("open", simImage, errno);
    }
    unsigned char *image = (unsigned char *)malloc(capacity);
    bool loaded = image != nullptr && fread(image, 1, capacity, simImageFile) == capacity;
    int error = errno;
    if (loaded && deviceIndex < simDevices) {
        ksim_eeprom_poke((int)deviceIndex, 0, image, capacity);
    }
    free(image);
    return loaded ? 0 : FileError("read", simImage, error);
}

int StopSimulator() {
    if (simImageFile == nullptr) {
        return 0;
    }
    unsigned capacity = mEepromTypes[simType].capacity;
    unsigned char *image = (unsigned char *)malloc(capacity);
    bool saved = image != nullptr && deviceIndex < simDevices &&
                 ksim_eeprom_peek((int)deviceIndex, 0, image, capacity) == 0 &&
                 fseek(simImageFile, 0, SEEK_SET) == 0 &&
                 fwrite(image, 1, capacity, simImageFile) == capacity;
    int error = errno;
    free(image);
    if (fclose(simImageFile) != 0 && saved) {
        saved = false;
        error = errno;
    }
    simImageFile = nullptr;
    if (!saved) {
        fprintf(stderr, "kt750a-tool: cannot save %s: %s\n", simImage, strerror(error));
        return EXIT_DEVICE;
    }
    return 0;
}

// The simulator's options; 0 when argv[i] is none of them, else the arguments taken (or -1
// after a usage error).
int SimOption(int argc, char **argv, int i) {
    const char *name = argv[i];
    if (strcmp(name, "--sim-eeprom") != 0 && strcmp(name, "--sim-image") != 0 &&
        strcmp(name, "--sim-devices") != 0) {
        return 0;
    }
    if (i + 1 >= argc) {
        UsageError("option %s needs an argument", name);
        return -1;
    }
    const char *value = argv[i + 1];
    if (strcmp(name, "--sim-image") == 0) {
        simImage = value;
    } else if (strcmp(name, "--sim-eeprom") == 0) {
        if (!EepromTypeArg(value, &simType)) {
            return -1;
        }
    } else if (!Number(value, &simDevices) || simDevices < 1 || simDevices > KSIM_MAX_DEVICES) {
        UsageError("simulated chips are 1 to 16, not %s", value);
        return -1;
    }
    return 2;
}
#endif

// Options before the first command; returns the index of the first command, or -1 with
// *status set when the run ends here.
int ParseOptions(int argc, char **argv, int *status) {
    int i = 1;
    while (i < argc && argv[i][0] == '-') {
        const char *option = argv[i];
        if (strcmp(option, "-h") == 0 || strcmp(option, "--help") == 0) {
            Usage(stdout);
            *status = 0;
            return -1;
        }
        if (strcmp(option, "--verify") == 0) {
            verifyWrites = true;
            i++;
            continue;
        }
        if (strcmp(option, "-d") == 0 || strcmp(option, "--device") == 0) {
            if (i + 1 >= argc) {
                *status = UsageError("option %s needs an argument", option);
                return -1;
            }
            if (!Number(argv[i + 1], &deviceIndex) || deviceIndex >= USBIO_MAX_NUMBER) {
                *status = UsageError("device index is 0 to 15, not %s", argv[i + 1]);
                return -1;
            }
            deviceGiven = true;
            i += 2;
            continue;
        }
#ifdef KT750A_TOOL_ON_SIMULATOR
        int taken = SimOption(argc, argv, i);
        if (taken < 0) {
            *status = EXIT_USAGE;
            return -1;
        }
        if (taken > 0) {
            i += taken;
            continue;
        }
#endif
        *status = UsageError("unknown option: %s", option);
        return -1;
    }
    if (i >= argc) {
        Usage(stderr);
        *status = EXIT_USAGE;
        return -1;
    }
    return i;
}

} // namespace

int main(int argc, char **argv) {
    int status = 0;
    int first = ParseOptions(argc, argv, &status);
    if (first < 0) {
        return status;
    }
    // The whole command line is checked before anything runs.
    for (int k = first; k < argc;) {
        const Command *c = FindCommand(argv[k]);
        if (c == nullptr) {
            return UsageError("unknown command: %s", argv[k]);
        }
        if (k + c->arguments >= argc) {
            fprintf(stderr, "kt750a-tool: %s needs %s\n", c->name, c->argumentNames);
            return EXIT_USAGE;
        }
        if (c->check != nullptr && !c->check(argv + k + 1)) {
            return EXIT_USAGE;
        }
        k += 1 + c->arguments;
    }
    progressShown = isatty(fileno(stderr)) != 0;
#ifdef KT750A_TOOL_ON_SIMULATOR
    status = StartSimulator();
    if (status != 0) {
        return status;
    }
#endif
    for (int i = first; i < argc && status == 0;) {
        const Command *c = FindCommand(argv[i]);
        status = c->run(argv + i + 1);
        i += 1 + c->arguments;
    }
    if (opened) {
        USBIO_CloseDevice(deviceIndex);
    }
#ifdef KT750A_TOOL_ON_SIMULATOR
    int saved = StopSimulator();
    if (status == 0) {
        status = saved;
    }
#endif
    return status;
}
