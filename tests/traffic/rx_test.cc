// The receive test frame by frame: which pattern a frame belongs to, error frames, sets, the
// report line and a full pattern table.
#include "traffic/rx.h"

#include <gtest/gtest.h>
#include <linux/can/error.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/clocks.h"
#include "core/config.h"
#include "traffic/device.h"
#include "traffic/namecache.h"
#include "tests/traffic/rx_fixture.h"

namespace {

// A pair of frames received in turn. second_bytes is the size given for the second receive,
// CAN_MTU or CANFD_MTU, and same_pattern says whether that frame must land in the first one's
// record or open its own.
struct match_case {
  const char* what;
  struct canfd_frame first;
  int first_if;
  struct canfd_frame second;
  int second_if;
  int second_bytes;
  bool same_pattern;
};

TEST_F(Rx, PatternMatching) {
  const match_case cases[] = {
      {"identical", make_frame(0x123, {1, 2}), 3, make_frame(0x123, {1, 2}), 3, CAN_MTU, true},
      {"short frame against a longer pattern", make_frame(0x123, {0x11, 0x22, 3, 4, 5, 6, 7, 8}), 3,
       make_frame(0x123, {0x11, 0x22}), 3, CAN_MTU, true},
      {"zero-padded long frame against a short pattern", make_frame(0x123, {0x11, 0x22}), 3,
       make_frame(0x123, {0x11, 0x22, 0, 0, 0, 0, 0, 0}), 3, CAN_MTU, true},
      {"long frame with other tail bytes", make_frame(0x123, {0x11, 0x22}), 3,
       make_frame(0x123, {0x11, 0x22, 0, 1}), 3, CAN_MTU, false},
      {"different payload", make_frame(0x123, {1, 2}), 3, make_frame(0x123, {1, 3}), 3, CAN_MTU,
       false},
      {"extended twin", make_frame(0x123, {1, 2}), 3, make_frame(CAN_EFF_FLAG | 0x123, {1, 2}), 3,
       CAN_MTU, false},
      {"remote twin", make_frame(0x123, {}), 3, make_frame(CAN_RTR_FLAG | 0x123, {}), 3, CAN_MTU,
       false},
      {"other interface", make_frame(0x123, {1, 2}), 3, make_frame(0x123, {1, 2}), 4, CAN_MTU,
       false},
      {"CAN FD frame of a classic pattern", make_frame(0x123, {1, 2}), 3, make_frame(0x123, {1, 2}),
       3, CANFD_MTU, true},
      {"flags byte not compared", make_frame(0x123, {1, 2}), 3,
       [] {
         // The flags are set after the frame is built, so BRS is the one field that differs from
         // the first frame, and both must still count in one record.
         auto f = make_frame(0x123, {1, 2});
         f.flags = CANFD_BRS;
         return f;
       }(),
       3, CANFD_MTU, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the frames of the case before would show up in st.frames and device[0].
    reset();
    EXPECT_EQ(receive(c.first, c.first_if), rx_frame_result::data_frame);
    EXPECT_EQ(receive(c.second, c.second_if, c.second_bytes), rx_frame_result::data_frame);
    EXPECT_EQ(st.frames, 2u);
    if (c.same_pattern) {
      EXPECT_EQ(patterns(), 1);
      EXPECT_EQ(device[0].count, 2u);
    } else {
      // Records are taken in order of first arrival, so the second frame must be in device[1] with
      // its own identifier, flags included, its interface and its length: 4 in the tail case,
      // against the pattern's 2.
      EXPECT_EQ(patterns(), 2);
      EXPECT_EQ(device[0].count, 1u);
      EXPECT_EQ(device[1].count, 1u);
      EXPECT_EQ(device[1].can_id, c.second.can_id);
      EXPECT_EQ(device[1].ifindex, c.second_if);
      EXPECT_EQ(device[1].data_len, c.second.len);
    }
    EXPECT_EQ(printed(), "");
  }
}

TEST_F(Rx, ClassicFrameNeverReadsPastItsEightDataBytes) {
  // Leftovers of an earlier CAN FD frame sit behind the classic data in the receive buffer.
  auto f = make_frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  receive(f, 3, CAN_MTU);
  // The frame holds 12 bytes, but a receive of CAN_MTU carries 8 at most, so the length is cut to
  // 8 and data[8], where the frame had a 9, stays 0.
  EXPECT_EQ(device[0].data_len, 8);
  EXPECT_EQ(device[0].data[8], 0);
  // The same eight bytes without the leftovers join the first record only if bytes 9 to 12 played
  // no part in the pattern.
  receive(make_frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8}), 3, CAN_MTU);
  EXPECT_EQ(device[0].count, 2u);
}

TEST_F(Rx, CountsStayExactOverManyFrames) {
  const struct canfd_frame kinds[] = {
      make_frame(0x10, {0x00}), make_frame(0x10, {0x10}), make_frame(CAN_EFF_FLAG | 0x10, {0x00}),
      make_frame(0x7FF, {}), make_frame(CAN_RTR_FLAG | 0x10, {}, 1),
  };
  const int ifindexes[] = {3, 9};
  std::map<std::pair<int, int>, uint64_t> want;
  std::vector<std::pair<int, int>> first_seen;
  uint32_t lcg = 12345;
  for (int i = 0; i < 100000; i++) {
    lcg = lcg * 1103515245 + 12345;
    // Kind and interface come from different bits of the state. The first step gives 0xD3DC167E:
    // 0xD3DC % 5 is 1 and bit 8 is 0, so the first frame is kinds[1] on interface 3.
    int k = (lcg >> 16) % 5, ifx = ifindexes[(lcg >> 8) & 1];
    // The map makes a missing pair with count 0, so the old value is 0 just once per pair, and
    // first_seen ends up in the order in which the receiver opens its records.
    if (want[{k, ifx}]++ == 0) first_seen.push_back({k, ifx});
    ASSERT_EQ(receive(kinds[k], ifx), rx_frame_result::data_frame);
  }
  ASSERT_EQ(patterns(), 10);
  EXPECT_EQ(st.frames, 100000u);
  for (int i = 0; i < 10; i++) {
    auto [k, ifx] = first_seen[i];
    EXPECT_EQ(device[i].can_id, kinds[k].can_id) << i;
    EXPECT_EQ(device[i].ifindex, ifx) << i;
    EXPECT_EQ(device[i].count, want[first_seen[i]]) << i;
  }
}

TEST_F(Rx, ErrorFramesGoToTheReservedRecordsAndArePrinted) {
  // Bus-off counts as an error, the other two as warnings. The controller frame needs 0x08 in
  // data[1] for its TX warning text; the missing acknowledgement is printed without a name but is
  // counted as well.
  EXPECT_EQ(receive(make_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0})),
            rx_frame_result::error_frame);
  EXPECT_EQ(receive(make_frame(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, 0x08, 0, 0, 0, 0, 0, 0})),
            rx_frame_result::error_frame);
  EXPECT_EQ(receive(make_frame(CAN_ERR_FLAG | CAN_ERR_ACK, {0, 0, 0, 0, 0, 0, 0, 0})),
            rx_frame_result::error_frame);
  EXPECT_EQ(printed(),
            "\n[can0]: [0]: BUS-OFF(err*) 040#0000000000000000\n"
            "\n[can0]: [0]: CRTL-TX(warn) 004#0008000000000000\n"
            "\n[can0]: [0]: 020#0000000000000000\n");
  EXPECT_EQ(device[ERR_FRAME_RECORD].count, 1u);
  EXPECT_EQ(device[WARN_FRAME_RECORD].count, 2u);
  EXPECT_EQ(st.frames, 0u);
  EXPECT_EQ(patterns(), 0);
}

TEST_F(Rx, ErrorFrameNamedByItsInterfaceInAllInterfacesMode) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  // In this mode the interface index passed with the frame, here 1, decides the name in the
  // brackets; the socket handed on need not be a CAN socket.
  is_any_dev = 1;
  auto f = make_frame(CAN_ERR_FLAG | CAN_ERR_RESTARTED, {0, 0, 0, 0, 0, 0, 0, 0});
  rx_handle_frame(st, &f, CAN_MTU, 1, sock, out);
  // The name as the C library finds it, not through the lookup under test.
  char name[IF_NAMESIZE];
  ASSERT_NE(if_indextoname(1, name), nullptr) << strerror(errno);
  EXPECT_EQ(printed(), "\n[" + std::string(name) + "]: [0]: BUS-RESTART(err*) 100#0000000000000000\n");
  close(sock);
}

TEST_F(Rx, OddSizedReceiveIsReportedAndNotCounted) {
  // The two sizes accepted are CAN_MTU, 16, and CANFD_MTU, 72; the list tries one byte either side
  // of both, an empty receive and a short piece.
  for (int n : {0, 5, 15, 17, 71, 73}) {
    EXPECT_EQ(receive(make_frame(0x1, {1}), 3, n), rx_frame_result::pending);
    EXPECT_EQ(printed(), "do_rx pending: " + std::to_string(n) + "\n");
  }
  EXPECT_EQ(st.frames, 0u);
  EXPECT_EQ(patterns(), 0);
}

TEST_F(Rx, RateTimerFollowsFramesUntilTheFirstDataFrame) {
  // A zeroed timer is the marker: a restart shows as a nonzero tv_sec. It is zeroed again before
  // each step to be judged.
  st.rate_timer = {};
  receive(make_frame(CAN_ERR_FLAG, {0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(st.rate_timer.tv_sec, 0) << "error frame before any data frame restarts the timer";
  st.rate_timer = {};
  receive(make_frame(0x1, {}));
  EXPECT_NE(st.rate_timer.tv_sec, 0) << "first data frame restarts the timer";
  st.rate_timer = {};
  // A data frame has been seen by now, so neither another one nor an error frame may move the
  // start of the interval.
  receive(make_frame(0x1, {}));
  receive(make_frame(CAN_ERR_FLAG, {0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(st.rate_timer.tv_sec, 0) << "later frames leave the interval alone";
}

TEST_F(Rx, Sets) {
  // patterns in use, error count, warning count -> sets
  const std::tuple<int, int, int, int> cases[] = {
      {0, 0, 0, 0},       {1, 0, 0, 1},       {5, 3, 2, 5},       {2047, 1, 1, 2047},
      {2048, 0, 0, 2048}, {2048, 0, 1, 2048}, {2048, 1, 0, 2049}, {2048, 1, 1, 2050},
  };
  // Error and warning records add to the sets only when 2048 patterns are in use, one each if
  // their count is not zero: 2048 with 1 and 1 gives 2050, but 2047 with 1 and 1 stays 2047.
  for (auto [k, err, warn, sets] : cases) {
    device_setup_rx();
    for (int i = 0; i < k; i++) {
      device[i].in_use = 1;
      device[i].count = 1;
    }
    device[ERR_FRAME_RECORD].count = err;
    device[WARN_FRAME_RECORD].count = warn;
    EXPECT_EQ(rx_sets(), sets) << k << " " << err << " " << warn;
  }
}

TEST_F(Rx, ReportLine) {
  for (int i = 0; i < 1000; i++) receive(make_frame(0x1, {static_cast<uint8_t>(i % 2)}));
  device[ERR_FRAME_RECORD].count = 2;
  device[WARN_FRAME_RECORD].count = 3;

  rx_report(st, 1500000, out);  // 666.66 f/s, truncated
  EXPECT_EQ(printed(),
            ERASE + "RX: 1000, ERR: 2, WARN: 3, rate: 666.00 f/sec, sets: 2, max_rx_set: 1");
  EXPECT_EQ(st.last_reported, 1000u);

  for (int i = 0; i < 250; i++) receive(make_frame(0x1, {0}));
  // Only the 250 frames since the last report count: 250 * 1000000 / 1000001 is 249.99, cut to
  // 249.
  rx_report(st, 1000001, out);
  EXPECT_EQ(printed(),
            ERASE + "RX: 1250, ERR: 2, WARN: 3, rate: 249.00 f/sec, sets: 2, max_rx_set: 1");

  rx_report(st, 2000000, out);
  EXPECT_EQ(printed(),
            ERASE + "RX: 1250, ERR: 2, WARN: 3, rate: 0.00 f/sec, sets: 2, max_rx_set: 1");
}

TEST_F(Rx, FullTableStillCountsKnownPatternsAndRefusesANewOne) {
  // Each identifier, extended and without data, opens a record of its own, so identifier i is in
  // device[i].
  for (int i = 0; i < MAX_RX_DEVICE; i++)
    ASSERT_EQ(receive(make_frame(CAN_EFF_FLAG | static_cast<canid_t>(i), {})),
              rx_frame_result::data_frame);
  EXPECT_EQ(patterns(), MAX_RX_DEVICE);
  EXPECT_EQ(receive(make_frame(CAN_EFF_FLAG | 2047, {})), rx_frame_result::data_frame);
  EXPECT_EQ(device[2047].count, 2u);
  EXPECT_EQ(receive(make_frame(CAN_EFF_FLAG, {})), rx_frame_result::data_frame);
  EXPECT_EQ(device[0].count, 2u);
  EXPECT_EQ(printed(), "");

  // A standard identifier with data matches none of the records. The refused frame is printed, and
  // the error record does not serve as a spare place for it.
  EXPECT_EQ(receive(make_frame(0x123, {0x11, 0x22})), rx_frame_result::table_full);
  EXPECT_EQ(printed(),
            "111 not recorded\n123#1122\n222 not recorded\n\nerror max device reached\n");
  EXPECT_EQ(device[ERR_FRAME_RECORD].count, 0u);
  // The frame is in the total, as received, and counted apart: the patterns' counts and it add
  // up to the total.
  EXPECT_EQ(st.frames, MAX_RX_DEVICE + 3u);
  EXPECT_EQ(st.unrecorded, 1u);
}

}  // namespace
