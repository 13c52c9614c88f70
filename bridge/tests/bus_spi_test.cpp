// SPI: the bit-reversal table, stream layouts (chip select, empty packets, two-stream
// packing), refusals, and round trips with the simulated flash and loopback.
#include "sim_fixture.h"

#include <string.h>

namespace {

// This is a reference bit reversal: bit i moves to bit 7 - i, so 0x01 gives 0x80 and 0x03 gives
// 0xC0.
unsigned char Reversed(unsigned char b) {
    unsigned char r = 0;
    for (int i = 0; i < 8; i++) {
        if (b & (1 << i)) {
            r |= (unsigned char)(0x80 >> i);
        }
    }
    return r;
}

class SpiTest : public SimTest {
  protected:
    // Select 0 carries a 1 MiB flash and select 1 a loopback. The log is cleared so each test sees
    // only its own requests.
    void SetUp() override {
        SimTest::SetUp();
        Open(0x30);
        ASSERT_EQ(0, ksim_spi_add_flash(dev, 0, 1 << 20));
        ASSERT_EQ(0, ksim_spi_add_loopback(dev, 1));
        ksim_log_clear();
    }
    // One flash command on chip select 0; returns the bytes received (empty on failure).
    std::vector<unsigned char> Flash(std::vector<unsigned char> bytes) {
        // StreamSPI4 writes the received bytes over the buffer, so the returned vector is the
        // reply aligned with the command; byte 0 arrives while the opcode goes out.
        if (!USBIO_StreamSPI4(0, 0x80, (ULONG)bytes.size(), bytes.data())) {
            ADD_FAILURE() << "flash command " << (int)bytes[0] << " failed";
            bytes.clear();
        }
        return bytes;
    }
    void WaitReady() {
        // Each poll reads the status register with 0x05, and bit 0 of the reply is the busy flag.
        // After ten busy replies the test fails.
        for (int i = 0; i < 10; i++) {
            std::vector<unsigned char> status = Flash({0x05, 0});
            if (status.size() == 2 && (status[1] & 1) == 0) {
                return;
            }
        }
        FAIL() << "flash stays busy";
    }
};

TEST(MsbTable, EntriesAreTheBitReversal) {
    EXPECT_EQ(0x80, mMsbTable[1]);
    EXPECT_EQ(0x40, mMsbTable[2]);
    EXPECT_EQ(0xC0, mMsbTable[3]);
    EXPECT_EQ(0x01, mMsbTable[0x80]);
    // The table must match Reversed on all 256 entries, not only the spot checks above.
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(Reversed((unsigned char)i), mMsbTable[i]) << i;
    }
}

TEST_F(SpiTest, ChipSelectPacketsSurroundTheTransfer) {
    const struct {
        ULONG select;
        int pattern;
    } cases[] = {{0x80, 0xB6}, {0x81, 0xB5}, {0x82, 0xB3}, {0x83, 0xA7}};
    for (const auto &c : cases) {
        ksim_log_clear();
        unsigned char bytes[3] = {1, 2, 3};
        ASSERT_TRUE(USBIO_StreamSPI4(0, c.select, 3, bytes));
        std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
        ASSERT_EQ(2u, log.size());
        EXPECT_EQ((unsigned)USBIO_CMD_WRITE_READ, log[0].command);
        // The select packet leads the write-read stream, and the data packet starts at byte 28. It
        // holds 0xA8 and the three bytes, followed by chunk size 31 and count 1 as in any
        // write-read.
        EXPECT_TRUE(StreamIs(log[0], Join(Unset({0xAB, c.pattern, 0x7F, 0x20}, 28),
                                          {0xA8, 1, 2, 3, 31, 0, 0, 0, 1, 0, 0, 0})));
        EXPECT_EQ((unsigned)USBIO_CMD_WRITE_DATA, log[1].command);
        // The release, which returns every line to 0x37, follows as a separate three-byte plain
        // write.
        EXPECT_TRUE(StreamIs(log[1], {0xAB, 0xB7, 0x20}));
        EXPECT_EQ(3u, log[1].length);
    }
    // Select 1 is the loopback: the bytes came back unchanged.
    unsigned char bytes[3] = {7, 8, 9};
    ASSERT_TRUE(USBIO_StreamSPI4(0, 0x81, 3, bytes));
    EXPECT_EQ(0, memcmp(bytes, "\x07\x08\x09", 3));
    unsigned levels = 0;
    ksim_pins_get(dev, &levels, nullptr);
    EXPECT_EQ(0x37u, levels & 0x3F); // all selects back to idle
}

TEST_F(SpiTest, SelectIsReleasedEvenWhenTheTransferFails) {
    ksim_inject_fault(dev, KSIM_FAULT_SHORT, USBIO_CMD_WRITE_READ, -1, 1, 2);
    unsigned char bytes[3] = {1, 2, 3};
    EXPECT_FALSE(USBIO_StreamSPI4(0, 0x82, 3, bytes));
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    // The release goes out even though the write-read came back short.
    ASSERT_EQ(2u, log.size());
    EXPECT_TRUE(StreamIs(log[1], {0xAB, 0xB7, 0x20}));
    // A transfer that worked but whose release failed fails, and its bytes stay as sent.
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_WRITE_DATA, -1, 1, 0);
    EXPECT_FALSE(USBIO_StreamSPI4(0, 0x81, 3, bytes));
    // After a failed release the received bytes are not copied back.
    EXPECT_EQ(0, memcmp(bytes, "\x01\x02\x03", 3));
}

TEST_F(SpiTest, LsbFirstModeReversesBothWays) {
    ASSERT_TRUE(USBIO_SetStream(0, 0x81));
    ksim_log_clear();
    unsigned char one = 0x01;
    ASSERT_TRUE(USBIO_StreamSPI4(0, 0, 1, &one));
    // Bit 7 of the stream mode makes the library reverse every byte through the table on the way
    // out and on the way back, so 0x01 goes out as 0x80.
    EXPECT_TRUE(StreamIs(LoggedRequests()[0], {0xA8, 0x80}));
    EXPECT_EQ(0xFF, one); // nobody selected: the line idles high
    // The flash identification, asked and read in the caller's bit order.
    unsigned char id[4] = {Reversed(0x9F), 0, 0, 0};
    ASSERT_TRUE(USBIO_StreamSPI4(0, 0x80, 4, id));
    EXPECT_EQ(Reversed(0x4B), id[1]);
    EXPECT_EQ(Reversed(0x40), id[2]);
    EXPECT_EQ(Reversed(0x14), id[3]);
}

TEST_F(SpiTest, Version20ChipsGetAnEmptyPacketAfterEveryFullOne) {
    ResetLibraryAndSim();
    Open(0x20);
    ksim_spi_add_loopback(dev, 1);
    ksim_log_clear();
    unsigned char bytes[62];
    for (int i = 0; i < 62; i++) {
        bytes[i] = (unsigned char)(i + 1);
    }
    ASSERT_TRUE(USBIO_StreamSPI4(0, 0, 62, bytes));
    KSIM_LOG_ENTRY e = LoggedRequests()[0];
    // On this chip version each full 32-byte data packet (0xA8 and 31 bytes) is followed by an
    // empty 32-byte packet. So 62 bytes take four packets: 128 stream bytes plus the 8-byte chunk
    // size and count.
    EXPECT_EQ(128u + 8, e.length);
    Bytes first = {0xA8};
    for (int i = 1; i <= 31; i++) {
        first.push_back(i);
    }
    Bytes second = {0xA8};
    for (int i = 32; i <= 62; i++) {
        second.push_back(i);
    }
    EXPECT_TRUE(StreamIs(e, Join(Join(Join(first, Unset({0, 0}, 30)), second), Unset({0, 0}, 30))));
    // The chip answers 31 bytes per data packet, and two packets carry data.
    EXPECT_EQ(31u, ChunkOf(e, 128));
    EXPECT_EQ(2u, ChunksOf(e, 128));
    KSIM_SPI_STATS st;
    ksim_spi_stats(dev, &st);
    // The simulator counts both empty packets and reports no stream error.
    EXPECT_EQ(2u, st.empty_packets);
    EXPECT_EQ(0u, st.errors);
    // With a chip select, on the loopback.
    for (int i = 0; i < 62; i++) {
        bytes[i] = (unsigned char)(i + 1);
    }
    ASSERT_TRUE(USBIO_StreamSPI4(0, 0x81, 62, bytes));
    EXPECT_EQ(1, bytes[0]);
    EXPECT_EQ(62, bytes[61]);
}

TEST_F(SpiTest, StreamLengthLimits) {
    static unsigned char bytes[4097];
    // 3968 bytes fill 4096 stream bytes exactly; one more fails in the write-read request.
    EXPECT_TRUE(USBIO_StreamSPI4(0, 0, 3968, bytes));
    ksim_log_clear();
    EXPECT_FALSE(USBIO_StreamSPI4(0, 0, 3969, bytes));
    EXPECT_FALSE(USBIO_StreamSPI4(0, 0, 4097, bytes));
    // Both longer calls are refused before any request, so nothing is logged.
    EXPECT_EQ(0u, ksim_log_count());
    // With a chip select 3937 is the most: the failed transfer still releases the select.
    EXPECT_TRUE(USBIO_StreamSPI4(0, 0x81, 3937, bytes));
    ksim_log_clear();
    EXPECT_FALSE(USBIO_StreamSPI4(0, 0x81, 3938, bytes));
    // The one logged request is the release. 3937 is 127 packets of 31 bytes, and a 128th packet
    // does not fit beside the select packet.
    EXPECT_EQ(1u, ksim_log_count());
}

TEST_F(SpiTest, RefusedChipsAndTheStubCall) {
    unsigned char bytes[4] = {1, 2, 3, 4};
    unsigned char bytes2[4] = {1, 2, 3, 4};
    const struct {
        unsigned version;
        bool refused;
    } cases[] = {{0x24, false}, {0x25, true}, {0x27, true}, {0x2F, true}, {0x30, false}};
    // Versions 0x25 to 0x2F are refused without any request, while 0x24 and 0x30 pass. One-stream
    // and two-stream calls follow the same rule.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        dllUSBIO_VerIC[0] = (UCHAR)c.version;
        ksim_log_clear();
        EXPECT_EQ(!c.refused, USBIO_StreamSPI4(0, 0, 4, bytes) != 0);
        EXPECT_EQ(!c.refused, USBIO_StreamSPI5(0, 0, 2, bytes, bytes2) != 0);
        if (c.refused) {
            EXPECT_EQ(0u, ksim_log_count());
        }
    }
    // Version 0x10 refuses both the stream call and the bit-stream call.
    dllUSBIO_VerIC[0] = 0x10;
    EXPECT_FALSE(USBIO_StreamSPI4(0, 0, 4, bytes));
    EXPECT_FALSE(USBIO_BitStreamSPI(0, 4, bytes));
    dllUSBIO_VerIC[0] = 0x30;
    ksim_log_clear();
    // StreamSPI3 fails whatever its arguments, even with a length of 0.
    EXPECT_FALSE(USBIO_StreamSPI3(0, 0, 4, bytes));
    EXPECT_FALSE(USBIO_StreamSPI3(0, 0x80, 0, nullptr));
    // Without a second buffer a two-stream transfer would run past the first one.
    EXPECT_FALSE(USBIO_StreamSPI5(0, 0, 4, bytes, (PVOID)1));
    // A length this large is refused before any request.
    EXPECT_FALSE(USBIO_StreamSPI5(0, 0, 0x80000001u, bytes, bytes2));
    EXPECT_EQ(0u, ksim_log_count()); // the mode has bit 2 from the calls above
}

TEST_F(SpiTest, TwoStreamPackingAndModeSwitches) {
    unsigned char b1 = 0x12;
    unsigned char b2 = 0x34;
    ASSERT_TRUE(USBIO_StreamSPI5(0, 0x81, 1, &b1, &b2));
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    ASSERT_EQ(3u, log.size());
    // The switch to two-stream mode goes first as its own write, 0xAA then 0x65, and the recorded
    // mode gains bit 2: 0x01 becomes 0x05.
    EXPECT_TRUE(StreamIs(log[0], {0xAA, 0x65, 0x00})); // two-stream mode first
    EXPECT_EQ(0x05, dllUSBIO_StreamMode[0]);
    // One byte from each stream travels as the pair 0x24, 0x13. The chip still answers with chunk
    // size 31 and count 1.
    EXPECT_TRUE(StreamIs(log[1], Join(Unset({0xAB, 0xB5, 0x7F, 0x20}, 28),
                                      {0xA8, 0x24, 0x13, 31, 0, 0, 0, 1, 0, 0, 0})));
    // Through the loopback each buffer gets back what it sent.
    EXPECT_EQ(0x12, b1);
    EXPECT_EQ(0x34, b2);
    unsigned char lane[4];
    ASSERT_EQ(1, ksim_spi_last(dev, 1, lane, sizeof(lane)));
    EXPECT_EQ(0x12, lane[0]);
    ASSERT_EQ(1, ksim_spi_last(dev, 2, lane, sizeof(lane)));
    EXPECT_EQ(0x34, lane[0]);
    // A second two-stream call does not switch again; a one-stream call switches back.
    ksim_log_clear();
    ASSERT_TRUE(USBIO_StreamSPI5(0, 0, 1, &b1, &b2));
    // Only one request is logged, because mode 0x05 is already set.
    EXPECT_EQ(1u, ksim_log_count());
    unsigned char one = 0;
    ASSERT_TRUE(USBIO_StreamSPI4(0, 0, 1, &one));
    // The log still holds the transfer from the previous call, so entry 1 is this call's switch
    // back with 0x61, which clears bit 2.
    EXPECT_TRUE(StreamIs(LoggedRequests()[1], {0xAA, 0x61, 0x00}));
    EXPECT_EQ(0x01, dllUSBIO_StreamMode[0]);
    // A failed switch gives 0 without a transfer.
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_WRITE_DATA, -1, 1, 0);
    ksim_log_clear();
    EXPECT_FALSE(USBIO_StreamSPI5(0, 0, 1, &b1, &b2));
    // The switch goes out as a plain write, and when it fails no transfer follows.
    EXPECT_EQ(1u, ksim_log_count());
}

TEST_F(SpiTest, TwoStreamRoundTripThroughTheLoopback) {
    // Mode 0x81 reverses each byte on the lines, while 0x01 sends bytes as given. Either way the
    // callers' buffers come back unchanged.
    for (UCHAR mode : {0x01, 0x81}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(USBIO_SetStream(0, mode));
        std::vector<unsigned char> a(100), b(100);
        for (int i = 0; i < 100; i++) {
            a[i] = (unsigned char)(i * 13 + 5);
            b[i] = (unsigned char)(i * 29 + 11);
        }
        std::vector<unsigned char> a0 = a, b0 = b;
        ASSERT_TRUE(USBIO_StreamSPI5(0, 0x81, 100, a.data(), b.data()));
        EXPECT_EQ(a0, a);
        EXPECT_EQ(b0, b);
        std::vector<unsigned char> lane1(100), lane2(100);
        ASSERT_EQ(100, ksim_spi_last(dev, 1, lane1.data(), 100));
        ASSERT_EQ(100, ksim_spi_last(dev, 2, lane2.data(), 100));
        for (int i = 0; i < 100; i++) {
            EXPECT_EQ(mode & 0x80 ? Reversed(a0[i]) : a0[i], lane1[i]);
            EXPECT_EQ(mode & 0x80 ? Reversed(b0[i]) : b0[i], lane2[i]);
        }
    }
}

TEST_F(SpiTest, FlashProgramAndReadBack) {
    // Byte 0 is 0xFF because nothing is clocked back while the opcode goes out; the three bytes
    // after it are the identification.
    EXPECT_EQ((std::vector<unsigned char>{0xFF, 0x4B, 0x40, 0x14}), Flash({0x9F, 0, 0, 0}));
    Flash({0x06});
    // Opcode 0x06 sets write enable. Erase and program addresses are three bytes, most significant
    // first.
    Flash({0x20, 0x00, 0x10, 0x00});      // erase the sector at 0x1000
    EXPECT_EQ(0x01, Flash({0x05, 0})[1]); // busy, write enable cleared by the erase
    WaitReady();
    std::vector<unsigned char> page = {0x02, 0x00, 0x11, 0x00};
    for (int i = 0; i < 256; i++) {
        page.push_back((unsigned char)(i ^ 0x5A));
    }
    Flash({0x06});
    EXPECT_EQ(0x02, Flash({0x05, 0})[1]); // write enable latched
    Flash(page);
    WaitReady();
    std::vector<unsigned char> read = {0x03, 0x00, 0x11, 0x00};
    // The read sends the opcode, the address and 266 filler bytes whose places fill with data.
    // That is 256 bytes from the page and 10 from 0x1200, which is still erased because the erase
    // at 0x1000 covered it.
    read.resize(4 + 256 + 10, 0);
    read = Flash(read);
    ASSERT_EQ(270u, read.size());
    EXPECT_TRUE(std::equal(page.begin() + 4, page.end(), read.begin() + 4));
    EXPECT_EQ(0xFF, read[4 + 256]); // the next page is still erased
    unsigned char memory[256];
    ASSERT_EQ(0, ksim_spi_flash_peek(dev, 0, 0x1100, memory, 256));
    EXPECT_TRUE(std::equal(page.begin() + 4, page.end(), memory));
    // Without write enable a program does nothing.
    Flash({0x02, 0x00, 0x11, 0x00, 0x00});
    ksim_spi_flash_peek(dev, 0, 0x1100, memory, 1);
    EXPECT_EQ(0x5A, memory[0]);
}

TEST_F(SpiTest, BitStreamLayout) {
    unsigned char bits[8] = {0x37, 0x36, 0x08, 0xFF, 0x00, 0x20, 0x01, 0x02};
    // Only seven of the eight bytes are sent.
    ASSERT_TRUE(USBIO_BitStreamSPI(0, 7, bits));
    KSIM_LOG_ENTRY e = LoggedRequests()[0];
    Bytes stream = {0xAB};
    const int sent[7] = {0x37, 0x36, 0x00, 0x37, 0x00, 0x20, 0x01};
    for (int b : sent) {
        // Each bit takes four stream bytes: the levels with bit 7 set, the same with the clock D3
        // set, a 0x00, then the levels again. Bits 3, 6 and 7 of the input are dropped, so 0x08
        // sends 0x00 and 0xFF sends 0x37.
        stream = Join(stream, {0x80 | b, 0x88 | b, 0x00, 0x80 | b});
    }
    stream = Join(stream, {0x20, -1, -1});
    EXPECT_TRUE(StreamIs(e, stream));
    // 0xAB, 28 bit bytes and the closing 0x20 fill one 32-byte packet, which reads back as one
    // chunk of 7 bytes.
    EXPECT_EQ(32u + 8, e.length);
    EXPECT_EQ(7u, ChunkOf(e, 32));
    EXPECT_EQ(1u, ChunksOf(e, 32));
    ksim_log_clear();
    unsigned char eight[8] = {0};
    ASSERT_TRUE(USBIO_BitStreamSPI(0, 8, eight));
    e = LoggedRequests()[0];
    // An eighth bit does not fit in the first packet. It opens a second packet at byte 32 with
    // 0xAB and closes with 0x20 at byte 37: 40 stream bytes in two chunks.
    EXPECT_EQ(40u + 8, e.length);
    EXPECT_TRUE(StreamIs(e, Unset({}, 32)));
    EXPECT_EQ(0xAB, e.data[32]);
    EXPECT_EQ(0x20, e.data[37]);
    EXPECT_EQ(2u, ChunksOf(e, 40));
}

TEST_F(SpiTest, BitStreamLimits) {
    static unsigned char bits[1025];
    // Zero bits, or more than 1024, are refused without any request.
    EXPECT_FALSE(USBIO_BitStreamSPI(0, 0, bits));
    EXPECT_FALSE(USBIO_BitStreamSPI(0, 1025, bits));
    EXPECT_FALSE(USBIO_BitStreamSPI(0, 897, bits)); // stream of 4108 bytes
    EXPECT_EQ(0u, ksim_log_count());
    // 896 bits are 128 packets of seven bits, exactly 4096 stream bytes.
    EXPECT_TRUE(USBIO_BitStreamSPI(0, 896, bits));
    ksim_inject_fault(dev, KSIM_FAULT_SHORT, USBIO_CMD_WRITE_READ, -1, 1, 6);
    // When only six bytes of the stream come back, the call fails.
    EXPECT_FALSE(USBIO_BitStreamSPI(0, 7, bits));
}

// Bit by bit on the pins: the flash identification read through select 0.
TEST_F(SpiTest, BitLevelFlashIdentification) {
    ASSERT_TRUE(USBIO_Set_D5_D0(0, 0x3F, 0x37)); // all outputs, nothing selected
    unsigned char bits[32];
    for (int i = 0; i < 32; i++) {
        // 0x16 keeps D1, D2 and D4 high and drives D0 low to select the flash. 0x20 adds the data
        // bit, the MSB of 0x9F first, for the first eight bits.
        bool one = i < 8 && (0x9F >> (7 - i)) & 1;
        bits[i] = (unsigned char)(0x16 | (one ? 0x20 : 0)); // D0 low: select 0
    }
    ASSERT_TRUE(USBIO_BitStreamSPI(0, 32, bits));
    unsigned char id[4] = {0, 0, 0, 0};
    for (int i = 0; i < 32; i++) {
        // Each returned byte carries the sampled input in bit 7. Shifting these in MSB first
        // rebuilds one identification byte per eight bits.
        id[i / 8] = (unsigned char)(id[i / 8] << 1 | (bits[i] >> 7));
        // Sampled with the clock (D3) high.
        EXPECT_EQ(i < 8 && (0x9F >> (7 - i)) & 1 ? 0x3E : 0x1E, bits[i] & 0x3F);
    }
    EXPECT_EQ(0x4B, id[1]);
    EXPECT_EQ(0x40, id[2]);
    EXPECT_EQ(0x14, id[3]);
    KSIM_SPI_STATS st;
    ksim_spi_stats(dev, &st);
    // The simulator saw all 32 clocked bits.
    EXPECT_EQ(32u, st.bits);
}

} // namespace
