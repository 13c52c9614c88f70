// I2C: worked streams byte for byte, packet edges, the legacy control-request form, EEPROM
// addressing and page splits, and round trips on the simulated bus.
#include "sim_fixture.h"

#include <string.h>

namespace {

// Every test starts on a chip of version 0x30 with a type-1 EEPROM and a register device at 0x48.
// The log is cleared after that setup, so only the test's own requests are logged.
class I2cTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        Open(0x30);
        ASSERT_EQ(0, ksim_i2c_add_eeprom(dev, 1));
        ASSERT_EQ(0, ksim_i2c_add_register_device(dev, 0x48));
        ksim_log_clear();
    }
    // Gives a value-initialised entry when nothing was logged.
    KSIM_LOG_ENTRY Last() {
        std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
        return log.empty() ? KSIM_LOG_ENTRY() : log.back();
    }
};

// Counts up from first and wraps at 256: Data(3, 0xFE) gives 0xFE 0xFF 0x00.
Bytes Data(unsigned count, unsigned first) {
    Bytes out;
    for (unsigned i = 0; i < count; i++) {
        out.push_back((first + i) & 0xFF);
    }
    return out;
}

// mode is set before the transfer, write and read are its arguments, and stream is the expected
// bytes of the single request. chunks is the expected chunk count of a write-read.
struct StreamCase {
    const char *name;
    UCHAR mode;
    Bytes write;
    ULONG read;
    Bytes stream;
    unsigned chunks; // 0: sent by write
};

TEST_F(I2cTest, WorkedStreamsByteForByte) {
    const Bytes w60 = Data(60, 0x10);
    // In "W2 R40" the first packet has 10 known bytes and 22 unset ones, so the second starts at
    // 32. Reading 40 bytes in 32-byte chunks takes 2 chunks.
    const StreamCase cases[] = {
        {"W2 R1",
         0x01,
         {0xA0, 0x10},
         1,
         {0xAA, 0x74, 0x82, 0xA0, 0x10, 0x74, 0x81, 0xA1, 0xC0, 0x75, 0x00},
         1},
        {"W1 R1", 0x01, {0xA0}, 1, {0xAA, 0x74, 0x81, 0xA1, 0xC0, 0x75, 0x00}, 1},
        {"W3 R0", 0x01, {0xA0, 0x10, 0x11}, 0, {0xAA, 0x74, 0x83, 0xA0, 0x10, 0x11, 0x75, 0x00}, 0},
        {"mode 0 W2",
         0x00,
         {0xA0, 0x10},
         0,
         {0xAA, 0x4A, 0x4A, 0x74, 0x82, 0xA0, 0x10, 0x75, 0x00},
         0},
        {"W2 R40",
         0x01,
         {0xA0, 0x10},
         40,
         Join(Unset({0xAA, 0x74, 0x82, 0xA0, 0x10, 0x74, 0x81, 0xA1, 0xE0, 0x00}, 22),
              {0xAA, 0xC7, 0xC0, 0x75, 0x00}),
         2},
        {"W0 R2", 0x01, {}, 2, {0xAA, 0x74, 0xC1, 0xC0, 0x75, 0x00}, 1},
        {"W60", 0x01, {0xA0}, 0, {}, 0},
    };
    for (StreamCase c : cases) {
        SCOPED_TRACE(c.name);
        // The 60-byte write is built here: 0xA0 0x00 and 58 counted bytes. It splits into packets
        // of 32, 32 and 7 bytes, carrying 28, 29 and 3 data bytes, 71 bytes in all.
        if (strcmp(c.name, "W60") == 0) {
            c.write = Join({0xA0, 0x00}, Data(58, 0x20));
            Bytes one = {0xAA, 0x74, 0x9C};
            Bytes s = Join(Join(one, Bytes(c.write.begin(), c.write.begin() + 28)), {0x00});
            s = Join(Join(s, {0xAA, 0x9D}), Bytes(c.write.begin() + 28, c.write.begin() + 57));
            s = Join(Join(s, {0x00, 0xAA, 0x83}), Bytes(c.write.begin() + 57, c.write.end()));
            c.stream = Join(s, {0x75, 0x00});
            ASSERT_EQ(71u, c.stream.size());
        }
        ASSERT_TRUE(USBIO_SetStream(0, c.mode));
        // The chip's wait after a page write would refuse the next transaction.
        ASSERT_TRUE(USBIO_SetDelaymS(0, 10));
        ksim_log_clear();
        std::vector<UCHAR> wb(c.write.begin(), c.write.end());
        unsigned char rb[64];
        memset(rb, 0xEE, sizeof(rb));
        EXPECT_TRUE(USBIO_StreamI2C(0, (ULONG)wb.size(), wb.data(), c.read, rb));
        // The byte after the read count must keep its 0xEE fill, so nothing is written past the
        // read.
        EXPECT_EQ(0xEE, rb[c.read]);
        std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
        ASSERT_EQ(1u, log.size());
        const KSIM_LOG_ENTRY &e = log[0];
        unsigned n = (unsigned)c.stream.size();
        EXPECT_TRUE(StreamIs(e, c.stream));
        // A write-only stream goes as a plain data write of exactly the stream. A stream with a
        // read is followed by chunk size and count, 8 more bytes.
        if (c.chunks == 0) {
            EXPECT_EQ((unsigned)USBIO_CMD_WRITE_DATA, e.command);
            EXPECT_EQ(n, e.length);
        } else {
            EXPECT_EQ((unsigned)USBIO_CMD_WRITE_READ, e.command);
            EXPECT_EQ(n + 8, e.length);
            EXPECT_EQ(32u, ChunkOf(e, n));
            EXPECT_EQ(c.chunks, ChunksOf(e, n));
        }
    }
    KSIM_I2C_STATS st;
    ksim_i2c_stats(dev, &st);
    // No case may leave a bus error in the simulator.
    EXPECT_EQ(0u, st.errors);
    EXPECT_EQ(2u, st.pads); // only the stream sent in mode 0
}

TEST_F(I2cTest, AReadReachingThePacketEndClosesItAndContinuesInTheNext) {
    // 24 bytes written put the 32-byte read request at offset 30: 0x00 closes the packet.
    Bytes write = Join({0x90, 0x00}, Data(22, 1));
    std::vector<UCHAR> wb(write.begin(), write.end());
    unsigned char rb[33];
    ASSERT_TRUE(USBIO_StreamI2C(0, 24, wb.data(), 33, rb));
    // The 24 written bytes and the write start fill the packet to offset 30, so the read's closing
    // 0x00 ends it. The last read byte goes in a second packet, which is why 33 bytes need 2
    // chunks.
    Bytes stream = Join(Join({0xAA, 0x74, 0x98}, write), {0x74, 0x81, 0x91, 0xE0, 0x00});
    stream = Join(stream, {0xAA, 0xC0, 0x75, 0x00});
    KSIM_LOG_ENTRY e = Last();
    EXPECT_TRUE(StreamIs(e, stream));
    EXPECT_EQ(stream.size() + 8, e.length);
    EXPECT_EQ(2u, ChunksOf(e, (unsigned)stream.size()));
    // The register device stored the 22 bytes from register 0 and the read went on after.
    for (unsigned r = 0; r < 22; r++) {
        EXPECT_EQ((int)(r + 1), ksim_i2c_get_register(dev, 0x48, r));
    }
}

TEST_F(I2cTest, AReadStartWithoutRoomForItsThreeBytesOpensANewPacket) {
    // 26 bytes written leave 3 bytes of the packet: padded, and the read starts afresh.
    Bytes write = Join({0x90, 0x00}, Data(24, 1));
    std::vector<UCHAR> wb(write.begin(), write.end());
    unsigned char rb[1];
    // Registers 0-23 take the written data, so register 24 holds what the read must return.
    ksim_i2c_set_register(dev, 0x48, 24, 0x77);
    ASSERT_TRUE(USBIO_StreamI2C(0, 26, wb.data(), 1, rb));
    // Three zero bytes fill the packet: 3 header bytes + 26 written + 3 = 32.
    Bytes stream = Join(Join({0xAA, 0x74, 0x9A}, write), {0x00, 0x00, 0x00});
    stream = Join(stream, {0xAA, 0x74, 0x81, 0x91, 0xC0, 0x75, 0x00});
    EXPECT_TRUE(StreamIs(Last(), stream));
    EXPECT_EQ(stream.size() + 8, Last().length);
    EXPECT_EQ(0x77, rb[0]); // the register after the last one written
}

TEST_F(I2cTest, RefusedLengthsAndChipsSendNothing) {
    static unsigned char big[4097];
    big[0] = 0xA0;
    unsigned char rb[8];
    // Lengths above 4096 on either side are refused before anything is sent.
    EXPECT_FALSE(USBIO_StreamI2C(0, 4097, big, 0, nullptr));
    EXPECT_FALSE(USBIO_StreamI2C(0, 2, big, 4097, big));
    // A write-only stream longer than one request would be sent cut: refused.
    EXPECT_FALSE(USBIO_StreamI2C(0, 3711, big, 0, nullptr));
    EXPECT_EQ(0u, ksim_log_count());
    // Marking the chip as version 0x10 makes the library refuse every stream call. The stored mode
    // keeps its earlier 0x01.
    dllUSBIO_VerIC[0] = 0x10;
    EXPECT_FALSE(USBIO_StreamI2C(0, 1, big, 1, rb));
    EXPECT_FALSE(USBIO_SetStream(0, 0));
    EXPECT_FALSE(USBIO_SetDelaymS(0, 5));
    EXPECT_EQ(0x01, dllUSBIO_StreamMode[0]);
    EXPECT_EQ(0u, ksim_log_count());
}

TEST_F(I2cTest, LongWriteWithLongReadGetsABufferForBoth) {
    // 1024 written and 1024 read make a stream of more than the small buffer holds.
    static unsigned char wb[1024];
    static unsigned char rb[1024 + 32];
    wb[0] = 0x90;
    // The stream length comes from the library's own sizing function, and the test checks that it
    // lies between the small buffer and the transfer limit.
    ULONG n = dllI2CStreamLength(1024, 1024, 0x01);
    ASSERT_GT(n, (ULONG)DLL_I2C_SMALL);
    ASSERT_LE(n, (ULONG)DLL_MAX_TRANSFER);
    memset(rb, 0xEE, sizeof(rb));
    EXPECT_TRUE(USBIO_StreamI2C(0, 1024, wb, 1024, rb));
    // rb has 32 spare bytes, and the first one must still hold 0xEE.
    EXPECT_EQ(0xEE, rb[1024]);
    EXPECT_EQ(n + 8, Last().length);
}

TEST_F(I2cTest, SetStreamAndDelays) {
    ASSERT_TRUE(USBIO_SetStream(0, 0xFF));
    // The stored mode keeps only part of the bits given, and one stream request carries it.
    EXPECT_EQ(0x8F, dllUSBIO_StreamMode[0]);
    EXPECT_TRUE(StreamIs(Last(), {0xAA, 0x6F, 0x00}));
    ksim_log_clear();
    ASSERT_TRUE(USBIO_SetDelaymS(0, 40));
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    // The 40 ms delay goes out as three stream requests, which the simulator totals in delay_ms.
    ASSERT_EQ(3u, log.size());
    EXPECT_TRUE(StreamIs(log[0], {0xAA, 0x5F, 0x00}));
    EXPECT_TRUE(StreamIs(log[1], {0xAA, 0x5F, 0x00}));
    EXPECT_TRUE(StreamIs(log[2], {0xAA, 0x5A, 0x00}));
    KSIM_I2C_STATS st;
    ksim_i2c_stats(dev, &st);
    EXPECT_EQ(40u, st.delay_ms);
    EXPECT_EQ(15u, st.mode);
    ksim_log_clear();
    EXPECT_TRUE(USBIO_SetDelaymS(0, 0));
    // A zero delay sends no request.
    EXPECT_EQ(0u, ksim_log_count());
    // A failed write ends the delay; a failed mode write keeps the new mode.
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_WRITE_DATA, -1, 1, 0);
    EXPECT_FALSE(USBIO_SetDelaymS(0, 40));
    EXPECT_EQ(1u, ksim_log_count());
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_WRITE_DATA, -1, 1, 0);
    EXPECT_FALSE(USBIO_SetStream(0, 0x02));
    EXPECT_EQ(0x02, dllUSBIO_StreamMode[0]);
    ksim_inject_fault(dev, KSIM_FAULT_SHORT, USBIO_CMD_WRITE_DATA, -1, 1, 1);
    EXPECT_FALSE(USBIO_SetStream(0, 0x01));
}

// On type 2 the 10 bytes at 0x0C split at the 16-byte page boundary: 4 bytes to 0x0F, then 6 from
// 0x10. Each part is followed by a delay request, so 4 requests are logged.
TEST_F(I2cTest, EepromHeadersAndPageSplits) {
    ResetLibraryAndSim();
    Open(0x30);
    ksim_i2c_add_eeprom(dev, 2);
    ksim_log_clear();
    unsigned char data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(USBIO_WriteEEPROM(0, 2, 0x0C, 10, data));
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    ASSERT_EQ(4u, log.size());
    EXPECT_TRUE(StreamIs(log[0], {0xAA, 0x74, 0x86, 0xA0, 0x0C, 1, 2, 3, 4, 0x75, 0x00}));
    EXPECT_TRUE(StreamIs(log[1], {0xAA, 0x5A, 0x00}));
    EXPECT_TRUE(StreamIs(log[2], {0xAA, 0x74, 0x88, 0xA0, 0x10, 5, 6, 7, 8, 9, 10, 0x75, 0x00}));
    EXPECT_TRUE(StreamIs(log[3], {0xAA, 0x5A, 0x00}));

    // Type 1 at 0x1F0: address bit 8 in the device byte, one read of 32 bytes (from a part
    // large enough to have the second block).
    ResetLibraryAndSim();
    Open(0x30);
    ksim_i2c_add_eeprom(dev, 4);
    unsigned char image[2048];
    for (int i = 0; i < 2048; i++) {
        image[i] = (unsigned char)(i * 3);
    }
    ksim_eeprom_poke(dev, 0, image, 2048);
    ksim_log_clear();
    unsigned char rb[32];
    ASSERT_TRUE(USBIO_ReadEEPROM(0, 1, 0x1F0, 32, rb));
    log = LoggedRequests();
    ASSERT_EQ(1u, log.size());
    EXPECT_TRUE(
        StreamIs(log[0], {0xAA, 0x74, 0x82, 0xA2, 0xF0, 0x74, 0x81, 0xA3, 0xDF, 0xC0, 0x75, 0x00}));
    EXPECT_EQ(1u, ChunksOf(log[0], 12));
    EXPECT_EQ(0, memcmp(image + 0x1F0, rb, 32));

    // Type 9 at 0x12345: bit 16 in the device byte, then two address bytes.
    ResetLibraryAndSim();
    Open(0x30);
    ksim_i2c_add_eeprom(dev, 11);
    ksim_log_clear();
    ASSERT_TRUE(USBIO_WriteEEPROM(0, 9, 0x12345, 1, data));
    // A type-9 address of 0x12345 puts bit 16 in the device byte 0xA2, followed by 0x23 and 0x45.
    EXPECT_TRUE(StreamIs(LoggedRequests()[0], {0xAA, 0x74, 0x84, 0xA2, 0x23, 0x45, 1, 0x75}));

    ksim_log_clear();
    EXPECT_FALSE(USBIO_ReadEEPROM(0, 13, 0, 1, rb));
    EXPECT_FALSE(USBIO_WriteEEPROM(0, 13, 0, 1, data));
    // Type 13 is refused for both read and write, while a zero-length transfer succeeds without
    // any request.
    EXPECT_TRUE(USBIO_ReadEEPROM(0, 1, 0, 0, rb));
    EXPECT_TRUE(USBIO_WriteEEPROM(0, 1, 0, 0, data));
    EXPECT_EQ(0u, ksim_log_count());
}

// Every type: a write across page boundaries (and across the device-byte block boundary of
// the larger parts) lands at the right memory offsets and reads back.
TEST_F(I2cTest, EveryEepromTypeRoundTripsAcrossPages) {
    // Page sizes for types 0-12. The write starts 3 bytes before a page boundary and runs 3 + page
    // + page + 4 bytes, which is 4 page writes.
    const unsigned pages[13] = {8, 8, 16, 16, 16, 32, 32, 64, 64, 128, 128, 128, 128};
    for (unsigned type = 0; type < 13; type++) {
        SCOPED_TRACE(type);
        ResetLibraryAndSim();
        Open(0x30);
        ASSERT_EQ(0, ksim_i2c_add_eeprom(dev, type));
        unsigned capacity = ksim_eeprom_capacity(type);
        unsigned page = pages[type];
        unsigned start = capacity / 2 - page - 3;
        unsigned length = 2 * page + 7;
        std::vector<unsigned char> data(length);
        for (unsigned i = 0; i < length; i++) {
            data[i] = (unsigned char)(i * 37 + type);
        }
        ASSERT_TRUE(USBIO_WriteEEPROM(0, type, start, length, data.data()));
        std::vector<unsigned char> memory(length);
        ASSERT_EQ(0, ksim_eeprom_peek(dev, start, memory.data(), length));
        EXPECT_EQ(data, memory);
        KSIM_I2C_STATS st;
        ksim_i2c_stats(dev, &st);
        EXPECT_EQ(4u, st.page_writes);
        std::vector<unsigned char> back(length);
        ASSERT_TRUE(USBIO_ReadEEPROM(0, type, start, length, back.data()));
        EXPECT_EQ(data, back);
    }
}

TEST_F(I2cTest, LargeEepromReadIsSplitIn1024ByteTransfers) {
    ResetLibraryAndSim();
    Open(0x30);
    ksim_i2c_add_eeprom(dev, 8);
    std::vector<unsigned char> image(32768);
    for (size_t i = 0; i < image.size(); i++) {
        image[i] = (unsigned char)(i ^ (i >> 8));
    }
    ksim_eeprom_poke(dev, 0, image.data(), (unsigned)image.size());
    ksim_log_clear();
    std::vector<unsigned char> back(3000);
    ASSERT_TRUE(USBIO_ReadEEPROM(0, 8, 100, 3000, back.data()));
    EXPECT_EQ(0, memcmp(image.data() + 100, back.data(), 3000));
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    // 3000 bytes from 100 need three requests. The second starts at 100 + 1024 = 1124 = 0x0464,
    // hence the address bytes 0x04 0x64.
    ASSERT_EQ(3u, log.size());
    EXPECT_TRUE(StreamIs(log[1], {0xAA, 0x74, 0x83, 0xA0, 0x04, 0x64}));
}

TEST_F(I2cTest, NoAcknowledgeFailsTheTransfer) {
    unsigned char wb[3] = {0xA0, 0x20, 0x55};
    ASSERT_TRUE(USBIO_StreamI2C(0, 3, wb, 0, nullptr));
    // The write cycle runs: the EEPROM does not answer until time has passed.
    unsigned char rb[1];
    // The first write stored 0x55 at 0x20. The EEPROM refuses the read until a delay is set.
    EXPECT_FALSE(USBIO_StreamI2C(0, 2, wb, 1, rb));
    ASSERT_TRUE(USBIO_SetDelaymS(0, 5));
    ASSERT_TRUE(USBIO_StreamI2C(0, 2, wb, 1, rb));
    EXPECT_EQ(0x55, rb[0]);
    // Nobody at 0x58.
    unsigned char absent[2] = {0xB0, 0x00};
    EXPECT_FALSE(USBIO_StreamI2C(0, 2, absent, 0, nullptr));
    EXPECT_FALSE(USBIO_StreamI2C(0, 2, absent, 4, rb));
    KSIM_I2C_STATS st;
    ksim_i2c_stats(dev, &st);
    // One refusal comes from the busy EEPROM and two from the absent device.
    EXPECT_EQ(3u, st.nacks);
    // Nor does a type-1 EEPROM answer to a block it does not have.
    EXPECT_FALSE(USBIO_ReadEEPROM(0, 1, 0x300, 4, rb));
}

TEST_F(I2cTest, ShortReadCountFails) {
    unsigned char wb[2] = {0x90, 0x00};
    unsigned char rb[40];
    // A write-read reported one byte short of 40 fails the call, and so does a refused write-read.
    // The EEPROM read goes through the same request and fails with it.
    ksim_inject_fault(dev, KSIM_FAULT_SHORT, USBIO_CMD_WRITE_READ, -1, 1, 39);
    EXPECT_FALSE(USBIO_StreamI2C(0, 2, wb, 40, rb));
    ksim_refuse(dev, USBIO_CMD_WRITE_READ, -1);
    EXPECT_FALSE(USBIO_StreamI2C(0, 2, wb, 40, rb));
    EXPECT_FALSE(USBIO_ReadEEPROM(0, 1, 0, 16, rb));
}

TEST_F(I2cTest, OneByteRegisterAccessOnNewChips) {
    ASSERT_TRUE(USBIO_WriteI2C(0, 0x48, 0x20, 0x5A));
    EXPECT_EQ(0x5A, ksim_i2c_get_register(dev, 0x48, 0x20));
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    ASSERT_GE(log.size(), 2u);
    // On version 0x30 one control request carries the value, the register and the device byte 0x90
    // in its setup bytes.
    EXPECT_EQ((Bytes{0x40, 0x53, 0x5A, 0x00, 0x20, 0x90, 0, 0}), SetupOf(log[0]));
    ksim_i2c_set_register(dev, 0x48, 0x21, 0xC3);
    ksim_log_clear();
    UCHAR value = 0;
    ASSERT_TRUE(USBIO_ReadI2C(0, 0x48, 0x21, &value));
    EXPECT_EQ(0xC3, value);
    log = LoggedRequests();
    ASSERT_EQ(1u, log.size());
    // A read is a single control request whose setup asks for 1 byte back.
    EXPECT_EQ((Bytes{0xC0, 0x54, 0x00, 0x21, 0x01, 0x90, 1, 0}), SetupOf(log[0]));
    EXPECT_FALSE(USBIO_ReadI2C(0, 0x49, 0x21, &value)); // nobody there
}

TEST_F(I2cTest, LegacyChipsPollTheStatus) {
    ResetLibraryAndSim();
    Open(0x10);
    ksim_i2c_add_register_device(dev, 0x48);
    ksim_i2c_set_register(dev, 0x48, 0x07, 0x99);
    ksim_log_clear();
    UCHAR value = 0;
    ASSERT_TRUE(USBIO_ReadI2C(0, 0x48, 0x07, &value));
    EXPECT_EQ(0x99, value);
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    // The legacy chip sends the request and then polls the status; the busy-poll count set earlier
    // leaves one busy poll.
    ASSERT_EQ(3u, log.size()); // the request, one busy poll, the poll that ends it
    EXPECT_EQ((Bytes{0x40, 0x53, 0, 0, 0x07, 0x91, 0, 0}), SetupOf(log[0]));
    EXPECT_EQ((Bytes{0xC0, 0x52, 0, 0, 0, 0, 8, 0}), SetupOf(log[1]));

    ASSERT_TRUE(USBIO_WriteI2C(0, 0x48, 0x08, 0x42));
    EXPECT_EQ(0x42, ksim_i2c_get_register(dev, 0x48, 0x08));

    // Busy for ever: exactly 100 polls, then failure.
    ksim_i2c_set_busy_polls(dev, -1);
    ksim_log_clear();
    EXPECT_FALSE(USBIO_ReadI2C(0, 0x48, 0x07, &value));
    // 1 request + 100 polls = 101 logged requests.
    EXPECT_EQ(101u, ksim_log_count());
    ksim_log_clear();
    EXPECT_FALSE(USBIO_WriteI2C(0, 0x48, 0x07, 1));
    EXPECT_EQ(101u, ksim_log_count());
    // A failed request or poll ends the call at once.
    ksim_i2c_set_busy_polls(dev, 1);
    ksim_log_clear();
    EXPECT_FALSE(USBIO_ReadI2C(0, 0x50, 0x07, &value)); // nobody there
    EXPECT_EQ(1u, ksim_log_count());
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_CONTROL, REQ_GET_STATUS, 1, 0);
    ksim_log_clear();
    EXPECT_FALSE(USBIO_ReadI2C(0, 0x48, 0x07, &value));
    // The request succeeds, its status poll fails, and the call stops after 2 requests.
    EXPECT_EQ(2u, ksim_log_count());
}

} // namespace
