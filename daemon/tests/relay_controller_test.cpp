// Frames from the MCU through handle_uart_msg, with the phone, the aircraft and the serial
// port on socket pairs.
#include "handlers/controller.h"
#include "reassembly.h"
#include "relay_test_support.h"

using namespace relay_test;

namespace {

constexpr unsigned char N = 0x6E, B = 0x62;

int handle(Bytes f) {
    return handle_uart_msg(f.data(), 0, static_cast<int>(f.size()) - 1);
}

// A 0xC6 frame of 40 bytes with level v (bytes 8-9), position (latitude 21-24, longitude
// 25-28) and bytes 36, 37.
Bytes c6_frame(int v, int32_t lon = 0, int32_t lat = 0, unsigned char b36 = 0,
               unsigned char b37 = 0) {
    Bytes payload(34, 0); // offsets 4..37
    auto put = [&](int offset, unsigned char value) { payload[offset - 4] = value; };
    put(8, static_cast<unsigned char>(v >> 8));
    put(9, static_cast<unsigned char>(v));
    for (int k = 0; k < 4; ++k) {
        put(21 + k, static_cast<unsigned char>(static_cast<uint32_t>(lat) >> (24 - 8 * k)));
        put(25 + k, static_cast<unsigned char>(static_cast<uint32_t>(lon) >> (24 - 8 * k)));
    }
    put(36, b36);
    put(37, b37);
    return make_frame(B, 0xC6, payload);
}

const std::string TXPOWER = "iwconfig ath01 txpower 27";

// now_ms() as it was ms milliseconds ago, on the wrapping 32-bit clock.
int32_t ms_ago(uint32_t ms) {
    return static_cast<int32_t>(static_cast<uint32_t>(now_ms()) - ms);
}

} // namespace

struct RouteRow {
    unsigned char route, type;
    bool to_phone, to_air, to_mcu;
    int result_connected;    // both TCP peers connected
    int result_disconnected; // neither connected
};

class ControllerRouting : public RelayFixture, public ::testing::WithParamInterface<RouteRow> {};

TEST_P(ControllerRouting, EachPeerGetsExactlyWhatItsRouteSends) {
    const RouteRow &row = GetParam();
    Bytes f = sized_frame(row.route, row.type, 38);
    int result = handle(f);
    std::vector<std::string> none;
    EXPECT_EQ(row.to_phone ? std::vector<std::string>{text_of(f)} : none, phone.writes());
    EXPECT_EQ(row.to_air ? std::vector<std::string>{text_of(f)} : none, air.writes());
    EXPECT_EQ(row.to_mcu ? std::vector<std::string>{as_string(f)} : none, mcu.writes());
    if (row.to_phone)
        EXPECT_EQ(static_cast<int>(text_of(f).size()), result);
    else
        EXPECT_EQ(row.result_connected, result);

    // With neither TCP peer connected nothing reaches them; the serial echo still goes out.
    phone_connected = 0;
    air_connected = 0;
    EXPECT_EQ(row.result_disconnected, handle(f));
    EXPECT_EQ(none, phone.writes());
    EXPECT_EQ(none, air.writes());
    EXPECT_EQ(row.to_mcu ? std::vector<std::string>{as_string(f)} : none, mcu.writes());
    EXPECT_TRUE(fake_seam::lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ControllerRouting,
                         ::testing::Values(RouteRow{N, 0x10, true, false, false, 0, 0},
                                           RouteRow{N, 0xC6, true, false, false, 0, 0},
                                           RouteRow{B, 0xA3, true, false, false, 0, 0},
                                           RouteRow{B, 0xA4, true, false, false, 0, 0},
                                           RouteRow{B, 0xA5, true, false, false, 0, 0},
                                           RouteRow{B, 0x10, false, true, false, 0, -1},
                                           RouteRow{B, 0xA6, false, true, false, 0, -1},
                                           RouteRow{0xBF, 0x10, false, false, true, 0, 0},
                                           RouteRow{0x61, 0x10, false, false, false, -1, -1},
                                           RouteRow{0x63, 0x10, false, false, false, -1, -1},
                                           RouteRow{0x00, 0xC6, false, false, false, -1, -1}));

using ControllerFrames = RelayFixture;

TEST_F(ControllerFrames, EchoGoesNowhereWhenSerialPortClosed) {
    uart_fd = -1;
    EXPECT_EQ(0, handle(sized_frame(0xBF, 0x10, 10)));
    EXPECT_TRUE(mcu.writes().empty());
}

TEST_F(ControllerFrames, TooShortOrTooLongFramesAreRefusedWithoutOutput) {
    // Three bytes hold no type; 129 bytes have no text form.
    Bytes tiny = {0xB5, N, 0xAA};
    EXPECT_EQ(-1, handle(tiny));
    EXPECT_EQ(-1, handle(sized_frame(N, 0x10, 129)));
    EXPECT_EQ(-1, handle(sized_frame(B, 0x10, 129)));
    EXPECT_TRUE(phone.writes().empty());
    EXPECT_TRUE(air.writes().empty());
    // The largest frame with a text form still goes through.
    Bytes big = sized_frame(N, 0x10, 128);
    handle(big);
    EXPECT_EQ(std::vector<std::string>{text_of(big)}, phone.writes());
}

// The transmit-power raise at 21 and the single forwarding at 41, as a sequence of frames.
struct C6Step {
    int v;
    bool runs_txpower;
    bool to_air;
};

TEST_F(ControllerFrames, C6LevelThresholdsAndOneShotFlags) {
    const C6Step steps[] = {
        {20, false, false}, {0x0014, false, false}, {21, true, false},      {40, false, false},
        {41, false, true},  {41, false, false},     {0xFFFF, false, false},
    };
    for (const C6Step &step : steps) {
        SCOPED_TRACE(step.v);
        fake_seam::clear_lines();
        Bytes f = c6_frame(step.v);
        handle(f);
        EXPECT_EQ(step.runs_txpower ? std::vector<std::string>{TXPOWER}
                                    : std::vector<std::string>{},
                  fake_seam::lines());
        EXPECT_EQ(step.to_air ? std::vector<std::string>{text_of(f)} : std::vector<std::string>{},
                  air.writes());
        // Every 0xC6 frame goes to the phone as well.
        EXPECT_EQ(std::vector<std::string>{text_of(f)}, phone.writes());
    }
    EXPECT_EQ(1, txpower_raised.load());
    EXPECT_EQ(1, c6_sent_to_air);
}

TEST_F(ControllerFrames, C6At41FirstRaisesPowerAndForwardsInOneGo) {
    Bytes f = c6_frame(41);
    handle(f);
    EXPECT_EQ(std::vector<std::string>{TXPOWER}, fake_seam::lines());
    EXPECT_EQ(std::vector<std::string>{text_of(f)}, air.writes());
}

TEST_F(ControllerFrames, C6ForwardingIsUsedUpEvenWithoutAircraft) {
    air_connected = 0;
    phone_connected = 0;
    EXPECT_EQ(-1, handle(c6_frame(41)));
    EXPECT_EQ(1, c6_sent_to_air);
    air_connected = 1;
    handle(c6_frame(41));
    EXPECT_TRUE(air.writes().empty());
}

TEST_F(ControllerFrames, ShortC6FramesSkipTheFieldsTheyDoNotHold) {
    // Twelve bytes hold the level but no position and no restart bytes.
    Bytes f = make_frame(B, 0xC6, {0, 0, 0, 0, 0x00, 0x29});
    ASSERT_EQ(12u, f.size());
    wifi_mode = 2;
    country_code = 0;
    handle(f);
    EXPECT_EQ(std::vector<std::string>{TXPOWER}, fake_seam::lines());
    EXPECT_EQ(0, country_code.load());
    // Nine bytes: no level at all, so no raise; the frame still reaches the phone.
    fake_seam::clear_lines();
    txpower_raised = 0;
    phone.writes();
    Bytes g = make_frame(B, 0xC6, {0, 0, 0});
    handle(g);
    EXPECT_TRUE(fake_seam::lines().empty());
    EXPECT_EQ(std::vector<std::string>{text_of(g)}, phone.writes());
}

struct RegionRow {
    int32_t lon, lat;
    int region;
};

class RegionTable : public ::testing::TestWithParam<RegionRow> {};

TEST_P(RegionTable, BoxesIncludeTheirEdgesOnly) {
    EXPECT_EQ(GetParam().region, find_region(GetParam().lon, GetParam().lat));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, RegionTable,
    ::testing::Values(RegionRow{751468433, 140752447, 0}, RegionRow{1332439506, 576480752, 0},
                      RegionRow{751468432, 140752447, -1}, RegionRow{1332439507, 576480752, -1},
                      RegionRow{751468433, 140752446, -1}, RegionRow{1332439506, 576480753, -1},
                      RegionRow{-1241110017, 157916569, 1}, RegionRow{-673147802, 583888230, 1},
                      RegionRow{-1241110018, 157916569, -1}, RegionRow{-673147801, 583888230, -1},
                      RegionRow{-1241110017, 157916568, -1}, RegionRow{-673147802, 583888231, -1},
                      RegionRow{-80231075, 370672916, 2}, RegionRow{385333449, 719846311, 2},
                      RegionRow{-80231076, 370672916, -1}, RegionRow{385333450, 719846311, -1},
                      RegionRow{-80231075, 370672915, -1}, RegionRow{385333449, 719846312, -1},
                      RegionRow{0, 0, -1}));

TEST_F(ControllerFrames, CountryCodeFollowsPositionOnlyWithByte37Set) {
    const int32_t lon_us = -900000000, lat_us = 400000000; // inside box 1
    country_code = 0;
    handle(c6_frame(0, lon_us, lat_us, 0, 0x11));
    EXPECT_EQ(0, country_code.load());
    handle(c6_frame(0, lon_us, lat_us, 0, 0x10));
    EXPECT_EQ(1, country_code.load());
    handle(c6_frame(0, 0, 0, 0, 0x10)); // outside every box
    EXPECT_EQ(1, country_code.load());
    handle(c6_frame(0, 1000000000, 300000000, 0, 0x10)); // box 0
    EXPECT_EQ(0, country_code.load());
}

TEST_F(ControllerFrames, WifiRestartIsThrottledTo5000ms) {
    const std::vector<std::string> restart = {"iwpriv ath0 vap_ind 0", "wifi down && wifi up"};
    const std::vector<std::string> nothing;
    Bytes ask = c6_frame(0, 0, 0, 0xFE, 0x10);

    // Access point only: the request is ignored.
    handle(ask);
    EXPECT_EQ(nothing, fake_seam::lines());
    // Wrong byte 37: ignored.
    wifi_mode = 2;
    handle(c6_frame(0, 0, 0, 0xFE, 0x11));
    EXPECT_EQ(nothing, fake_seam::lines());

    txpower_raised = 1;
    c6_sent_to_air = 1;
    vap_mode_set = 1;
    handle(ask);
    EXPECT_EQ(restart, fake_seam::lines());
    EXPECT_EQ(0, txpower_raised.load());
    EXPECT_EQ(0, c6_sent_to_air);
    EXPECT_EQ(0, vap_mode_set.load());
    EXPECT_EQ(2, wifi_mode.load());
    EXPECT_NE(0, wifi_restart_time);

    // Within 5000 ms of the restart: nothing more.
    fake_seam::clear_lines();
    handle(ask);
    EXPECT_EQ(nothing, fake_seam::lines());
    // Just under 5000 ms later: still within.
    wifi_restart_time = ms_ago(4990);
    handle(ask);
    EXPECT_EQ(nothing, fake_seam::lines());
    EXPECT_NE(0, wifi_restart_time);
    // More than 5000 ms later: the stored time is cleared without a restart...
    wifi_restart_time = ms_ago(5001);
    handle(ask);
    EXPECT_EQ(nothing, fake_seam::lines());
    EXPECT_EQ(0, wifi_restart_time);
    // ...and the next request restarts again.
    handle(ask);
    EXPECT_EQ(restart, fake_seam::lines());
}

TEST_F(ControllerFrames, C7GetsPhoneFieldsOnlyWhilePhoneConnected) {
    for (int k = 0; k < PHONE_C7_BYTES_SIZE; ++k)
        phone_c7_bytes[k] = static_cast<unsigned char>(0xE1 + k);
    Bytes f = sized_frame(B, 0xC7, 38);

    phone_connected = 0;
    handle(f);
    EXPECT_EQ(std::vector<std::string>{text_of(f)}, air.writes());

    phone_connected = 1;
    Bytes expected = f;
    for (int k = 0; k < PHONE_C7_BYTES_SIZE; ++k)
        expected.at(24 + k) = static_cast<unsigned char>(0xE1 + k);
    refresh_checksum(expected); // byte 36 of a 38-byte frame
    handle(f);
    EXPECT_EQ(std::vector<std::string>{text_of(expected)}, air.writes());
    EXPECT_TRUE(phone.writes().empty());
}

TEST_F(ControllerFrames, ShortC7KeepsItsChecksumAndEndByteInPlace) {
    for (int k = 0; k < PHONE_C7_BYTES_SIZE; ++k)
        phone_c7_bytes[k] = static_cast<unsigned char>(0xE1 + k);
    // 30 bytes: payload ends at offset 27, so only bytes 24 to 27 are replaced.
    Bytes f = sized_frame(B, 0xC7, 30);
    Bytes expected = f;
    for (int k = 0; k < 4; ++k)
        expected.at(24 + k) = static_cast<unsigned char>(0xE1 + k);
    refresh_checksum(expected);
    handle(f);
    EXPECT_EQ(std::vector<std::string>{text_of(expected)}, air.writes());
    // 26 bytes: no payload byte at those offsets, the frame goes unchanged.
    Bytes g = sized_frame(B, 0xC7, 26);
    handle(g);
    EXPECT_EQ(std::vector<std::string>{text_of(g)}, air.writes());
}
