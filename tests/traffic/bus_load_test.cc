// The bus load the status lines give: each frame's wire time as the socket carries it, the sum
// over the pattern records, and the per-cent figures of a second and of the run.
#include "traffic/bus_load.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/frame_bits.h"
#include "traffic/device.h"

namespace {

struct canfd_frame make(canid_t id, uint8_t len, uint8_t fill, uint8_t flags = 0) {
  struct canfd_frame f;
  memset(&f, 0, sizeof(f));
  f.can_id = id;
  f.len = len;
  f.flags = flags;
  memset(f.data, fill, len);
  return f;
}

uint64_t expected_ns(const wire_frame& w, uint32_t nominal, uint32_t data) {
  return frame_wire_ns(frame_wire_bits(w), nominal, data);
}

TEST(BusLoad, FrameTimeTakesTheSocketsFlagsAndTheDataRateOnlyWithBrs) {
  const uint8_t zeros[64] = {};
  uint8_t fives[64];
  memset(fives, 0x55, sizeof(fives));
  const bus_rates classic = {500000, 0};
  const bus_rates fd = {500000, 2000000};
  struct {
    const char* name;
    struct canfd_frame frame;
    bool fd;
    bus_rates rates;
    wire_frame as;
    uint32_t data_rate;
  } cases[] = {
      {"classic, eight zero bytes", make(0x123, 8, 0), false, classic, {0x123, false, false, false, false, false, 8, zeros}, 0},
      {"extended: the flag is no identifier bit", make(0x1234567 | CAN_EFF_FLAG, 2, 0x55), false, classic,
       {0x1234567, true, false, false, false, false, 2, fives}, 0},
      {"remote request: no data on the wire", make(0x124 | CAN_RTR_FLAG, 8, 0x55), false, classic,
       {0x124, false, true, false, false, false, 8, fives}, 0},
      {"CAN FD with BRS: data phase at the data rate", make(0x125, 64, 0, CANFD_BRS), true, fd,
       {0x125, false, false, true, true, false, 64, zeros}, 2000000},
      {"CAN FD without BRS: all at the nominal rate", make(0x125, 64, 0), true, fd,
       {0x125, false, false, true, false, false, 64, zeros}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_bus_ns(c.frame, c.fd, c.rates), expected_ns(c.as, c.rates.nominal_bps, c.data_rate));
  }
  // A remote request is shorter than the same frame with its data; BRS at 2 Mbit/s far shorter.
  EXPECT_LT(frame_bus_ns(make(0x124 | CAN_RTR_FLAG, 8, 0), false, classic), frame_bus_ns(make(0x124, 8, 0), false, classic));
  EXPECT_LT(frame_bus_ns(make(0x125, 64, 0, CANFD_BRS), true, fd), frame_bus_ns(make(0x125, 64, 0), true, fd) / 2);
}

TEST(BusLoad, PatternRecordsSumCountTimesWireTime) {
  memset(device, 0, sizeof(device));
  for (int k = 0; k < 4; k++) device[k].tx_frame = make(static_cast<canid_t>(0x123 + k), 8, static_cast<uint8_t>(k * 16));
  const bus_rates rates = {125000, 0};
  tx_pattern_wire_times(4, false, rates);
  uint64_t sum = 0;
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(device[k].wire_ns, frame_bus_ns(device[k].tx_frame, false, rates));
    device[k].count = static_cast<uint64_t>(k + 1) * 1000;
    sum += device[k].count * device[k].wire_ns;
  }
  // A frame at 125 kbit/s takes about 1 ms: four of them, counted 1000 to 4000 times, ~10 s.
  EXPECT_EQ(records_bus_ns(0, 4), sum);
  EXPECT_GT(sum, 9000000000u);
  EXPECT_EQ(records_bus_ns(1, 2), device[1].count * device[1].wire_ns + device[2].count * device[2].wire_ns);
  memset(device, 0, sizeof(device));
}

TEST(BusLoad, SecondAndRunFiguresInPerCentOfTheTime) {
  bus_load l = {};
  l.began = {100, 0};
  // 0.4 s of bus time in the first second, then 0.9 s in the next 1.5 s.
  bus_load_update_at(l, 400000000, 1000000, {101, 0});
  EXPECT_DOUBLE_EQ(l.second_pct, 40.0);
  EXPECT_DOUBLE_EQ(l.run_pct, 40.0);
  bus_load_update_at(l, 1300000000, 1500000, {102, 500000000});
  EXPECT_DOUBLE_EQ(l.second_pct, 60.0);
  EXPECT_DOUBLE_EQ(l.run_pct, 52.0);
  char text[64];
  bus_load_text(l, text, sizeof(text));
  EXPECT_STREQ(text, ", load: 60.0 % (run 52.0 %)");
  // No time yet: no figure rather than a division by zero.
  bus_load none = {};
  none.began = {5, 0};
  bus_load_update_at(none, 0, 0, {5, 0});
  EXPECT_EQ(none.second_pct, 0);
  EXPECT_EQ(none.run_pct, 0);
}

}  // namespace
