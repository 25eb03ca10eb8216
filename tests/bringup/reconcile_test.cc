#include "bringup/reconcile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct ResetCase {
  const char* what;
  int32_t bitrate_kbps;
  int32_t fd_bitrate_kbps;
  link_reading read;
  bool reset;
  const char* printed;
};

std::string run_reset_needed(const ResetCase& c, bool* reset) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  *reset = reset_needed("can0", c.bitrate_kbps, c.fd_bitrate_kbps, c.read, out);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

TEST(ResetNeeded, ComparesRatesAndStateWithTheRequest) {
  const ResetCase cases[] = {
      {"rates right, active", 500, 0, {true, 500000, false, 0, true, 0}, false, ""},
      {"rates right, warning", 500, 0, {true, 500000, false, 0, true, 1}, false, ""},
      {"rates right, passive", 500, 0, {true, 500000, false, 0, true, 2}, false, ""},
      {"rates right, bus-off", 500, 0, {true, 500000, false, 0, true, 3}, true, ""},
      {"rates right, stopped", 500, 0, {true, 500000, false, 0, true, 4}, true, ""},
      {"state unreadable", 500, 0, {true, 500000, false, 0, false, 0}, true, ""},
      {"other nominal rate", 500, 0, {true, 250000, false, 0, true, 0}, true,
       "bt.bitrate: 250000, force: 1\n"},
      {"nominal unreadable", 500, 0, {false, 0, false, 0, true, 0}, true,
       "can't get can0 bittiming, resetting\nbt.bitrate: 0, force: 1\n"},
      {"classic run ignores data phase", 500, 0, {true, 500000, false, 0, true, 0}, false, ""},
      {"fd rates right", 500, 2000, {true, 500000, true, 2000000, true, 0}, false, ""},
      {"other data rate", 500, 2000, {true, 500000, true, 4000000, true, 0}, true,
       "dbt.bitrate: 4000000, force: 1\n"},
      {"data phase unreadable prints no comparison", 500, 2000, {true, 500000, false, 0, true, 0},
       true, "can't get can0 fd bittiming, resetting\n"},
      {"both wrong, in order", 250, 1000, {true, 500000, true, 2000000, true, 0}, true,
       "bt.bitrate: 500000, force: 1\ndbt.bitrate: 2000000, force: 1\n"},
  };
  for (const auto& c : cases) {
    bool reset;
    EXPECT_EQ(run_reset_needed(c, &reset), c.printed) << c.what;
    EXPECT_EQ(reset, c.reset) << c.what;
  }
}

TEST(ResetNeeded, RequestIsMultipliedIn32Bits) {
  // 4294968 kbit/s times 1000 wraps to 704 bit/s in the request the kernel sees.
  EXPECT_EQ(kbps_to_bps(4294968), 704u);
  ResetCase c = {"wrapped request", 4294968, 0, {true, 704, false, 0, true, 0}, false, ""};
  bool reset;
  EXPECT_EQ(run_reset_needed(c, &reset), "");
  EXPECT_FALSE(reset);
}

TEST(AdjustCtrlmode, ChangesOnlyWhatTheMaskNames) {
  struct Case {
    uint32_t mask, flags, want_flags;
  } cases[] = {
      {0, 0x02 | 0x08 | 0x01, 0x02 | 0x08 | 0x01},   // mask 0: nothing changes
      {0x02, 0x02 | 0x01, 0x01},                     // listen-only cleared, loopback kept
      {0x08, 0x08 | 0x20, 0x20},                     // one-shot cleared, FD kept
      {0x10, 0x00, 0x10},                            // bus-error reporting set
      {0x1A, 0x0A, 0x10},                            // all three rules together
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF5},
  };
  for (const auto& c : cases) {
    struct can_ctrlmode cm = {c.mask, c.flags};
    adjust_ctrlmode(&cm);
    EXPECT_EQ(cm.mask, c.mask);
    EXPECT_EQ(cm.flags, c.want_flags) << std::hex << c.mask << " " << c.flags;
  }
}

}  // namespace
