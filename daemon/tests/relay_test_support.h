// The relay handlers' fixture: the daemon's peers and the faked platform seam of DaemonTest, with
// every handler state and the text links' reassembly at their start values.
#ifndef ROVENDALE_TESTS_RELAY_TEST_SUPPORT_H
#define ROVENDALE_TESTS_RELAY_TEST_SUPPORT_H

#include "main.h"
#include "support.h"

#include <cstring>

namespace relay_test {

using namespace rovendale_test;

class RelayFixture : public DaemonTest {
  protected:
    Peer &phone = peers_.phone;
    Peer &air = peers_.air;
    Peer &mcu = peers_.mcu;

    void SetUp() override {
        DaemonTest::SetUp();
        c6_sent_to_air = 0;
        wifi_restart_time = 0;
        country_code = 1;
        last_phone_seq = 0;
        memset(phone_c7_bytes, 0, sizeof(phone_c7_bytes));
        srv_sock_buf_index = phone_last_finished = phone_begin_found = phone_begin_index = 0;
        air_sock_buf_index = air_last_finished = air_begin_found = air_begin_index = 0;
    }
};

} // namespace relay_test

#endif
