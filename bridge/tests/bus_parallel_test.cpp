// Parallel port and pins: the automatic mode switch, EPP and memory transfers on the
// simulated registers, the output groups of both chip generations, D5-D0, the status word.
#include "sim_fixture.h"

#include <string.h>

namespace {

// Every test here starts on a chip opened as version 0x30, the generation the new-chip tests below
// use; the old-generation tests reset and reopen with 0x10.
class ParallelTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        Open(0x30);
    }
    // Keeps only the command number of each logged request, in order, so a test can compare the
    // sequence of driver calls without looking at their payloads.
    std::vector<unsigned> Commands() {
        std::vector<unsigned> out;
        for (const KSIM_LOG_ENTRY &e : LoggedRequests()) {
            out.push_back(e.command);
        }
        return out;
    }
};

TEST_F(ParallelTest, FirstEppTransferSwitchesTheMode) {
    unsigned char bytes[2] = {1, 2};
    ULONG length = 2;
    ASSERT_TRUE(USBIO_EppWriteData(0, bytes, &length));
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    ASSERT_EQ(2u, log.size());
    // Command 15 sets the parallel mode, here to the single byte 0; command 18 is the data write
    // itself.
    EXPECT_EQ(15u, log[0].command);
    EXPECT_EQ(1u, log[0].length);
    EXPECT_EQ(0, log[0].data[0]);
    EXPECT_EQ(18u, log[1].command);
    EXPECT_EQ(0, dllParallelMode[0]);
    ksim_log_clear();
    length = 2;
    ASSERT_TRUE(USBIO_EppWriteData(0, bytes, &length));
    // With the mode now recorded as 0, the second write goes out alone.
    EXPECT_EQ((std::vector<unsigned>{18}), Commands());
}

TEST_F(ParallelTest, EachTransferNeedsItsMode) {
    typedef BOOL(WINAPI * Call)(ULONG, PVOID, PULONG);
    const struct {
        Call call;
        UCHAR before;
        std::vector<unsigned> commands;
        UCHAR after;
    } cases[] = {
        {USBIO_EppReadData, 1, {16}, 1},       {USBIO_EppReadAddr, 0, {17}, 0},
        {USBIO_EppWriteAddr, 2, {15, 19}, 0},  {USBIO_EppWriteData, 0xFF, {15, 18}, 0},
        {USBIO_MemReadAddr0, 1, {15, 16}, 2},  {USBIO_MemReadAddr1, 2, {17}, 2},
        {USBIO_MemWriteAddr0, 0, {15, 18}, 2}, {USBIO_MemWriteAddr1, 0xFF, {15, 19}, 2},
        {USBIO_EppReadAddr, 2, {15, 17}, 0},
    };
    // Modes 0 and 1 both serve the EPP calls and mode 2 serves the memory calls. A call made in
    // the other kind of mode, or in 0xFF, is preceded by a command 15 switch that records 0 or 2.
    // The read and write commands are shared: an EPP data read and a memory address-0 read both go
    // out as 16. So MemReadAddr0 from mode 1 logs 15 then 16 and leaves mode 2.
    for (const auto &c : cases) {
        dllParallelMode[0] = c.before;
        ksim_log_clear();
        unsigned char bytes[4] = {0};
        ULONG length = 4;
        EXPECT_TRUE(c.call(0, bytes, &length));
        EXPECT_EQ(c.commands, Commands());
        EXPECT_EQ(c.after, dllParallelMode[0]);
    }
}

TEST_F(ParallelTest, FailedSwitchTransfersNothing) {
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_SET_PARA_MODE, -1, 1, 0);
    dllParallelMode[0] = 2;
    unsigned char bytes[4] = {0};
    ULONG length = 4;
    EXPECT_FALSE(USBIO_EppWriteData(0, bytes, &length));
    // A failed switch reports zero bytes moved and sends no data request.
    EXPECT_EQ(0u, length);
    EXPECT_EQ((std::vector<unsigned>{15}), Commands());
    // 0xFF matches no mode, so the next transfer cannot skip its switch.
    EXPECT_EQ(0xFF, dllParallelMode[0]);
    // The next call switches again.
    ksim_log_clear();
    length = 4;
    EXPECT_TRUE(USBIO_EppWriteData(0, bytes, &length));
    EXPECT_EQ((std::vector<unsigned>{15, 18}), Commands());
}

TEST_F(ParallelTest, SetAndInitRecordTheMode) {
    // Only the low byte of 0x101 counts: the recorded mode and the byte sent are both 1.
    ASSERT_TRUE(USBIO_SetParaMode(0, 0x101));
    EXPECT_EQ(1, dllParallelMode[0]);
    EXPECT_EQ(1, LoggedRequests()[0].data[0]);
    ksim_log_clear();
    ASSERT_TRUE(USBIO_InitParallel(0, 0x102));
    // The setup bytes are request type 0x40 and request 0xB1, then wValue and wIndex, each low
    // byte first.
    EXPECT_EQ((Bytes{0x40, 0xB1, 0x00, 0x02, 0, 0, 0, 0}), SetupOf(LoggedRequests()[0]));
    EXPECT_EQ(1, dllParallelMode[0]);
    ksim_log_clear();
    ASSERT_TRUE(USBIO_InitParallel(0, 2));
    EXPECT_EQ((Bytes{0x40, 0xB1, 0x02, 0x02, 0, 0, 0, 0}), SetupOf(LoggedRequests()[0]));
    EXPECT_EQ(2, dllParallelMode[0]);
    // A refused init or set leaves 0xFF whatever was recorded before, so the next transfer
    // switches again.
    ksim_refuse(dev, USBIO_CMD_CONTROL, REQ_INIT_PARALLEL);
    EXPECT_FALSE(USBIO_InitParallel(0, 1));
    EXPECT_EQ(0xFF, dllParallelMode[0]);
    ksim_refuse(dev, USBIO_CMD_SET_PARA_MODE, -1);
    dllParallelMode[0] = 1;
    EXPECT_FALSE(USBIO_SetParaMode(0, 1));
    EXPECT_EQ(0xFF, dllParallelMode[0]);
}

TEST_F(ParallelTest, EppAndMemoryRoundTrips) {
    ASSERT_TRUE(USBIO_EppSetAddr(0, 0x10));
    unsigned char out[3] = {0xA1, 0xB2, 0xC3};
    ULONG length = 3;
    ASSERT_TRUE(USBIO_EppWriteData(0, out, &length));
    unsigned address = 0;
    unsigned char regs[256];
    ksim_epp_get(dev, &address, regs);
    // Each data byte moves the simulated EPP address on by one: 0x10 plus 3 bytes gives 0x13.
    EXPECT_EQ(0x13u, address);
    EXPECT_EQ(0, memcmp(out, regs + 0x10, 3));
    ASSERT_TRUE(USBIO_EppSetAddr(0, 0x10));
    unsigned char in[3] = {0};
    length = 3;
    ASSERT_TRUE(USBIO_EppReadData(0, in, &length));
    EXPECT_EQ(3u, length);
    EXPECT_EQ(0, memcmp(out, in, 3));
    length = 1;
    // The address read returns the current address, which is 0x13 again after the three-byte read
    // from 0x10.
    ASSERT_TRUE(USBIO_EppReadAddr(0, in, &length));
    EXPECT_EQ(0x13, in[0]);

    unsigned char a0[5] = {1, 2, 3, 4, 5};
    unsigned char a1[5] = {9, 8, 7, 6, 5};
    length = 5;
    // Address-0 and address-1 transfers reach separate memories, so each one reads back its own
    // five bytes.
    ASSERT_TRUE(USBIO_MemWriteAddr0(0, a0, &length));
    length = 5;
    ASSERT_TRUE(USBIO_MemWriteAddr1(0, a1, &length));
    unsigned char back[5];
    length = 5;
    ASSERT_TRUE(USBIO_MemReadAddr0(0, back, &length));
    EXPECT_EQ(0, memcmp(a0, back, 5));
    length = 5;
    ASSERT_TRUE(USBIO_MemReadAddr1(0, back, &length));
    EXPECT_EQ(0, memcmp(a1, back, 5));
}

TEST_F(ParallelTest, OutputGroupsOnANewChip) {
    ASSERT_TRUE(USBIO_SetOutput(0, 0x1F, 0x0000FFFF, 0x000F1234));
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    ASSERT_EQ(1u, log.size());
    // The new chip takes all five groups in one 11-byte command 7 stream rather than in register
    // writes.
    EXPECT_EQ(7u, log[0].command);
    EXPECT_EQ(11u, log[0].length);
    EXPECT_TRUE(StreamIs(log[0], {0xA1, 0x6A, 0x1F, 0x02, 0xFF, 0x34, 0xFF, 0x0F, 0, 0, 0}));
    unsigned levels = 0;
    unsigned dirs = 0;
    ksim_pins_get(dev, &levels, &dirs);
    EXPECT_EQ(0xFFFFFu, dirs);
    EXPECT_EQ(0x0F0234u, levels & 0xFFFFF);
    // Only the selected groups change.
    ASSERT_TRUE(USBIO_SetOutput(0, 0x01, 0, 0x00000055));
    ksim_pins_get(dev, &levels, &dirs);
    EXPECT_EQ(0x0F0255u, levels & 0xFFFFF);
    // A stream cut to seven of its eleven bytes counts as a failure.
    ksim_inject_fault(dev, KSIM_FAULT_SHORT, USBIO_CMD_WRITE_DATA, -1, 1, 7);
    EXPECT_FALSE(USBIO_SetOutput(0, 0x01, 0, 0));
}

TEST_F(ParallelTest, OutputGroupsOnAnOldChip) {
    ResetLibraryAndSim();
    Open(0x10);
    const ULONG dir = 0x0000A5C3;
    const ULONG data = 0x00093C81;
    const struct {
        ULONG enable;
        std::vector<std::pair<int, int>> writes; // wValue, wIndex
    } cases[] = {
        {0x00, {}},
        {0x01, {{0x0606, 0x8181}}},
        {0x02, {{0x1616, 0xC3C3}}},
        {0x03, {{0x1606, 0xC381}}},
        {0x04, {{0x0505, 0x2C2C}}},
        {0x08, {{0x1515, 0xB5B5}}},
        {0x0C, {{0x1505, 0xB52C}}},
        {0x10, {{0x0707, 0x0909}}},
        {0x1F, {{0x1606, 0xC381}, {0x1505, 0xB52C}, {0x0707, 0x0909}}},
    };
    // Each REQ_WRITE_REG2 packet sets two registers. wValue holds the two register numbers and
    // wIndex the two values, low byte paired with low byte. A lone group repeats its register and
    // value in both halves, so 0x01 gives 0x0606 with 0x8181. Groups 0 and 1 share a packet, as do
    // groups 2 and 3, and group 4 has one of its own. That makes three packets for 0x1F.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.enable);
        ksim_log_clear();
        ASSERT_TRUE(USBIO_SetOutput(0, c.enable, dir, data));
        std::vector<std::pair<int, int>> writes;
        for (const KSIM_LOG_ENTRY &e : LoggedRequests()) {
            EXPECT_EQ(0x40, e.data[0]);
            EXPECT_EQ(REQ_WRITE_REG2, e.data[1]);
            writes.push_back({e.data[2] | e.data[3] << 8, e.data[4] | e.data[5] << 8});
        }
        EXPECT_EQ(c.writes, writes);
    }
    unsigned levels = 0;
    ksim_pins_get(dev, &levels, nullptr);
    // Masking both sides with dir compares only the pins driven as outputs.
    EXPECT_EQ(0x092C81u & 0xA5C3u, levels & 0xFFFF & 0xA5C3u);
    // The first failure ends the call.
    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_CONTROL, REQ_WRITE_REG2, 1, 0);
    ksim_log_clear();
    EXPECT_FALSE(USBIO_SetOutput(0, 0x1F, dir, data));
    // Of the three packets 0x1F needs, only the failed first one is logged.
    EXPECT_EQ(1u, ksim_log_count());
}

TEST_F(ParallelTest, SixLinesOfBothGenerations) {
    ASSERT_TRUE(USBIO_Set_D5_D0(0, 0x3F, 0x15));
    // Levels and directions travel as one stream: 0x80 | 0x15 gives 0x95, 0x40 | 0x3F gives 0x7F,
    // and 0x20 closes it.
    EXPECT_TRUE(StreamIs(LoggedRequests()[0], {0xAB, 0x95, 0x7F, 0x20}));
    EXPECT_EQ(4u, LoggedRequests()[0].length);
    unsigned levels = 0;
    ksim_pins_get(dev, &levels, nullptr);
    EXPECT_EQ(0x15u, levels & 0x3F);
    ResetLibraryAndSim();
    Open(0x10);
    ASSERT_TRUE(USBIO_Set_D5_D0(0, 0xFF, 0xEA));
    // The old chip gets one pair write: register 0x06 receives 0x2A and register 0x16 receives
    // 0x3F. Both values are cut to six bits, so 0xEA gives 0x2A and 0xFF gives 0x3F.
    EXPECT_EQ((Bytes{0x40, 0x9A, 0x06, 0x16, 0x2A, 0x3F, 0, 0}), SetupOf(LoggedRequests()[0]));
}

TEST_F(ParallelTest, StatusWordOfBothGenerations) {
    ASSERT_TRUE(USBIO_Set_D5_D0(0, 0x00, 0x00)); // every line an input
    ksim_pins_set_input(dev, 0x801234);
    ksim_log_clear();
    ULONG status = 0;
    ASSERT_TRUE(USBIO_GetInput(0, &status));
    // The word keeps 0x800234 of the 0x801234 on the pins.
    EXPECT_EQ(0x800234u, status);
    KSIM_LOG_ENTRY e = LoggedRequests()[0];
    EXPECT_EQ(20u, e.command);
    // This is a write-read of the single byte 0xA0 asking for one chunk of 32 bytes, with chunk
    // size and count as little-endian words.
    EXPECT_TRUE(StreamIs(e, {0xA0, 32, 0, 0, 0, 1, 0, 0, 0}));
    ksim_refuse(dev, USBIO_CMD_WRITE_READ, -1);
    EXPECT_FALSE(USBIO_GetInput(0, &status));

    ResetLibraryAndSim();
    Open(0x10);
    const unsigned char chip[8] = {0x5A, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    // The old chip answers a REQ_GET_STATUS control request, and the word is built from the status
    // bytes the simulator returns.
    ksim_set_status(dev, chip);
    ASSERT_TRUE(USBIO_GetInput(0, &status));
    EXPECT_EQ(0x80EF5Au, status);
    EXPECT_EQ(REQ_GET_STATUS, LoggedRequests()[0].data[1]);
}

} // namespace
