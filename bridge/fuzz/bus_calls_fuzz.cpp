// Fuzz target: the library's I2C, EEPROM, SPI, bit-stream, bulk and descriptor calls on the
// simulated chip, with fuzzed lengths, types and buffers, and the simulator's injected faults
// (failed requests, short counts, wrong length fields).
//
// Input: one byte choosing the chip's version, then records: an operation byte, then the
// bytes that operation takes (lengths, types, addresses; buffer contents are taken from the
// input, round and round). Every caller buffer sits between guard bytes.
//
// Oracles: the guard bytes never change (a failed call may have written inside the caller's
// buffer, never outside it), and nothing behind the count a successful read reports; no
// request the library sends exceeds what the driver takes; a call that fails reports no
// bytes moved; and a call that reports success returns the right data: what the simulated
// device holds, what the chip had to deliver, what a loopback sent back.
#include "fuzz_target.h"
#include "library.h"
#include "tests/library_reset.h"
#include "sim/KT750A_sim.h"
#include "sim/KT750A_sim_bus.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char GUARD = 0xEE;
constexpr size_t GUARD_SIZE = 32;
constexpr unsigned DRIVER_MAX_DATA = 4096;      // bytes a bulk request moves at most
constexpr unsigned EEPROM_TYPE = 9;             // the chip's EEPROM: 64 KiB, 128-byte pages
constexpr unsigned REG_DEVICE = 0x48;           // an I2C device with 256 registers
constexpr unsigned char LOOPBACK_SELECT = 0x81; // chip select 1, driven: the loopback

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
    fprintf(stderr, "bus calls oracle failed: %s %s\n", what, detail.c_str());
    fflush(stderr);
    abort();
}

void check(bool ok, const char *what, const std::string &detail = "") {
    if (!ok)
        fail(what, detail);
}

// The input, read forwards; past its end every byte reads as 0.
struct Reader {
    const uint8_t *data;
    size_t size, pos;
    bool more() const {
        return pos < size;
    }
    unsigned byte() {
        return pos < size ? data[pos++] : 0;
    }
    unsigned word() {
        unsigned hi = byte();
        return (hi << 8) | byte();
    }
    // n bytes of content, the input's bytes round and round (zeros for an empty input).
    Bytes content(size_t n) {
        Bytes out(n);
        for (size_t k = 0; k < n; k++)
            out[k] = size > 0 ? data[(pos + k) % size] : 0;
        return out;
    }
};

// A caller buffer of n bytes between guard bytes.
struct Guarded {
    Bytes block;
    size_t n;
    explicit Guarded(size_t count) : block(count + 2 * GUARD_SIZE, GUARD), n(count) {}
    unsigned char *data() {
        return block.data() + GUARD_SIZE;
    }
    void fill(const Bytes &bytes) {
        if (n > 0)
            memcpy(data(), bytes.data(), n);
    }
    // The guards in front and behind, and everything from used on, still hold GUARD.
    void check_untouched(size_t used, const char *call) const {
        for (size_t k = 0; k < GUARD_SIZE; k++)
            check(block[k] == GUARD, call, "wrote in front of the caller's buffer");
        for (size_t k = GUARD_SIZE + used; k < block.size(); k++)
            check(block[k] == GUARD, call, "wrote behind the bytes it reports");
    }
};

int dev = -1;

// The first n bytes of a and b are equal (also when n is 0 and a pointer is null).
bool same(const void *a, const void *b, size_t n) {
    return n == 0 || memcmp(a, b, n) == 0;
}

// No request the library sent since the log was cleared moves more than the driver takes.
void check_requests(const char *call) {
    unsigned count = ksim_log_count();
    for (unsigned i = 0; i < count; i++) {
        KSIM_LOG_ENTRY e;
        if (ksim_log_entry(i, &e) != 0)
            continue; // no longer kept
        bool bulk = e.command == USBIO_CMD_READ_DATA || e.command == USBIO_CMD_READ_DATA0 ||
                    e.command == USBIO_CMD_READ_DATA1 || e.command == USBIO_CMD_WRITE_DATA ||
                    e.command == USBIO_CMD_WRITE_DATA0 || e.command == USBIO_CMD_WRITE_DATA1 ||
                    e.command == USBIO_CMD_WRITE_READ;
        if (bulk)
            check(e.length <= DRIVER_MAX_DATA + 8, call, "request longer than the driver's limit");
        check(e.in_size <= 8 + DRIVER_MAX_DATA + 8, call,
              "request record beyond the driver's limit");
    }
    ksim_log_clear();
}

// A length as the fuzzer asks for it: mostly small, sometimes near and beyond the limits.
ULONG length_of(Reader &in) {
    unsigned w = in.word();
    return (w & 0x8000) ? (w & 0x1FFF) : (w & 0xFF);
}

typedef BOOL(WINAPI *PipeCall)(USBIO_DEVICE, PVOID, PULONG);

// What the chip still holds for a channel (to read, and written to it) goes, so that it is no
// later call's data. Faults still pending are cleared first: they would hit the drain.
void drain(PipeCall read) {
    ksim_clear_faults(dev);
    Bytes rest(DRIVER_MAX_DATA);
    for (int k = 0; k < 4; k++) {
        ULONG length = DRIVER_MAX_DATA;
        if (!read(0, rest.data(), &length) || length == 0)
            break;
    }
    for (int channel = 0; channel < KSIM_CHANNELS; channel++)
        ksim_take_written(dev, channel, rest.data(), DRIVER_MAX_DATA);
}

// ---- Operations ------------------------------------------------------------------------------

void stream_i2c(Reader &in) {
    ULONG wlen = length_of(in), rlen = length_of(in);
    Guarded w(wlen), r(rlen);
    Bytes sent = in.content(wlen);
    if (wlen > 0)
        sent[0] = static_cast<unsigned char>(REG_DEVICE << 1); // mostly the register device
    w.fill(sent);
    BOOL ok = USBIO_StreamI2C(0, wlen, w.data(), rlen, r.data());
    w.check_untouched(wlen, "StreamI2C");
    check(same(w.data(), sent.data(), wlen), "StreamI2C", "changed the write buffer");
    r.check_untouched(rlen, "StreamI2C");
    if (!ok)
        drain(USBIO_ReadData); // a stream cut short may leave its answer in the pipe
    // One register written then read back through the pointer: the register's value.
    if (ok && wlen == 3 && rlen == 1) {
        check(ksim_i2c_get_register(dev, REG_DEVICE, sent[1]) == sent[2], "StreamI2C",
              "register write reported but not done");
    }
}

void register_byte(Reader &in) {
    unsigned reg = in.byte(), value = in.byte();
    bool read = (in.byte() & 1) != 0;
    if (read) {
        ksim_i2c_set_register(dev, REG_DEVICE, reg, static_cast<unsigned char>(value));
        Guarded b(1);
        BOOL ok = USBIO_ReadI2C(0, REG_DEVICE, static_cast<UCHAR>(reg), b.data());
        b.check_untouched(1, "ReadI2C");
        check(!ok || b.data()[0] == value, "ReadI2C", "success with another byte");
    } else {
        ksim_i2c_set_register(dev, REG_DEVICE, reg, static_cast<unsigned char>(~value));
        BOOL ok = USBIO_WriteI2C(0, REG_DEVICE, static_cast<UCHAR>(reg), static_cast<UCHAR>(value));
        check(!ok || ksim_i2c_get_register(dev, REG_DEVICE, reg) == static_cast<int>(value),
              "WriteI2C", "success without the register written");
    }
}

unsigned char eeprom_at(unsigned offset) {
    unsigned char b = 0;
    ksim_eeprom_peek(dev, offset % ksim_eeprom_capacity(EEPROM_TYPE), &b, 1);
    return b;
}

void eeprom(Reader &in) {
    unsigned type = in.byte() % 16;
    unsigned addr = (in.word() << 4) | (in.byte() & 0xF);
    ULONG len = length_of(in) % 2100;
    bool read = (in.byte() & 1) != 0;
    unsigned cap = ksim_eeprom_capacity(EEPROM_TYPE);
    Guarded b(len);
    if (read) {
        BOOL ok = USBIO_ReadEEPROM(0, type, addr, len, b.data());
        b.check_untouched(len, "ReadEEPROM");
        if (ok && type == EEPROM_TYPE) {
            for (ULONG k = 0; k < len; k++)
                check(b.data()[k] == eeprom_at(addr + k), "ReadEEPROM",
                      "success with bytes the part does not hold");
        }
    } else {
        Bytes sent = in.content(len);
        b.fill(sent);
        BOOL ok = USBIO_WriteEEPROM(0, type, addr, len, b.data());
        b.check_untouched(len, "WriteEEPROM");
        if (ok && type == EEPROM_TYPE && len <= cap) {
            for (ULONG k = 0; k < len; k++)
                check(eeprom_at(addr + k) == sent[k], "WriteEEPROM",
                      "success without the bytes in the part");
        }
    }
}

void spi(Reader &in) {
    unsigned which = in.byte();
    unsigned select = in.byte();
    ULONG len = length_of(in);
    Bytes sent = in.content(len);
    Guarded a(len), b(len);
    a.fill(sent);
    b.fill(sent);
    const char *call = "StreamSPI4";
    BOOL ok;
    switch (which % 4) {
    case 0:
        ok = USBIO_StreamSPI4(0, select, len, a.data());
        if (ok && select == LOOPBACK_SELECT)
            check(same(a.data(), sent.data(), len), call, "loopback returned other bytes");
        break;
    case 1:
        call = "StreamSPI5";
        ok = USBIO_StreamSPI5(0, select, len, a.data(), b.data());
        break;
    case 2:
        call = "StreamSPI3";
        ok = USBIO_StreamSPI3(0, select, len, a.data());
        check(!ok, call, "reported success");
        break;
    default:
        call = "BitStreamSPI";
        ok = USBIO_BitStreamSPI(0, len, a.data());
        break;
    }
    a.check_untouched(len, call);
    b.check_untouched(len, call);
    if (!ok)
        drain(USBIO_ReadData);
}

// A bulk read of asked bytes from a channel on which the chip has available bytes.
void bulk_read(Reader &in) {
    static const PipeCall calls[3] = {USBIO_ReadData, USBIO_ReadData0, USBIO_ReadData1};
    int channel = static_cast<int>(in.byte() % 3);
    ULONG asked = length_of(in);
    unsigned available = length_of(in);
    Bytes chip = in.content(available);
    ksim_feed_read(dev, channel, chip.data(), available);
    Guarded b(asked);
    ULONG length = asked;
    BOOL ok = calls[channel](0, b.data(), &length);
    if (!ok) {
        check(length == 0, "ReadData", "failure with a count");
        b.check_untouched(asked, "ReadData");
    } else {
        check(length <= asked && length <= DRIVER_MAX_DATA && length <= available, "ReadData",
              "success with more bytes than asked or than the chip had: " + std::to_string(length) +
                  " of " + std::to_string(asked) + " asked, " + std::to_string(available) +
                  " available on channel " + std::to_string(channel));
        check(same(b.data(), chip.data(), length), "ReadData",
              "success with bytes that are not the chip's");
        b.check_untouched(length, "ReadData");
    }
    drain(calls[channel]);
}

bool is_stream_command(unsigned char b) {
    return b >= 0xA0 && b <= 0xAB;
}

void bulk_write(Reader &in) {
    static const PipeCall calls[3] = {USBIO_WriteData, USBIO_WriteData0, USBIO_WriteData1};
    int channel = static_cast<int>(in.byte() % 3);
    ULONG count = length_of(in);
    Bytes sent = in.content(count);
    // Stream commands reach the chip through the bus calls; here the bytes only queue (a
    // command's answer would wait on the read pipe for whichever call reads next).
    for (size_t k = 0; k < sent.size(); k += 32) {
        if (is_stream_command(sent[k]))
            sent[k] = 0x01;
    }
    Guarded b(count);
    b.fill(sent);
    ULONG length = count;
    BOOL ok = calls[channel](0, b.data(), &length);
    b.check_untouched(count, "WriteData");
    check(same(b.data(), sent.data(), count), "WriteData", "changed the caller's bytes");
    Bytes written(DRIVER_MAX_DATA + 64);
    int got =
        ksim_take_written(dev, channel, written.data(), static_cast<unsigned>(written.size()));
    if (!ok) {
        check(length == 0, "WriteData", "failure with a count");
        return;
    }
    check(length <= count, "WriteData", "success with more bytes than asked");
    // The bytes queue in the pipe as they were written.
    if (channel == 0) {
        check(got >= 0 && length <= static_cast<ULONG>(got), "WriteData",
              "success with more bytes reported than moved");
        check(same(written.data(), sent.data(), static_cast<size_t>(got)), "WriteData",
              "the chip got other bytes");
    }
}

void write_read(Reader &in) {
    ULONG wlen = length_of(in) % 300;
    ULONG step = in.byte() * 4, times = in.byte() % 40;
    unsigned available = length_of(in);
    Bytes chip = in.content(available);
    Bytes out = in.content(wlen);
    for (size_t k = 0; k < out.size(); k += 32)
        out[k] = 0x10; // no stream command: the chip just takes the bytes
    ksim_feed_read(dev, 0, chip.data(), available);
    ULONG room = step * times;
    Guarded w(wlen), r(room);
    w.fill(out);
    ULONG got = 0;
    BOOL ok = USBIO_WriteRead(0, wlen, w.data(), step, times, &got, r.data());
    w.check_untouched(wlen, "WriteRead");
    if (ok) {
        check(got <= room && got <= available, "WriteRead",
              "success with more bytes than room or than the chip had: " + std::to_string(got) +
                  " of " + std::to_string(room) + " room, " + std::to_string(available) +
                  " available");
        check(same(r.data(), chip.data(), got), "WriteRead",
              "success with bytes that are not the chip's");
        r.check_untouched(got, "WriteRead");
    } else {
        check(got == 0, "WriteRead", "failure with a count");
        r.check_untouched(room, "WriteRead");
    }
    drain(USBIO_ReadData);
}

void descriptor(Reader &in) {
    bool config = (in.byte() & 1) != 0;
    unsigned size = 1 + in.word() % 1030;
    ULONG asked = length_of(in);
    Bytes descr = in.content(size < 18 ? 18 : size); // the other descriptor takes 18
    if (ksim_set_descriptors(dev, descr.data(), config ? 18 : size, descr.data(),
                             config ? size : 18) != 0)
        return; // the chip holds at most 1024 bytes of each
    unsigned held = size;
    Guarded b(asked);
    ULONG length = asked;
    BOOL ok = config ? USBIO_GetConfigDescr(0, b.data(), &length)
                     : USBIO_GetDeviceDescr(0, b.data(), &length);
    const char *call = config ? "GetConfigDescr" : "GetDeviceDescr";
    if (!ok) {
        check(length == 0, call, "failure with a count");
        b.check_untouched(asked, call);
        return;
    }
    check(length <= asked && length <= held, call, "success with more bytes than there are");
    check(same(b.data(), descr.data(), length), call, "success with other bytes");
    b.check_untouched(length, call);
}

// Faults on the chip's next requests of a command, as the simulator injects them.
void inject(Reader &in) {
    static const unsigned commands[] = {
        USBIO_CMD_CONTROL,     USBIO_CMD_READ_DATA,  USBIO_CMD_WRITE_DATA,
        USBIO_CMD_READ_DATA0,  USBIO_CMD_READ_DATA1, USBIO_CMD_WRITE_DATA0,
        USBIO_CMD_WRITE_DATA1, USBIO_CMD_WRITE_READ, USBIO_CMD_CONFIG_DESCR};
    unsigned kind = 1 + in.byte() % 3;
    unsigned command = commands[in.byte() % (sizeof(commands) / sizeof(commands[0]))];
    int request = (in.byte() & 1) ? -1 : static_cast<int>(in.byte());
    int times = 1 + static_cast<int>(in.byte() % 3);
    unsigned value = length_of(in);
    ksim_inject_fault(dev, static_cast<int>(kind), command, request, times, value);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
#ifndef _WIN32
    // A claim table of this process's own, not the one other programs share.
    setenv("KT750A_SHARE_NAME", "/kt750a-fuzz-%p", 1);
#endif
    ksim_log_enable(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const unsigned versions[] = {0x30, 0x20, 0x22, 0x26, 0x0230, 0x10};
    Reader in{data, size, 0};
    ResetLibraryAndSim();
    unsigned version = versions[in.byte() % (sizeof(versions) / sizeof(versions[0]))];
    dev = ksim_add_device(nullptr, version);
    ksim_i2c_add_eeprom(dev, EEPROM_TYPE);
    ksim_i2c_add_register_device(dev, REG_DEVICE);
    ksim_spi_add_flash(dev, 0, 1u << 16);
    ksim_spi_add_loopback(dev, 1);
    if (USBIO_OpenDevice(0) == INVALID_HANDLE_VALUE)
        fail("the simulated chip does not open");
    ksim_log_clear();
    for (int ops = 0; in.more() && ops < 16; ops++) {
        switch (in.byte() % 9) {
        case 0:
            stream_i2c(in);
            break;
        case 1:
            register_byte(in);
            break;
        case 2:
            eeprom(in);
            break;
        case 3:
            spi(in);
            break;
        case 4:
            bulk_read(in);
            break;
        case 5:
            bulk_write(in);
            break;
        case 6:
            write_read(in);
            break;
        case 7:
            descriptor(in);
            break;
        default:
            inject(in);
            break;
        }
        check_requests("a call");
    }
    USBIO_CloseDevice(0);
    ResetLibraryAndSim();
    return 0;
}
