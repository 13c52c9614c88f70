// Frames from the phone: text as the phone link reads it, through the phone reassembly into
// handle_phone_msg, with the aircraft, the serial port and the phone's own socket on socket
// pairs.
#include "commands/upgrade.h"
#include "handlers/phone.h"
#include "link.h"
#include "reassembly.h"
#include "relay_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <atomic>
#include <cstdio>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace relay_test;

namespace {

// The phone link's part: append what was read to the receive buffer, hand it to the parser.
void phone_sends(const std::string &text) {
    ASSERT_LE(srv_sock_buf_index + static_cast<int>(text.size()), SRV_SOCK_BUF_SIZE);
    memcpy(srv_sock_buf + srv_sock_buf_index, text.data(), text.size());
    parse_phone_msg(static_cast<int>(text.size()));
}

void phone_sends(const Bytes &frame) {
    phone_sends(text_of(frame));
}

const std::vector<std::string> NONE;

} // namespace

// Local queries and the exact text each reply has, all in one write.
struct ReplyRow {
    const char *request;
    int progress;
    const char *reply;
};

class PhoneReplies : public RelayFixture, public ::testing::WithParamInterface<ReplyRow> {};

TEST_P(PhoneReplies, QueryIsAnsweredWithOneWriteOfTheReplyText) {
    upgrade_process = GetParam().progress;
    phone_sends(std::string(GetParam().request) + "\r\n");
    EXPECT_EQ(std::vector<std::string>{std::string(GetParam().reply) + "\r\n"}, phone.writes());
    EXPECT_EQ(NONE, air.writes());
    EXPECT_EQ(NONE, mcu.writes());
    upgrade_process = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhoneReplies,
    ::testing::Values(
        // Firmware version, offset-4 byte 0x01: 32 bytes with CR LF.
        ReplyRow{"B56E0506011CAA", 0, "B56E0D06015433573730373135F2AA"},
        // Lowercase digits are read the same; the reply is uppercase.
        ReplyRow{"b56e0506011caa", 0, "B56E0D06015433573730373135F2AA"},
        // Hardware version: length byte 0x15, 23 bytes, payload "T3HARD:YT3W60825".
        ReplyRow{"B56E0507011EAA", 0, "B56E1507015433484152443A595433573630383235DFAA"},
        // Upgrade progress, before any upgrade and at 42 %.
        ReplyRow{"B56E05D207BAAA", 0, "B56E06D207009CAA"},
        ReplyRow{"B56E05D201B4AA", 42, "B56E06D2012ABAAA"}));

TEST_F(RelayFixture, VersionQueryOfOtherLengthGoesToTheController) {
    Bytes f = make_frame(0x6E, 0x06, {0x01, 0x00}); // length byte 6
    phone_sends(f);
    EXPECT_EQ(NONE, phone.writes());
    EXPECT_EQ(std::vector<std::string>{as_string(f)}, mcu.writes());
}

TEST_F(RelayFixture, QueryWithoutPhoneWritesNothing) {
    phone_connected = 0;
    phone_sends(std::string("B56E0506011CAA\r\n"));
    EXPECT_EQ(NONE, phone.writes());
    EXPECT_EQ(NONE, mcu.writes());
}

// Where a phone frame goes, by route byte and type.
struct PhoneRouteRow {
    unsigned char route, type;
    bool to_air, to_mcu;
};

class PhoneRouting : public RelayFixture, public ::testing::WithParamInterface<PhoneRouteRow> {};

TEST_P(PhoneRouting, EachPeerGetsExactlyWhatTheRouteSends) {
    const PhoneRouteRow &row = GetParam();
    Bytes f = sized_frame(row.route, row.type, 38);
    f[4] = 0x5A;
    refresh_checksum(f);
    phone_sends(f);
    EXPECT_EQ(row.to_air ? std::vector<std::string>{text_of(f)} : NONE, air.writes());
    EXPECT_EQ(row.to_mcu ? std::vector<std::string>{as_string(f)} : NONE, mcu.writes());
    EXPECT_EQ(NONE, phone.writes());
    EXPECT_EQ(0x5Au, last_phone_seq.load()); // whatever the route

    // Aircraft gone: its copy is dropped, the controller's still goes out.
    air_connected = 0;
    phone_sends(f);
    EXPECT_EQ(NONE, air.writes());
    EXPECT_EQ(row.to_mcu ? std::vector<std::string>{as_string(f)} : NONE, mcu.writes());
}

INSTANTIATE_TEST_SUITE_P(Table, PhoneRouting,
                         ::testing::Values(PhoneRouteRow{0x61, 0x10, true, false},
                                           PhoneRouteRow{0x63, 0x10, true, false},
                                           PhoneRouteRow{0x64, 0xC7, true, false},
                                           PhoneRouteRow{0x62, 0x10, true, true},
                                           PhoneRouteRow{0x62, 0xC6, true, true},
                                           PhoneRouteRow{0x6E, 0x10, false, true},
                                           PhoneRouteRow{0x6E, 0xAA, false, true},
                                           PhoneRouteRow{0x41, 0x10, false, false},
                                           PhoneRouteRow{0x6F, 0xD2, false, false},
                                           PhoneRouteRow{0xBF, 0x10, false, false}));

TEST_F(RelayFixture, RouteBGoesToAircraftFirstThenController) {
    // One socket for both peers shows the order of the two writes.
    uart_fd = air.daemon_end();
    Bytes f = sized_frame(0x62, 0x10, 20);
    phone_sends(f);
    EXPECT_EQ((std::vector<std::string>{text_of(f), as_string(f)}), air.writes());
}

// Frames of one read to the same peer leave in one write, unchanged and in order; a frame for
// another peer in between (the serial port here, on the same socket to show the order) first
// has the held ones written, so each peer sees its frames exactly as before and the writes
// across peers keep their order.
TEST_F(RelayFixture, FramesOfOnePassToOnePeerLeaveInOneWriteInOrder) {
    uart_fd = air.daemon_end();
    std::vector<Bytes> a;
    for (int k = 0; k < 5; k++)
        a.push_back(sized_frame(k == 2 ? 0x62 : 0x61, 0x10, 20 + 6 * k));
    std::string read;
    for (const Bytes &f : a)
        read += text_of(f);
    phone_sends(read);
    EXPECT_EQ((std::vector<std::string>{text_of(a[0]) + text_of(a[1]) + text_of(a[2]),
                                        as_string(a[2]), text_of(a[3]) + text_of(a[4])}),
              air.writes());

    // A single frame leaves when its pass ends, in a write of its own.
    phone_sends(a[4]);
    EXPECT_EQ(std::vector<std::string>{text_of(a[4])}, air.writes());
}

// ---- Bursts: the phone sends more than one read takes -----------------------------------------

namespace {

// Frames of slightly varying length with their number in the payload, for the aircraft.
std::string burst_text(int frames) {
    std::string text;
    for (int k = 0; k < frames; k++) {
        Bytes payload(static_cast<size_t>(28 + k % 7), 0x41);
        payload[0] = static_cast<unsigned char>(k >> 8);
        payload[1] = static_cast<unsigned char>(k);
        text += text_of(make_frame(0x61, 0x10, payload));
    }
    return text;
}

// Whole frames that come to exactly ten buffers' worth: every read fills all its room, and
// nothing but the next wait can tell that the burst is over. More than the hold bound, so that
// the burst is written twice.
std::string full_reads() {
    std::string one;
    for (int k = 0; k < 26; k++)
        one += text_of(sized_frame(0x61, 0x10, 38)); // 78 characters each
    one += text_of(sized_frame(0x61, 0x10, 9));      // 20
    std::string ten;
    for (int k = 0; k < 10; k++)
        ten += one;
    return ten;
}

struct BurstRow {
    const char *name;
    std::string text;
};

// The phone's connection as a byte stream: reads fill their room, unlike the message-keeping
// peers of the fixture.
class PhoneStream : public RelayFixture {
  protected:
    void SetUp() override {
        RelayFixture::SetUp();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, stream_));
        set_nonblocking(stream_[0], 1);
        phone_sock = stream_[0];
    }
    void TearDown() override {
        phone_sock = phone.daemon_end();
        close(stream_[0]);
        close(stream_[1]);
        RelayFixture::TearDown();
    }
    // The phone link's thread: wait, read, pass, until all of text has been read.
    bool serve_reads(const std::string &text) {
        EXPECT_EQ(static_cast<ssize_t>(text.size()), send(stream_[1], text.data(), text.size(), 0));
        size_t taken = 0;
        while (taken < text.size()) {
            int waited = link_wait(phone_link, stream_[0]);
            EXPECT_TRUE(waited == LINK_READABLE || waited == LINK_INTERRUPTED) << waited;
            if (waited != LINK_READABLE)
                continue;
            ssize_t got = link_read(phone_link, stream_[0]);
            if (got <= 0) {
                ADD_FAILURE() << "read " << got;
                return false;
            }
            taken += static_cast<size_t>(got);
            parse_phone_msg(static_cast<int>(got));
        }
        return true;
    }
    int stream_[2] = {-1, -1};
};

// The frames of reads that filled the buffer are held for the next pass, up to the bound, and
// the rest leaves as soon as a read finds the socket drained: few writes, every frame in order.
TEST_F(PhoneStream, FramesOfFullReadsLeaveTogetherUpToTheBoundAndAllOnceDrained) {
    std::string text = burst_text(700); // some 53 KB: about 26 reads, the last one short
    ASSERT_TRUE(serve_reads(text));
    std::vector<std::string> writes = air.writes();
    std::string joined;
    for (const std::string &w : writes)
        joined += w;
    EXPECT_TRUE(text == joined) << "frames lost, changed or out of order";
    ASSERT_GE(writes.size(), 3u);
    EXPECT_LE(writes.size(), 4u);
    for (size_t k = 0; k + 1 < writes.size(); k++) {
        EXPECT_GE(writes[k].size(), static_cast<size_t>(LINK_HOLD_BYTES)) << k;
        EXPECT_LE(writes[k].size(), static_cast<size_t>(LINK_HOLD_BYTES + SRV_SOCK_BUF_SIZE)) << k;
    }
}

// The aircraft on loopback TCP, holding back its acknowledgements as TCP peers do (40 ms and
// more). Nagle's algorithm keeps the daemon's later writes of a burst until the aircraft
// acknowledges; the end of a burst must not wait for that.
class PhoneBurst : public PhoneStream, public ::testing::WithParamInterface<BurstRow> {
  protected:
    void SetUp() override {
        PhoneStream::SetUp();
        int lst = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        ASSERT_EQ(0, bind(lst, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
        ASSERT_EQ(0, listen(lst, 1));
        ASSERT_EQ(0, getsockname(lst, reinterpret_cast<sockaddr *>(&addr), &len));
        daemon_end_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(0, connect(daemon_end_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
        aircraft_ = accept(lst, nullptr, nullptr);
        close(lst);
        ASSERT_GE(aircraft_, 0);
        int delayed = 0;
        ASSERT_EQ(0, setsockopt(aircraft_, IPPROTO_TCP, TCP_QUICKACK, &delayed, sizeof(delayed)));
        set_nonblocking(daemon_end_, 1);
        air_sock_fd = daemon_end_;
    }
    void TearDown() override {
        air_sock_fd = air.daemon_end();
        close(daemon_end_);
        close(aircraft_);
        PhoneStream::TearDown();
    }
    // serve_reads, then the thread's next wait, which ends on its one-second timeout here.
    // Returns what had arrived at the aircraft once the thread slept in that wait, taken without
    // reading (a read could acknowledge and so release the rest); -1 when it never slept.
    int serve(const std::string &text) {
        if (!serve_reads(text))
            return -1;
        std::atomic<int> arrived{-1};
        long tid = syscall(SYS_gettid);
        std::thread watch([&] {
            std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
            for (int k = 0; k < 5000 && !sleeping(stat); k++)
                usleep(200);
            int n = -1;
            if (sleeping(stat) && ioctl(aircraft_, FIONREAD, &n) == 0)
                arrived = n;
        });
        EXPECT_EQ(LINK_WAIT_TIMEOUT, link_wait(phone_link, stream_[0]));
        watch.join();
        return arrived;
    }
    static bool sleeping(const std::string &stat) {
        FILE *f = fopen(stat.c_str(), "r");
        char line[512] = "";
        bool got = f != nullptr && fgets(line, sizeof(line), f) != nullptr;
        if (f != nullptr)
            fclose(f);
        const char *state = got ? strrchr(line, ')') : nullptr;
        return state != nullptr && state[1] == ' ' && state[2] == 'S';
    }
    int daemon_end_ = -1, aircraft_ = -1;
};

} // namespace

TEST_P(PhoneBurst, EndOfBurstDoesNotWaitForTheAircraftsAcknowledgement) {
    const std::string &text = GetParam().text;
    EXPECT_EQ(static_cast<int>(text.size()), serve(text)) << "the end of the burst is held back";
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(aircraft_, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(text == got) << "frames lost, changed or out of order";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhoneBurst,
    ::testing::Values(BurstRow{"LastReadShort", burst_text(300)}, // some 23 KB: a dozen reads
                      BurstRow{"LastReadFull", full_reads()}),
    [](const ::testing::TestParamInfo<BurstRow> &row) { return std::string(row.param.name); });

TEST_F(RelayFixture, RouteBSkipsClosedSerialPort) {
    uart_fd = -1;
    Bytes f = sized_frame(0x62, 0x10, 20);
    phone_sends(f);
    EXPECT_EQ(std::vector<std::string>{text_of(f)}, air.writes());
}

TEST_F(RelayFixture, LowercaseFrameReachesAircraftInUppercase) {
    Bytes f = sized_frame(0x61, 0x10, 12);
    std::string lower = text_of(f);
    for (char &c : lower)
        c = static_cast<char>(tolower(c));
    phone_sends(lower);
    EXPECT_EQ(std::vector<std::string>{text_of(f)}, air.writes());
}

// Route-'b' 0xC7 frames: stored for the controller's own 0xC7 frames, and sent to the
// aircraft only when byte 12 or 13 asks for it.
struct C7Row {
    unsigned char b12, b13;
    bool to_air;
};

class PhoneC7 : public RelayFixture, public ::testing::WithParamInterface<C7Row> {};

TEST_P(PhoneC7, StoresBytes24To32AndSelectsAircraftByBytes12And13) {
    Bytes f = sized_frame(0x62, 0xC7, 38);
    f[12] = GetParam().b12;
    f[13] = GetParam().b13;
    refresh_checksum(f);
    phone_sends(f);
    EXPECT_EQ(std::vector<std::string>{as_string(f)}, mcu.writes());
    EXPECT_EQ(GetParam().to_air ? std::vector<std::string>{text_of(f)} : NONE, air.writes());
    EXPECT_EQ(0, memcmp(phone_c7_bytes, f.data() + 24, PHONE_C7_BYTES_SIZE));
}

INSTANTIATE_TEST_SUITE_P(Table, PhoneC7,
                         ::testing::Values(C7Row{0x00, 0x00, false}, C7Row{0xB9, 0x00, true},
                                           C7Row{0xBD, 0x00, true}, C7Row{0xB4, 0x00, true},
                                           C7Row{0x00, 0xAC, true}, C7Row{0x00, 0xA5, true},
                                           C7Row{0xB5, 0xAB, false}));

TEST_F(RelayFixture, ShortC7StoresAndTestsOnlyItsPayload) {
    memset(phone_c7_bytes, 0x77, sizeof(phone_c7_bytes));
    // 30 bytes: payload up to offset 27; bytes 24 to 27 are stored, the rest keep their value.
    Bytes f = sized_frame(0x62, 0xC7, 30);
    phone_sends(f);
    for (int k = 0; k < PHONE_C7_BYTES_SIZE; ++k)
        EXPECT_EQ(k < 4 ? f[24 + k] : 0x77, phone_c7_bytes[k]) << k;
    mcu.writes();
    // 14 bytes: byte 12 is the checksum, byte 13 the end byte; neither selects the aircraft,
    // even when the checksum looks like a selector.
    Bytes g = make_frame(0x62, 0xC7, Bytes(8, 0x00));
    ASSERT_EQ(14u, g.size());
    g[12] = 0xB9;
    EXPECT_EQ(0, handle_phone_msg(g.data(), 0, 13));
    EXPECT_EQ(NONE, air.writes());
    EXPECT_EQ(std::vector<std::string>{as_string(g)}, mcu.writes());
}

TEST_F(RelayFixture, FramesWithoutTextFormAreNotRelayedToAircraft) {
    // 129 bytes have no text form; 128 have. The 0xC7 relay area holds 127.
    phone_sends(sized_frame(0x61, 0x10, 129));
    EXPECT_EQ(NONE, air.writes());
    Bytes largest = sized_frame(0x61, 0x10, 128);
    phone_sends(largest);
    EXPECT_EQ(std::vector<std::string>{text_of(largest)}, air.writes());

    Bytes c7 = sized_frame(0x62, 0xC7, 128);
    c7[12] = 0xB9;
    refresh_checksum(c7);
    phone_sends(c7);
    EXPECT_EQ(NONE, air.writes());
    EXPECT_EQ(std::vector<std::string>{as_string(c7)}, mcu.writes());
    Bytes c7_fits = sized_frame(0x62, 0xC7, 127);
    c7_fits[12] = 0xB9;
    refresh_checksum(c7_fits);
    phone_sends(c7_fits);
    EXPECT_EQ(std::vector<std::string>{text_of(c7_fits)}, air.writes());
}

TEST_F(RelayFixture, TooShortFrameIsDropped) {
    // Four bytes carry no offset-4 byte to echo.
    unsigned char f[4] = {0xB5, 0x61, 0x02, 0xAA};
    last_phone_seq = 9;
    EXPECT_EQ(-1, handle_phone_msg(f, 0, 3));
    EXPECT_EQ(9u, last_phone_seq.load());
    EXPECT_EQ(NONE, air.writes());
}
