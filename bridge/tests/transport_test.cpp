// Driver requests: the exact record each call sends and what it makes of the answer.
#include "sim_fixture.h"

#include <string.h>

#include <functional>

namespace {

class TransportTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        Open(0x0230);
    }
    KSIM_LOG_ENTRY Only() {
        std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
        EXPECT_EQ(1u, log.size());
        return log.empty() ? KSIM_LOG_ENTRY() : log.back();
    }
};

TEST_F(TransportTest, GetVersionIsTheLibraryVersionWithoutIo) {
    EXPECT_EQ(33u, USBIO_GetVersion());
    USBIO_CloseDevice(0);
    EXPECT_EQ(33u, USBIO_GetVersion());
    EXPECT_EQ(0u, ksim_log_count());
}

// The plain requests of the standard record: command, length and data bytes sent, and the
// call's result when the driver succeeds and when it fails.
struct PlainCase {
    const char *name;
    std::function<BOOL(USBIO_DEVICE)> call;
    unsigned command;
    unsigned length;
    Bytes data;
};

TEST_F(TransportTest, PlainRequestsSendTheirRecord) {
    const PlainCase cases[] = {
        {"ResetDevice", [](USBIO_DEVICE d) { return USBIO_ResetDevice(d); }, 12, 0, {}},
        {"SetTimeout",
         [](USBIO_DEVICE d) { return USBIO_SetTimeout(d, 0x01020304, 500); },
         9,
         8,
         {4, 3, 2, 1, 0xF4, 1, 0, 0}},
        {"SetExclusive(5)", [](USBIO_DEVICE d) { return USBIO_SetExclusive(d, 5); }, 11, 1, {1}},
        {"SetExclusive(0)", [](USBIO_DEVICE d) { return USBIO_SetExclusive(d, 0); }, 11, 1, {0}},
        {"AbortInter", [](USBIO_DEVICE d) { return USBIO_AbortInter(d); }, 14, 4, {5, 0, 0, 0}},
        {"AbortRead", [](USBIO_DEVICE d) { return USBIO_AbortRead(d); }, 14, 4, {6, 0, 0, 0}},
        {"AbortWrite", [](USBIO_DEVICE d) { return USBIO_AbortWrite(d); }, 14, 4, {7, 0, 0, 0}},
        {"ResetInter", [](USBIO_DEVICE d) { return USBIO_ResetInter(d); }, 13, 4, {5, 0, 0, 0}},
        {"ResetRead", [](USBIO_DEVICE d) { return USBIO_ResetRead(d); }, 13, 4, {6, 0, 0, 0}},
        {"ResetWrite", [](USBIO_DEVICE d) { return USBIO_ResetWrite(d); }, 13, 4, {7, 0, 0, 0}},
    };
    for (const PlainCase &c : cases) {
        SCOPED_TRACE(c.name);
        ksim_log_clear();
        // By index, then by raw handle: both reach the same device.
        EXPECT_TRUE(c.call(0));
        EXPECT_TRUE(c.call((USBIO_DEVICE)dllHandle[0]));
        std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
        ASSERT_EQ(2u, log.size());
        for (const KSIM_LOG_ENTRY &e : log) {
            EXPECT_EQ(dev, e.device);
            EXPECT_EQ(c.command, e.command);
            EXPECT_EQ(c.length, e.length);
            EXPECT_EQ(40u, e.in_size);
            EXPECT_EQ(40u, e.out_size);
            EXPECT_EQ(c.data, DataOf(e, (unsigned)c.data.size()));
        }
        ASSERT_EQ(0, ksim_inject_fault(dev, KSIM_FAULT_FAIL, c.command, -1, 1, 0));
        EXPECT_FALSE(c.call(0));
    }
    KSIM_DEVICE_STATE st;
    ASSERT_EQ(0, ksim_get_state(dev, &st));
    EXPECT_EQ(0x01020304u, st.timeout[0]);
    EXPECT_EQ(500u, st.timeout[1]);
    EXPECT_EQ(2u, st.pipe_aborts[5]);
    EXPECT_EQ(2u, st.pipe_resets[7]);
}

TEST_F(TransportTest, ClosedIndexFailsWithoutReachingTheDriver) {
    USBIO_CloseDevice(0);
    ULONG status = 0x5A5A;
    EXPECT_FALSE(USBIO_GetStatus(0, &status));
    EXPECT_EQ(0x5A5Au, status);
    EXPECT_FALSE(USBIO_ResetDevice(0));
    EXPECT_EQ(0u, ksim_log_count());
}

TEST_F(TransportTest, GetStatusCombinesTheThreeStatusBytes) {
    const unsigned char bytes[8] = {0x12, 0xFF, 0xFF, 0x55, 0x66, 0x77, 0x88, 0x99};
    ksim_set_status(dev, bytes);
    ULONG status = 0;
    ASSERT_TRUE(USBIO_GetStatus(0, &status));
    EXPECT_EQ(0x12u + 0xEFu * 256 + 0x80u * 65536, status);
    KSIM_LOG_ENTRY e = Only();
    EXPECT_EQ((unsigned)USBIO_CMD_CONTROL, e.command);
    EXPECT_EQ(8u, e.length);
    EXPECT_EQ((Bytes{0xC0, 0x52, 0, 0, 0, 0, 8, 0}), SetupOf(e));

    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_CONTROL, REQ_GET_STATUS, 1, 0);
    status = 7;
    EXPECT_FALSE(USBIO_GetStatus(0, &status));
    EXPECT_EQ(7u, status);
}

TEST_F(TransportTest, GetVerICFallsBackToTheStatusRequest) {
    EXPECT_EQ(0x0230u, USBIO_GetVerIC(0));
    ksim_refuse(dev, USBIO_CMD_CONTROL, REQ_GET_VERSION);
    ksim_log_clear();
    EXPECT_EQ(0x10u, USBIO_GetVerIC(0));
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(0x5F, log[0].data[1]);
    EXPECT_FALSE(log[0].ok);
    EXPECT_EQ(0x52, log[1].data[1]);
    ksim_refuse(dev, USBIO_CMD_CONTROL, REQ_GET_STATUS);
    EXPECT_EQ(0u, USBIO_GetVerIC(0));
    EXPECT_EQ(0u, USBIO_GetVerIC(16));
}

TEST_F(TransportTest, OldChipIsRecordedAsVersion0x10) {
    int old = ksim_add_device(nullptr, 0x10);
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(1));
    EXPECT_EQ(0x10, dllUSBIO_VerIC[1]);
    ksim_log_clear();
    EXPECT_FALSE(USBIO_FlushBuffer(1)) << "no flush below version 0x20";
    EXPECT_EQ(0u, ksim_log_count());
    (void)old;
}

TEST_F(TransportTest, FlushBufferResetsThePipesThenFlushes) {
    EXPECT_TRUE(USBIO_FlushBuffer(0));
    std::vector<KSIM_LOG_ENTRY> log = LoggedRequests();
    ASSERT_EQ(4u, log.size());
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ((unsigned)USBIO_CMD_RESET_PIPE, log[i].command);
        EXPECT_EQ(5 + i, log[i].data[0]);
    }
    EXPECT_EQ((Bytes{0x40, 0xB2, 0, 0, 0, 0, 0, 0}), SetupOf(log[3]));
    // Failing pipe resets do not matter; the flush request decides.
    ksim_refuse(dev, USBIO_CMD_RESET_PIPE, -1);
    EXPECT_TRUE(USBIO_FlushBuffer(0));
    ksim_refuse(dev, USBIO_CMD_CONTROL, REQ_FLUSH);
    EXPECT_FALSE(USBIO_FlushBuffer(0));
    EXPECT_FALSE(USBIO_FlushBuffer(16));
}

TEST_F(TransportTest, GetDrvVersionAsksThroughTheFirstOpenIndex) {
    USBIO_CloseDevice(0);
    EXPECT_EQ(0u, USBIO_GetDrvVersion());
    EXPECT_EQ(0u, ksim_log_count());
    for (int i = 1; i < 6; i++) {
        ksim_add_device(nullptr, 0x30);
        ksim_set_driver_version(i, (unsigned char)(0x40 + i));
    }
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(5));
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(3));
    ksim_log_clear();
    EXPECT_EQ(0x43u, USBIO_GetDrvVersion());
    KSIM_LOG_ENTRY e = Only();
    EXPECT_EQ(3, e.device);
    EXPECT_EQ((unsigned)USBIO_CMD_DRV_VERSION, e.command);
    EXPECT_EQ(0u, e.length);
    EXPECT_EQ(40u, e.in_size);
    EXPECT_EQ(40u, e.out_size);
    ksim_inject_fault(3, KSIM_FAULT_FAIL, USBIO_CMD_DRV_VERSION, -1, 1, 0);
    EXPECT_EQ(0u, USBIO_GetDrvVersion());
}

TEST_F(TransportTest, GetDeviceDescrCapsTheLengthAt1024) {
    unsigned char buffer[1100];
    ULONG length = 5000;
    ASSERT_TRUE(USBIO_GetDeviceDescr(0, buffer, &length));
    EXPECT_EQ(18u, length) << "the count the chip returned";
    EXPECT_EQ(0x12, buffer[0]);
    EXPECT_EQ(0x01, buffer[1]);
    KSIM_LOG_ENTRY e = Only();
    EXPECT_EQ((unsigned)USBIO_CMD_CONTROL, e.command);
    EXPECT_EQ(40u, e.in_size);
    EXPECT_EQ(1032u, e.out_size);
    EXPECT_EQ((Bytes{0x80, 6, 0, 1, 0, 0, 0x00, 0x04}), SetupOf(e));

    // A descriptor as long as the cap comes back whole.
    std::vector<unsigned char> big(1024);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = (unsigned char)i;
    }
    ksim_set_descriptors(dev, big.data(), 1024, big.data(), 10);
    length = 5000;
    ASSERT_TRUE(USBIO_GetDeviceDescr(0, buffer, &length));
    EXPECT_EQ(1024u, length);
    EXPECT_EQ(0, memcmp(buffer, big.data(), 1024));

    ksim_inject_fault(dev, KSIM_FAULT_FAIL, USBIO_CMD_CONTROL, 6, 1, 0);
    length = 10;
    EXPECT_FALSE(USBIO_GetDeviceDescr(0, buffer, &length));
    EXPECT_EQ(0u, length);
}

TEST_F(TransportTest, DescriptorCopiesNeverExceedTheCallersLength) {
    // A driver whose length field claims more than was asked must not overrun the buffer.
    struct Call {
        const char *name;
        BOOL(WINAPI *call)(USBIO_DEVICE, PVOID, PULONG);
        unsigned command;
    } calls[] = {{"device", USBIO_GetDeviceDescr, USBIO_CMD_CONTROL},
                 {"config", USBIO_GetConfigDescr, USBIO_CMD_CONFIG_DESCR}};
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        unsigned char buffer[16];
        memset(buffer, 0xEE, sizeof(buffer));
        ksim_inject_fault(dev, KSIM_FAULT_LENGTH, c.command, -1, 1, 2000);
        ULONG length = 8;
        ASSERT_TRUE(c.call(0, buffer, &length));
        EXPECT_EQ(8u, length);
        for (size_t i = 8; i < sizeof(buffer); i++) {
            EXPECT_EQ(0xEE, buffer[i]) << i;
        }
        // A short answer hands back only what came.
        ksim_inject_fault(dev, KSIM_FAULT_SHORT, c.command, -1, 1, 3);
        length = 8;
        ASSERT_TRUE(c.call(0, buffer, &length));
        EXPECT_EQ(3u, length);
    }
}

TEST_F(TransportTest, GetConfigDescrSendsTheRequestedCount) {
    unsigned char buffer[64];
    ULONG length = 64;
    ASSERT_TRUE(USBIO_GetConfigDescr(0, buffer, &length));
    EXPECT_EQ(39u, length);
    EXPECT_EQ(0x09, buffer[0]);
    EXPECT_EQ(0x02, buffer[1]);
    KSIM_LOG_ENTRY e = Only();
    EXPECT_EQ((unsigned)USBIO_CMD_CONFIG_DESCR, e.command);
    EXPECT_EQ(64u, e.length);
    EXPECT_EQ(8u, e.in_size);
    EXPECT_EQ(72u, e.out_size);
    std::vector<unsigned char> big(1100);
    length = 5000;
    ASSERT_TRUE(USBIO_GetConfigDescr(0, big.data(), &length));
    EXPECT_EQ(1024u, LoggedRequests().back().length);
    EXPECT_EQ(1032u, LoggedRequests().back().out_size);
    ksim_refuse(dev, USBIO_CMD_CONFIG_DESCR, -1);
    length = 64;
    EXPECT_FALSE(USBIO_GetConfigDescr(0, buffer, &length));
    EXPECT_EQ(0u, length);
}

TEST_F(TransportTest, DriverCommandPassesTheRecordThrough) {
    struct {
        ULONG command, length;
        UCHAR data[64];
    } rq = {USBIO_CMD_WRITE_DATA, 5, {1, 2, 3, 4, 5}};
    EXPECT_EQ(8u, USBIO_DriverCommand(0, (PUSBIO_REQUEST)&rq));
    EXPECT_EQ(5u, rq.length) << "the driver's rewritten record";
    KSIM_LOG_ENTRY e = Only();
    EXPECT_EQ(13u, e.in_size);
    EXPECT_EQ(13u, e.out_size);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), DataOf(e, 5));
    unsigned char written[8];
    EXPECT_EQ(5, ksim_take_written(dev, 0, written, sizeof(written)));

    // A raw handle is used as it is.
    rq.length = 2;
    EXPECT_EQ(8u, USBIO_DriverCommand((USBIO_DEVICE)dllHandle[0], (PUSBIO_REQUEST)&rq));
    // A failing request gives 0.
    ksim_refuse(dev, USBIO_CMD_WRITE_DATA, -1);
    EXPECT_EQ(0u, USBIO_DriverCommand(0, (PUSBIO_REQUEST)&rq));
    // A closed index (handle -1) fails at once.
    USBIO_CloseDevice(0);
    ksim_log_clear();
    EXPECT_EQ(0u, USBIO_DriverCommand(0, (PUSBIO_REQUEST)&rq));
    EXPECT_EQ(0u, ksim_log_count());
}

TEST_F(TransportTest, VendorRequestSendsLowBytesAndCopiesAtMostTheLength) {
    ksim_set_register(dev, 0x24, 0x80);
    ksim_set_register(dev, 0x18, 0x51);
    UCHAR buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ULONG length = 2;
    ASSERT_TRUE(USBIO_VendorRequest(0, 0x1C0, 0x195, 0xABCD1824, 0x5678, buffer, &length));
    EXPECT_EQ(2u, length);
    EXPECT_EQ(0x80, buffer[0]);
    EXPECT_EQ(0x51, buffer[1]);
    EXPECT_EQ(0xEE, buffer[2]);
    EXPECT_EQ((Bytes{0xC0, 0x95, 0x24, 0x18, 0x78, 0x56, 2, 0}), SetupOf(Only()));

    // Null buffer with a length: success and nothing copied.
    length = 2;
    EXPECT_TRUE(USBIO_VendorRequest(0, 0xC0, REQ_READ_REG2, 0x1824, 0, nullptr, &length));
    EXPECT_EQ(0u, length);
    // No length: wLength 0 and success.
    ksim_log_clear();
    EXPECT_TRUE(USBIO_VendorRequest(0, 0x40, REQ_WRITE_REG2, 0x1825, 0xC300, nullptr, nullptr));
    EXPECT_EQ((Bytes{0x40, 0x9A, 0x25, 0x18, 0x00, 0xC3, 0, 0}), SetupOf(Only()));
    EXPECT_EQ(0xC3, ksim_get_register(dev, 0x18));
    EXPECT_EQ(0x00, ksim_get_register(dev, 0x25));
    // A length beyond the 32 data bytes of the reply is cut there.
    UCHAR wide[64];
    length = 64;
    EXPECT_TRUE(USBIO_VendorRequest(0, 0xC0, REQ_GET_STATUS, 0, 0, wide, &length));
    EXPECT_LE(length, 32u);
    // Failure.
    ksim_refuse(dev, USBIO_CMD_CONTROL, REQ_READ_REG2);
    length = 2;
    EXPECT_FALSE(USBIO_VendorRequest(0, 0xC0, REQ_READ_REG2, 0x1824, 0, buffer, &length));
}

TEST_F(TransportTest, UnpluggedDeviceFailsItsRequests) {
    ksim_unplug(dev);
    ULONG status;
    EXPECT_FALSE(USBIO_GetStatus(0, &status));
    EXPECT_FALSE(USBIO_ResetDevice(0));
    ksim_replug(dev);
    EXPECT_FALSE(USBIO_GetStatus(0, &status)) << "a handle from before the unplug stays dead";
    ASSERT_NE(INVALID_HANDLE_VALUE, USBIO_OpenDevice(0));
    EXPECT_TRUE(USBIO_GetStatus(0, &status));
}

} // namespace
