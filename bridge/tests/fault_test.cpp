// Every call that hands data back, or reports data moved, against a driver that fails, moves
// or returns fewer bytes than asked, or rewrites the record's length field: the call either
// fails or reports exactly what happened. Success with wrong data, with bytes the driver
// never returned (the request record's own bytes, uninitialised memory) or with a count
// larger than what moved is the fault these tests look for.
#include "sim_fixture.h"

#include <string.h>

#include <functional>
#include <string>

namespace {

// A pattern of count bytes that differs from run to run, so that bytes left over from an
// earlier call (on the stack, in the simulator) never pass for this run's data.
std::vector<UCHAR> Pattern(unsigned count, unsigned seed) {
    std::vector<UCHAR> out(count);
    for (unsigned i = 0; i < count; i++) {
        out[i] = (UCHAR)(i * 13 + seed * 29 + 1);
    }
    return out;
}

// What a call reported, judged against what the chip really did: exact when the call
// failed cleanly or succeeded with the chip's data.
struct Outcome {
    BOOL ok;
    bool exact;
    std::string detail;
};

// A call whose result is right (when it succeeded) exactly when right holds.
Outcome Judge(BOOL ok, bool right, const std::string &detail = "success with wrong data") {
    return Outcome{ok, !ok || right, detail};
}

// A read of up to asked bytes into a buffer with guard bytes (0xEE) behind them: the count
// is at most what the chip had, the bytes are the chip's and nothing behind them changed.
Outcome JudgeRead(BOOL ok, ULONG length, const std::vector<UCHAR> &buffer, ULONG asked,
                  const std::vector<UCHAR> &chip) {
    if (!ok) {
        return Outcome{ok, length == 0, "length not 0 on failure"};
    }
    if (length > asked || length > chip.size()) {
        return Judge(ok, false, "success with " + std::to_string(length) + " bytes");
    }
    if (memcmp(buffer.data(), chip.data(), length) != 0) {
        return Judge(ok, false, "success with bytes that differ from the chip's");
    }
    for (size_t i = length; i < buffer.size(); i++) {
        if (buffer[i] != 0xEE) {
            return Judge(ok, false, "byte " + std::to_string(i) + " written behind the count");
        }
    }
    return Judge(ok, true);
}

// A write: the chip got the leading bytes of what was sent, and the count is at most what
// was asked and what the chip got (a driver may report less than it moved, never more).
Outcome JudgeWrite(BOOL ok, ULONG length, int dev, int channel, const std::vector<UCHAR> &sent) {
    UCHAR written[256];
    int got = ksim_take_written(dev, channel, written, sizeof(written));
    if (!ok) {
        return Outcome{ok, length == 0, "length not 0 on failure"};
    }
    if (got < 0 || got > (int)sent.size() || length > (ULONG)got) {
        return Judge(ok, false,
                     "success with " + std::to_string(length) + " bytes reported, " +
                         std::to_string(got) + " moved");
    }
    return Judge(ok, memcmp(written, sent.data(), (size_t)got) == 0, "success with other bytes");
}

typedef BOOL(WINAPI *PipeCall)(USBIO_DEVICE, PVOID, PULONG);
typedef std::function<void()> Inject;

// A bulk read of asked bytes from a channel on which the chip has available bytes.
Outcome PipeRead(PipeCall call, int channel, ULONG asked, unsigned available, int dev,
                 unsigned seed, const Inject &inject) {
    std::vector<UCHAR> chip = Pattern(available, seed);
    ksim_feed_read(dev, channel, chip.data(), available);
    inject();
    std::vector<UCHAR> buffer(asked + 32, 0xEE);
    ULONG length = asked;
    BOOL ok = call(0, buffer.data(), &length);
    return JudgeRead(ok, length, buffer, asked, chip);
}

// A descriptor (the configuration one when config is set) of size bytes, asked for 64.
Outcome DescriptorRead(PipeCall call, bool config, unsigned size, int dev, unsigned seed,
                       const Inject &inject) {
    std::vector<UCHAR> descr = Pattern(size, seed);
    ksim_set_descriptors(dev, descr.data(), config ? 18 : size, descr.data(), config ? size : 18);
    inject();
    std::vector<UCHAR> buffer(64 + 32, 0xEE);
    ULONG length = 64;
    BOOL ok = call(0, buffer.data(), &length);
    return JudgeRead(ok, length, buffer, 64, descr);
}

Outcome PipeWrite(PipeCall call, int channel, unsigned count, int dev, unsigned seed,
                  const Inject &inject) {
    std::vector<UCHAR> bytes = Pattern(count, seed);
    bytes[0] = 0x01; // not a stream command: the bytes queue in the pipe
    inject();
    ULONG length = count;
    BOOL ok = call(0, bytes.data(), &length);
    return JudgeWrite(ok, length, dev, channel, bytes);
}

Outcome WriteRead(unsigned available, int dev, unsigned seed, const Inject &inject) {
    std::vector<UCHAR> chip = Pattern(available, seed);
    ksim_feed_read(dev, 0, chip.data(), available);
    inject();
    UCHAR out[3] = {0x10, 0x20, 0x30};
    std::vector<UCHAR> buffer(64 + 32, 0xEE);
    ULONG got = 0;
    BOOL ok = USBIO_WriteRead(0, sizeof(out), out, 32, 2, &got, buffer.data());
    return JudgeRead(ok, got, buffer, 64, chip);
}

struct FaultRow {
    const char *name;
    unsigned version;
    unsigned command; // the request the fault hits
    int request;      // its bRequest for a control request, -1 for others
    // Sets the chip up, calls inject, makes the call and judges what it reported.
    std::function<Outcome(int dev, unsigned seed, const Inject &inject)> run;
};

const FaultRow mRows[] = {
    {"GetStatus", 0x30, USBIO_CMD_CONTROL, REQ_GET_STATUS,
     [](int dev, unsigned seed, const Inject &inject) {
         std::vector<UCHAR> s = Pattern(8, seed);
         ksim_set_status(dev, s.data());
         inject();
         ULONG status = 0;
         BOOL ok = USBIO_GetStatus(0, &status);
         return Judge(ok, status == (s[0] + (s[1] & 0xEFu) * 256 + (s[2] & 0x80u) * 65536));
     }},
    {"GetVerIC", 0x0230, USBIO_CMD_CONTROL, REQ_GET_VERSION,
     [](int, unsigned, const Inject &inject) {
         inject();
         ULONG version = USBIO_GetVerIC(0);
         // 0x10 is the answer for a chip that refuses the version request.
         return Judge(version != 0 && version != 0x10, version == 0x0230);
     }},
    {"ReadI2C", 0x30, USBIO_CMD_CONTROL, REQ_I2C_READ,
     [](int dev, unsigned seed, const Inject &inject) {
         ksim_i2c_add_register_device(dev, 0x48);
         UCHAR value = Pattern(1, seed)[0];
         ksim_i2c_set_register(dev, 0x48, 0x21, value);
         inject();
         UCHAR got = (UCHAR)~value;
         BOOL ok = USBIO_ReadI2C(0, 0x48, 0x21, &got);
         return Judge(ok, got == value);
     }},
    {"ReadI2C legacy", 0x10, USBIO_CMD_CONTROL, REQ_GET_STATUS,
     [](int dev, unsigned seed, const Inject &inject) {
         ksim_i2c_add_register_device(dev, 0x48);
         UCHAR value = (UCHAR)(Pattern(1, seed)[0] | 1);
         ksim_i2c_set_register(dev, 0x48, 0x21, value);
         inject();
         UCHAR got = (UCHAR)~value;
         BOOL ok = USBIO_ReadI2C(0, 0x48, 0x21, &got);
         return Judge(ok, got == value);
     }},
    {"SetupSerial old layout", 0x22, USBIO_CMD_CONTROL, REQ_READ_REG2,
     [](int dev, unsigned seed, const Inject &inject) {
         UCHAR old = Pattern(1, seed)[0];
         ksim_set_register(dev, 0x24, 0x80);
         ksim_set_register(dev, 0x18, old);
         inject();
         BOOL ok = USBIO_SetupSerial(0, 1, 9600);
         int mode = -1;
         ksim_serial_get(dev, nullptr, &mode, nullptr);
         return Judge(ok, ksim_get_register(dev, 0x18) == ((old & 0x50) | 0x80) && mode == 1);
     }},
    {"GetInput", 0x30, USBIO_CMD_WRITE_READ, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         ksim_pins_set_input(dev, 0x800000u | Pattern(1, seed)[0]);
         ULONG expected = 0;
         EXPECT_TRUE(USBIO_GetInput(0, &expected));
         inject();
         ULONG status = ~expected;
         BOOL ok = USBIO_GetInput(0, &status);
         return Judge(ok, status == expected);
     }},
    {"ReadInter", 0x30, USBIO_CMD_READ_INTER, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         unsigned raised = 0x800u | seed;
         ksim_raise_interrupt(dev, raised);
         inject();
         ULONG status = 0;
         BOOL ok = USBIO_ReadInter(0, &status);
         return Judge(ok, status == raised);
     }},
    {"QueryBufUpload", 0x30, USBIO_CMD_BUF_UPLOAD, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         EXPECT_TRUE(USBIO_SetBufUpload(0, 1));
         unsigned pending = 7 + seed % 5;
         std::vector<UCHAR> bytes = Pattern(pending, seed);
         ksim_feed_read(dev, 0, bytes.data(), pending);
         inject();
         LONG count = USBIO_QueryBufUpload(0);
         return Judge(count != -1, count == (LONG)pending);
     }},
    {"GetDeviceDescr", 0x30, USBIO_CMD_CONTROL, 6,
     [](int dev, unsigned seed, const Inject &inject) {
         return DescriptorRead(USBIO_GetDeviceDescr, false, 18, dev, seed, inject);
     }},
    {"GetConfigDescr", 0x30, USBIO_CMD_CONFIG_DESCR, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         return DescriptorRead(USBIO_GetConfigDescr, true, 39, dev, seed, inject);
     }},
    {"ReadData 64 of 200", 0x30, USBIO_CMD_READ_DATA, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         return PipeRead(USBIO_ReadData, 0, 64, 200, dev, seed, inject);
     }},
    {"ReadData 64 of 5", 0x30, USBIO_CMD_READ_DATA, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         return PipeRead(USBIO_ReadData, 0, 64, 5, dev, seed, inject);
     }},
    {"ReadData0 10 of 3", 0x30, USBIO_CMD_READ_DATA0, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         return PipeRead(USBIO_ReadData0, 1, 10, 3, dev, seed, inject);
     }},
    {"ReadData1 2000 of 1500 (allocated record)", 0x30, USBIO_CMD_READ_DATA1, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         return PipeRead(USBIO_ReadData1, 2, 2000, 1500, dev, seed, inject);
     }},
    {"WriteRead 64 of 100", 0x30, USBIO_CMD_WRITE_READ, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         return WriteRead(100, dev, seed, inject);
     }},
    {"WriteRead 64 of 10", 0x30, USBIO_CMD_WRITE_READ, -1,
     [](int dev, unsigned seed, const Inject &inject) { return WriteRead(10, dev, seed, inject); }},
    {"WriteData 8", 0x30, USBIO_CMD_WRITE_DATA, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         return PipeWrite(USBIO_WriteData, 0, 8, dev, seed, inject);
     }},
    {"WriteData1 40", 0x30, USBIO_CMD_WRITE_DATA1, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         return PipeWrite(USBIO_WriteData1, 2, 40, dev, seed, inject);
     }},
    {"SetDelaymS", 0x30, USBIO_CMD_WRITE_DATA, -1,
     [](int dev, unsigned, const Inject &inject) {
         inject();
         BOOL ok = USBIO_SetDelaymS(0, 12);
         KSIM_I2C_STATS stats;
         ksim_i2c_stats(dev, &stats);
         return Judge(ok, stats.delay_ms == 12);
     }},
    {"SetStream", 0x30, USBIO_CMD_WRITE_DATA, -1,
     [](int dev, unsigned, const Inject &inject) {
         inject();
         BOOL ok = USBIO_SetStream(0, 0x02);
         KSIM_I2C_STATS stats;
         ksim_i2c_stats(dev, &stats);
         return Judge(ok, stats.mode_sets == 1 && stats.mode == 2);
     }},
    {"ReadEEPROM", 0x30, USBIO_CMD_WRITE_READ, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         ksim_i2c_add_eeprom(dev, 8);
         std::vector<UCHAR> chip = Pattern(100, seed);
         ksim_eeprom_poke(dev, 0x10, chip.data(), 100);
         inject();
         std::vector<UCHAR> buffer(100, 0xEE);
         BOOL ok = USBIO_ReadEEPROM(0, 8, 0x10, 100, buffer.data());
         return Judge(ok, buffer == chip);
     }},
    {"WriteEEPROM", 0x30, USBIO_CMD_WRITE_DATA, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         ksim_i2c_add_eeprom(dev, 8);
         std::vector<UCHAR> bytes = Pattern(100, seed);
         inject();
         BOOL ok = USBIO_WriteEEPROM(0, 8, 0x10, 100, bytes.data());
         std::vector<UCHAR> chip(100);
         ksim_eeprom_peek(dev, 0x10, chip.data(), 100);
         return Judge(ok, chip == bytes);
     }},
    {"StreamSPI4 loopback", 0x30, USBIO_CMD_WRITE_READ, -1,
     [](int dev, unsigned seed, const Inject &inject) {
         ksim_spi_add_loopback(dev, 1);
         std::vector<UCHAR> sent = Pattern(40, seed);
         std::vector<UCHAR> buffer = sent;
         inject();
         BOOL ok = USBIO_StreamSPI4(0, 0x81, 40, buffer.data());
         return Judge(ok, buffer == sent);
     }},
};

struct Fault {
    const char *name;
    int kind;
    unsigned value;
};

const Fault mFaults[] = {
    {"fail", KSIM_FAULT_FAIL, 0},           {"short 0", KSIM_FAULT_SHORT, 0},
    {"short 1", KSIM_FAULT_SHORT, 1},       {"short 5", KSIM_FAULT_SHORT, 5},
    {"length 0", KSIM_FAULT_LENGTH, 0},     {"length 1", KSIM_FAULT_LENGTH, 1},
    {"length 100", KSIM_FAULT_LENGTH, 100}, {"length 5000", KSIM_FAULT_LENGTH, 5000},
};

class FaultTest : public SimTest {};

TEST_F(FaultTest, EveryCallFailsOrReportsExactlyWhatTheDriverDid) {
    unsigned seed = 0;
    for (const FaultRow &row : mRows) {
        // Without a fault every row succeeds with its data: the table cannot pass by
        // failing everything.
        {
            SCOPED_TRACE(std::string(row.name) + ", no fault");
            ResetLibraryAndSim();
            Open(row.version);
            Outcome o = row.run(dev, ++seed, [] {});
            EXPECT_TRUE(o.ok);
            EXPECT_TRUE(o.exact) << o.detail;
        }
        for (const Fault &f : mFaults) {
            SCOPED_TRACE(std::string(row.name) + ", " + f.name);
            ResetLibraryAndSim();
            Open(row.version);
            const int device = dev;
            Outcome o = row.run(dev, ++seed, [&] {
                ksim_log_clear();
                ASSERT_EQ(0,
                          ksim_inject_fault(device, f.kind, row.command, row.request, 1, f.value));
            });
            EXPECT_TRUE(o.exact) << o.detail;
            // The fault met a request of the call.
            bool reached = false;
            for (const KSIM_LOG_ENTRY &e : LoggedRequests()) {
                reached = reached || (e.command == row.command &&
                                      (row.request < 0 || e.data[1] == (UCHAR)row.request));
            }
            EXPECT_TRUE(reached);
        }
    }
}

// The legacy transfers end when a status reply says the device is done; a reply that does
// not carry the status bytes says nothing, whatever the setup packet left in the record.
TEST_F(FaultTest, LegacyPollingNeedsTheStatusBytes) {
    Open(0x30);
    ksim_i2c_add_register_device(dev, 0x48);
    ksim_i2c_set_busy_polls(dev, -1);
    EXPECT_FALSE(USBIO_WriteI2C(0, 0x48, 0x10, 0x55)) << "busy for ever";
    for (unsigned delivered : {0u, 1u, 5u}) {
        SCOPED_TRACE(delivered);
        ksim_i2c_set_busy_polls(dev, 0);
        ksim_inject_fault(dev, KSIM_FAULT_SHORT, USBIO_CMD_CONTROL, REQ_GET_STATUS, -1, delivered);
        EXPECT_FALSE(USBIO_WriteI2C(0, 0x48, 0x10, 0x55));
        ksim_clear_faults(dev);
    }
    EXPECT_TRUE(USBIO_WriteI2C(0, 0x48, 0x10, 0x55));
}

// A write-only I2C stream that the driver took only in part did not happen as asked.
TEST_F(FaultTest, CutI2CWriteStreamFails) {
    Open(0x30);
    ksim_i2c_add_register_device(dev, 0x48);
    UCHAR write[4] = {0x90, 0x10, 0xA5, 0x5A};
    for (unsigned moved : {0u, 3u, 7u}) {
        SCOPED_TRACE(moved);
        ksim_inject_fault(dev, KSIM_FAULT_SHORT, USBIO_CMD_WRITE_DATA, -1, 1, moved);
        EXPECT_FALSE(USBIO_StreamI2C(0, sizeof(write), write, 0, nullptr));
    }
    ksim_i2c_set_register(dev, 0x48, 0x10, 0);
    ksim_i2c_set_register(dev, 0x48, 0x11, 0);
    ksim_inject_fault(dev, KSIM_FAULT_LENGTH, USBIO_CMD_WRITE_DATA, -1, 1, 1000);
    EXPECT_TRUE(USBIO_StreamI2C(0, sizeof(write), write, 0, nullptr));
    EXPECT_EQ(0xA5, ksim_i2c_get_register(dev, 0x48, 0x10));
    EXPECT_EQ(0x5A, ksim_i2c_get_register(dev, 0x48, 0x11));
}

} // namespace
