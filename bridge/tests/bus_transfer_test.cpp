// Bulk transfers, write-read, buffered modes and serial setup: the records sent, the size
// rules and what the calls make of the driver's answers.
#include "sim_fixture.h"

#include <functional>
#include <string.h>

namespace {

class TransferTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        Open(0x30);
    }
};

typedef BOOL(WINAPI *PipeCall)(USBIO_DEVICE, PVOID, PULONG);

struct ReadCase {
    const char *name;
    PipeCall call;
    unsigned command;
    // channel selects the simulator queue the data is fed into: 0 for ReadData, 1 for ReadData0
    // and 2 for ReadData1.
    int channel;
    ULONG requested;
    unsigned asked;   // length field sent
    unsigned outSize; // output size of the request
    ULONG delivered;  // count the caller gets back
};

TEST_F(TransferTest, ReadsAskTheDriverForTheirCountWithinTheSizeRules) {
    // Below 32 bytes the driver is asked for 32, above 4096 for 4096, and in between for exactly
    // the request. The output size is the asked count plus an 8-byte header. So ReadData of 10
    // asks 32 with an output of 40 yet returns 10, and ReadData0 of 5000 is cut to 4096.
    const ReadCase cases[] = {
        {"ReadData 10", USBIO_ReadData, 6, 0, 10, 32, 40, 10},
        {"ReadData 32", USBIO_ReadData, 6, 0, 32, 32, 40, 32},
        {"ReadData 33", USBIO_ReadData, 6, 0, 33, 33, 41, 33},
        {"ReadData0 5", USBIO_ReadData0, 16, 1, 5, 5, 13, 5},
        {"ReadData1 1024", USBIO_ReadData1, 17, 2, 1024, 1024, 1032, 1024},
        {"ReadData 1025", USBIO_ReadData, 6, 0, 1025, 1025, 1033, 1025},
        {"ReadData0 5000", USBIO_ReadData0, 16, 1, 5000, 4096, 4104, 4096},
    };
    static unsigned char fed[8192];
    for (unsigned i = 0; i < sizeof(fed); i++) {
        fed[i] = (unsigned char)(i * 7 + 3);
    }
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh library and simulator for each case make every read start on the same 4096 fed
        // bytes.
        ResetLibraryAndSim();
        Open(0x30);
        ASSERT_EQ(4096, ksim_feed_read(dev, c.channel, fed, 4096));
        // Sixteen guard bytes of 0xEE past the request expose any overrun.
        std::vector<unsigned char> buffer(c.requested + 16, 0xEE);
        ULONG length = c.requested;
        ASSERT_TRUE(c.call(0, buffer.data(), &length));
        EXPECT_EQ(c.delivered, length);
        EXPECT_EQ(0, memcmp(fed, buffer.data(), c.delivered));
        // Nothing beyond the delivered count is written.
        EXPECT_EQ(0xEE, buffer[c.delivered]);
        std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(c.command, log[0].command);
        EXPECT_EQ(c.asked, log[0].length);
        EXPECT_EQ(8u, log[0].in_size);
        EXPECT_EQ(c.outSize, log[0].out_size);
    }
}

TEST_F(TransferTest, ReadDropsWhatTheDriverDeliversBeyondTheCallersCount) {
    unsigned char fed[32];
    memset(fed, 0x5A, sizeof(fed));
    ksim_feed_read(dev, 0, fed, sizeof(fed));
    unsigned char buffer[16];
    memset(buffer, 0, sizeof(buffer));
    ULONG length = 10;
    ASSERT_TRUE(USBIO_ReadData(0, buffer, &length));
    // The driver delivers the 32 bytes it was asked for, but the caller gets 10 and byte 10 stays
    // untouched.
    EXPECT_EQ(10u, length);
    EXPECT_EQ(0, buffer[10]);
    // A driver whose length field claims more than it returned: still only the caller's.
    ksim_feed_read(dev, 0, fed, 4);
    ksim_inject_fault(dev, KSIM_FAULT_LENGTH, USBIO_CMD_READ_DATA, -1, 1, 5000);
    length = 10;
    ASSERT_TRUE(USBIO_ReadData(0, buffer, &length));
    EXPECT_EQ(10u, length);
    EXPECT_EQ(0, buffer[10]);
}

TEST_F(TransferTest, WritesSendTheirBytesCappedAt4096) {
    struct Case {
        PipeCall call;
        unsigned command;
        int channel;
        ULONG length;
        ULONG sent;
    } cases[] = {
        {USBIO_WriteData, 7, 0, 5, 5},
        {USBIO_WriteData0, 18, 1, 1024, 1024},
        {USBIO_WriteData1, 19, 2, 1025, 1025},
        {USBIO_WriteData, 7, 0, 5000, 4096},
    };
    static unsigned char bytes[5000];
    for (unsigned i = 0; i < sizeof(bytes); i++) {
        bytes[i] = (unsigned char)(i % 251); // never a stream command byte at 0
    }
    // A write sends the smaller of its length and 4096, adds an 8-byte header on the input side
    // and reports the count sent; 5000 sends 4096.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        ksim_log_clear();
        ULONG length = c.length;
        ASSERT_TRUE(c.call(0, bytes, &length));
        EXPECT_EQ(c.sent, length);
        std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(c.command, log[0].command);
        EXPECT_EQ(c.sent, log[0].length);
        EXPECT_EQ(c.sent + 8, log[0].in_size);
        EXPECT_EQ(8u, log[0].out_size);
        static unsigned char written[5000];
        // The bytes arrive unchanged on the channel that belongs to the call.
        ASSERT_EQ((int)c.sent, ksim_take_written(dev, c.channel, written, sizeof(written)));
        EXPECT_EQ(0, memcmp(bytes, written, c.sent));
    }
}

TEST_F(TransferTest, FailedAndShortTransfersReportTheirCount) {
    unsigned char bytes[64] = {1, 2, 3};
    ULONG length = 64;
    ksim_inject_fault(dev, KSIM_FAULT_SHORT, USBIO_CMD_WRITE_DATA, -1, 1, 20);
    // A short write still succeeds and reports the 20 bytes that went out.
    ASSERT_TRUE(USBIO_WriteData(0, bytes, &length));
    EXPECT_EQ(20u, length);
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_WRITE_DATA1, -1, 1, 0);
    length = 64;
    // A failed transfer reports zero, whatever count was asked.
    EXPECT_FALSE(USBIO_WriteData1(0, bytes, &length));
    EXPECT_EQ(0u, length);
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_READ_DATA0, -1, 1, 0);
    length = 64;
    EXPECT_FALSE(USBIO_ReadData0(0, bytes, &length));
    EXPECT_EQ(0u, length);
    // A closed index fails in the driver.
    USBIO_CloseDevice(0);
    length = 64;
    EXPECT_FALSE(USBIO_ReadData(0, bytes, &length));
    EXPECT_EQ(0u, length);
}

TEST_F(TransferTest, WriteReadSendsBytesChunkSizeAndCount) {
    unsigned char reply[64];
    for (unsigned i = 0; i < sizeof(reply); i++) {
        reply[i] = (unsigned char)(200 - i);
    }
    ksim_feed_read(dev, 0, reply, sizeof(reply));
    unsigned char out[3] = {0x10, 0x20, 0x30};
    unsigned char in[64 + 8];
    memset(in, 0xEE, sizeof(in));
    ULONG got = 0;
    // The call writes 3 bytes, then reads 3 chunks of 16, 48 bytes in all.
    ASSERT_TRUE(USBIO_WriteRead(0, 3, out, 16, 3, &got, in));
    EXPECT_EQ(48u, got);
    EXPECT_EQ(0, memcmp(reply, in, 48));
    EXPECT_EQ(0xEE, in[48]);
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(20u, log[0].command);
    // The record is the 3 bytes followed by chunk size 16 and count 3 as little-endian words, 11
    // bytes. The input size adds the 8-byte header (19), and the output size is 48 plus 8 (56).
    EXPECT_EQ(11u, log[0].length);
    EXPECT_EQ(19u, log[0].in_size);
    EXPECT_EQ(56u, log[0].out_size);
    EXPECT_TRUE(StreamIs(log[0], {0x10, 0x20, 0x30, 16, 0, 0, 0, 3, 0, 0, 0}));
}

TEST_F(TransferTest, WriteReadRefusesEmptyAndOversizedTotalsWithoutIo) {
    struct Case {
        ULONG write;
        ULONG step;
        ULONG times;
    } cases[] = {
        {3, 32, 0},          // nothing to read
        {3, 0, 5},           //
        {100, 32, 129},      // 4128 bytes expected
        {4097, 1, 1},        // write too long
        {1, 0x80000000u, 2}, // a product that wraps round 32 bits
        {1, 0x10000u, 0x10001u},
    };
    static unsigned char bytes[4097];
    // Every case fails before any request and leaves got at 77. The causes are a total of 0, a
    // total of 4128 over 4096, a write over 4096, or a product that wraps: 0x80000000 × 2 would be
    // 0 in 32 bits and 0x10000 × 0x10001 would be 0x10000.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.write);
        ULONG got = 77;
        EXPECT_FALSE(USBIO_WriteRead(0, c.write, bytes, c.step, c.times, &got, bytes));
        EXPECT_EQ(77u, got);
    }
    EXPECT_EQ(0u, ksim_log_count());
}

TEST_F(TransferTest, WriteReadNeverCopiesMoreThanItsTotal) {
    unsigned char reply[64];
    memset(reply, 0x11, sizeof(reply));
    ksim_feed_read(dev, 0, reply, sizeof(reply));
    ksim_inject_fault(dev, KSIM_FAULT_LENGTH, USBIO_CMD_WRITE_READ, -1, 1, 4000);
    unsigned char out = 1;
    unsigned char in[40];
    memset(in, 0xEE, sizeof(in));
    ULONG got = 0;
    ASSERT_TRUE(USBIO_WriteRead(0, 1, &out, 32, 1, &got, in));
    // Although the driver's length field claims 4000, only the 32 bytes of the one chunk are
    // copied and reported.
    EXPECT_EQ(32u, got);
    EXPECT_EQ(0xEE, in[32]);
    ksim_refuse(dev, USBIO_CMD_WRITE_READ, -1);
    got = 5;
    EXPECT_FALSE(USBIO_WriteRead(0, 1, &out, 32, 1, &got, in));
    // A refused request sets got to 0, unlike refused arguments, which leave it as it was.
    EXPECT_EQ(0u, got);
}

TEST_F(TransferTest, LargeWriteReadUsesTheLongRecord) {
    static unsigned char out[2000];
    static unsigned char in[2048];
    memset(out, 0x01, sizeof(out));
    static unsigned char reply[2048];
    memset(reply, 0x42, sizeof(reply));
    ksim_feed_read(dev, 0, reply, sizeof(reply));
    ULONG got = 0;
    ASSERT_TRUE(USBIO_WriteRead(0, sizeof(out), out, 64, 32, &got, in));
    EXPECT_EQ(2048u, got);
    KSIM_LOG_ENTRY e = LoggedRequests().back();
    // 2000 written bytes plus the 8-byte chunk size and count plus the 8-byte header give 2016.
    // The output size is 2048 plus 8.
    EXPECT_EQ(2016u, e.in_size);
    EXPECT_EQ(2056u, e.out_size);
    // Chunk size and count follow right after the 2000 written bytes.
    EXPECT_EQ(64u, ChunkOf(e, 2000));
    EXPECT_EQ(32u, ChunksOf(e, 2000));
}

TEST_F(TransferTest, BufferedModesSwitchAndQuery) {
    struct Case {
        std::function<LONG()> call;
        unsigned command;
        int value;
    } cases[] = {
        {[] { return (LONG)USBIO_SetBufUpload(0, 9); }, 32, 2},
        {[] { return (LONG)USBIO_SetBufUpload(0, 0); }, 32, 0},
        {[] { return (LONG)USBIO_SetBufDownload(0, 1); }, 33, 2},
        {[] { return USBIO_QueryBufDownload(0); }, 33, 1},
        {[] { return USBIO_QueryBufUpload(0); }, 32, 1},
    };
    for (const auto &c : cases) {
        // Enabling sends 2 for any nonzero argument (9 or 1), disabling sends 0 and a query sends
        // 1. Command 32 is upload and 33 is download.
        ksim_log_clear();
        c.call();
        std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(c.command, log[0].command);
        EXPECT_EQ(1u, log[0].length);
        EXPECT_EQ(40u, log[0].in_size);
        EXPECT_EQ(c.value, log[0].data[0]);
    }
    // The query returns the driver's count: the simulated driver counts pending bytes.
    unsigned char bytes[7] = {0};
    ASSERT_TRUE(USBIO_SetBufUpload(0, 1));
    ksim_feed_read(dev, 0, bytes, sizeof(bytes));
    EXPECT_EQ(7, USBIO_QueryBufUpload(0));
    ksim_refuse(dev, USBIO_CMD_BUF_UPLOAD, -1);
    // A refused query gives -1, and a refused set fails.
    EXPECT_EQ(-1, USBIO_QueryBufUpload(0));
    EXPECT_FALSE(USBIO_SetBufUpload(0, 1));
}

// Serial setup: register pairs written, worked values and the line the chip ends up with.
class SerialTest : public SimTest {
  protected:
    // Register 0x24 with bit 7 set marks the port available. 0x18 reads as 0xFF, so any bits the
    // call keeps from it show up.
    void OpenSerial(unsigned version) {
        Open(version);
        ksim_set_register(dev, 0x24, 0x80);
        ksim_set_register(dev, 0x18, 0xFF);
    }
    // wValue and wIndex of each register write, in order.
    std::vector<std::pair<int, int>> Writes() {
        std::vector<std::pair<int, int>> out;
        for (const KSIM_LOG_ENTRY &e : LoggedRequests()) {
            if (e.command == USBIO_CMD_CONTROL && e.data[1] == REQ_WRITE_REG2) {
                out.push_back({e.data[2] | e.data[3] << 8, e.data[4] | e.data[5] << 8});
            }
        }
        return out;
    }
};

TEST_F(SerialTest, RefusesBadArgumentsWithoutIo) {
    OpenSerial(0x30);
    // Modes run from 0 to 4 and rates from 50 to 3000000; anything else fails before any request.
    EXPECT_FALSE(USBIO_SetupSerial(0, 5, 9600));
    EXPECT_FALSE(USBIO_SetupSerial(0, 0, 49));
    EXPECT_FALSE(USBIO_SetupSerial(0, 0, 3000001));
    EXPECT_EQ(0u, ksim_log_count());
}

TEST_F(SerialTest, WorkedValuesOnANewChip) {
    struct Case {
        ULONG baud;
        int r12, r13, r2c;
    } cases[] = {
        {9600, 0x82, 0xB2, 0x10},   {115200, 0x83, 0xCC, 0x08}, {300, 0x80, 0xD9, 0xFE},
        {307200, 0x87, 0xD9, 0x0C}, {921600, 0x87, 0xF3, 0x0C},
    };
    OpenSerial(0x30);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        ksim_log_clear();
        ASSERT_TRUE(USBIO_SetupSerial(0, 0, c.baud));
        // There are three pair writes: registers 0x25 and 0x18 get parity and line, 0x12 and 0x13
        // get the rate values, and 0x0F gets 0 while 0x2C gets the timeout value.
        std::vector<std::pair<int, int>> expected = {
            {0x1825, 0xC300}, {0x1312, c.r13 << 8 | c.r12}, {0x2C0F, c.r2c << 8}};
        EXPECT_EQ(expected, Writes());
        std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
        ASSERT_EQ(4u, log.size());
        // Before writing, the call reads registers 0x24 and 0x18 together with a wLength of 2.
        EXPECT_EQ((Bytes{0xC0, REQ_READ_REG2, 0x24, 0x18, 0, 0, 2, 0}), SetupOf(log[0]));
        unsigned baud = 0;
        int mode = -2;
        unsigned timeout = 0;
        ASSERT_EQ(0, ksim_serial_get(dev, &baud, &mode, &timeout));
        // The rate the simulator decodes from the registers is within 3 % of the request.
        EXPECT_NEAR((double)c.baud, (double)baud, c.baud * 0.03);
        EXPECT_EQ(0, mode);
        EXPECT_EQ((unsigned)c.r2c, timeout);
    }
}

TEST_F(SerialTest, LineModesOfBothGenerations) {
    const int newLine[5] = {0xC3, 0xCB, 0xDB, 0xEB, 0xFB};
    const int oldParity[5] = {0, 6, 7, 5, 4};
    for (unsigned version : {0x30u, 0x22u}) {
        for (int mode = 0; mode < 5; mode++) {
            SCOPED_TRACE(mode);
            ResetLibraryAndSim();
            OpenSerial(version);
            ASSERT_TRUE(USBIO_SetupSerial(0, mode, 57600));
            std::vector<std::pair<int, int>> w = Writes();
            ASSERT_EQ(3u, w.size());
            // The old layout keeps bits 4 and 6 of register 0x18 (read as 0xFF).
            int line = version >= 0x30 ? newLine[mode] : (0x50 | (mode ? 0x80 : 0));
            int parity = version >= 0x30 ? 0 : oldParity[mode];
            EXPECT_EQ(std::make_pair(0x1825, line << 8 | parity), w[0]);
            // At the same 57600 rate, register 0x12 differs only in bit 7: 0x83 on the new chip
            // and 0x03 on the old.
            EXPECT_EQ(version >= 0x30 ? 0x83 : 0x03, w[1].second & 0xFF);
            int decoded = -2;
            ksim_serial_get(dev, nullptr, &decoded, nullptr);
            EXPECT_EQ(mode, decoded);
        }
    }
}

TEST_F(SerialTest, StopsAtTheFirstFailure) {
    OpenSerial(0x30);
    ksim_set_register(dev, 0x24, 0x7F); // bit 7 clear: the port is not available
    EXPECT_FALSE(USBIO_SetupSerial(0, 0, 9600));
    // With bit 7 clear the call stops right after its register read.
    EXPECT_EQ(1u, ksim_log_count());
    ksim_set_register(dev, 0x24, 0x80);
    ksim_log_clear();
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_CONTROL, REQ_WRITE_REG2, 1, 0);
    EXPECT_FALSE(USBIO_SetupSerial(0, 0, 9600));
    // The log holds the read and the failed first write.
    EXPECT_EQ(2u, ksim_log_count());
    ksim_log_clear();
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_CONTROL, REQ_READ_REG2, 1, 0);
    EXPECT_FALSE(USBIO_SetupSerial(0, 0, 9600));
    // The log holds only the failed read.
    EXPECT_EQ(1u, ksim_log_count());
}

} // namespace
