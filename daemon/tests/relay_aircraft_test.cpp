// Frames from the aircraft through handle_air_msg, with the phone and the serial port on
// socket pairs.
#include "handlers/aircraft.h"
#include "relay_test_support.h"

using namespace relay_test;

namespace {

// The whole vector is passed as one frame; last is the index of its final byte, size - 1.
int handle(Bytes f) {
    return handle_air_msg(f.data(), 0, static_cast<int>(f.size()) - 1);
}

// The payload starts at frame offset 4, so payload[8 - 4] is frame byte 8. The level is big-endian
// in bytes 8 and 9: v = 300 gives 0x01, 0x2C.
Bytes c6_with_level(unsigned char route, int v) {
    Bytes payload(20, 0);
    payload[8 - 4] = static_cast<unsigned char>(v >> 8);
    payload[9 - 4] = static_cast<unsigned char>(v);
    return make_frame(route, 0xC6, payload);
}

const std::vector<std::string> TXPOWER = {"iwconfig ath01 txpower 27"};
const std::vector<std::string> NONE;

} // namespace

struct AirRow {
    unsigned char route, type;
    bool to_mcu;
};

class AircraftRouting : public RelayFixture, public ::testing::WithParamInterface<AirRow> {};

// With the phone connected the handler returns the length of the frame's text form.
TEST_P(AircraftRouting, EveryFrameReachesThePhoneAndOnlyBC6TheMcu) {
    Bytes f = sized_frame(GetParam().route, GetParam().type, 38);
    EXPECT_EQ(static_cast<int>(text_of(f).size()), handle(f));
    EXPECT_EQ(std::vector<std::string>{text_of(f)}, phone.writes());
    EXPECT_EQ(GetParam().to_mcu ? std::vector<std::string>{as_string(f)} : NONE, mcu.writes());

    // Without a phone the frame is dropped silently; the MCU copy does not depend on it.
    phone_connected = 0;
    // With phone_connected cleared the result drops to 0 and the phone gets nothing, while the MCU
    // copy is unchanged.
    EXPECT_EQ(0, handle(f));
    EXPECT_EQ(NONE, phone.writes());
    EXPECT_EQ(GetParam().to_mcu ? std::vector<std::string>{as_string(f)} : NONE, mcu.writes());
}

// Only route 0x62 with type 0xC6 is copied to the MCU; type 0xC6 on route 0x61, and other types on
// route 0x62, are not.
INSTANTIATE_TEST_SUITE_P(Table, AircraftRouting,
                         ::testing::Values(AirRow{0x61, 0x10, false}, AirRow{0x62, 0x10, false},
                                           AirRow{0x62, 0xC7, false}, AirRow{0x6E, 0xD2, false},
                                           AirRow{0xBF, 0x10, false}, AirRow{0x00, 0x00, false},
                                           AirRow{0x61, 0xC6, false}, AirRow{0x62, 0xC6, true}));

using AircraftFrames = RelayFixture;

// Level 20 runs nothing and 21 runs the command. txpower_raised then blocks a rerun at 300. After
// the flag is reset, route 0x61 still runs nothing, so the raise depends on the route as well as
// the level.
TEST_F(AircraftFrames, C6RaisesTransmitPowerOnceFrom21) {
    handle(c6_with_level(0x62, 20));
    EXPECT_EQ(NONE, fake_seam::lines());
    handle(c6_with_level(0x62, 21));
    EXPECT_EQ(TXPOWER, fake_seam::lines());
    EXPECT_EQ(1, txpower_raised.load());
    handle(c6_with_level(0x62, 300));
    EXPECT_EQ(TXPOWER, fake_seam::lines());
    // Not for a 0xC6 frame of another route.
    txpower_raised = 0;
    handle(c6_with_level(0x61, 300));
    EXPECT_EQ(TXPOWER, fake_seam::lines());
}

TEST_F(AircraftFrames, ShortC6HasNoLevelButStillGoesToMcuAndPhone) {
    // Three payload bytes give a nine-byte frame, so byte 9 of the level is absent and no raise is
    // attempted.
    Bytes f = make_frame(0x62, 0xC6, {0x00, 0x7F, 0x7F}); // 9 bytes, no byte 9
    handle(f);
    EXPECT_EQ(NONE, fake_seam::lines());
    EXPECT_EQ(std::vector<std::string>{as_string(f)}, mcu.writes());
    EXPECT_EQ(std::vector<std::string>{text_of(f)}, phone.writes());
}

TEST_F(AircraftFrames, FrameWithoutTextFormIsNotRelayed) {
    // A 129-byte frame has no text form, so it returns -1 and nothing is written; 128 bytes is the
    // largest that is relayed.
    EXPECT_EQ(-1, handle(sized_frame(0x61, 0x10, 129)));
    EXPECT_EQ(NONE, phone.writes());
    Bytes largest = sized_frame(0x61, 0x10, 128);
    handle(largest);
    EXPECT_EQ(std::vector<std::string>{text_of(largest)}, phone.writes());
}
