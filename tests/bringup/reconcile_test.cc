#include "bringup/reconcile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Reading {
  bool bittiming_ok;
  uint32_t bitrate;
  bool fd_bittiming_ok;
  uint32_t fd_bitrate;
  bool state_ok;
  uint32_t state;
};

struct ResetCase {
  const char* what;
  int32_t bitrate_kbps;
  int32_t fd_bitrate_kbps;
  Reading read;
  bool reset;
  const char* printed;
};

// The checks in the order the bring-up makes its reads.
std::string run_checks(const ResetCase& c, bool* reset) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  const Reading& r = c.read;
  *reset = nominal_needs_reset("can0", r.bittiming_ok, r.bitrate, c.bitrate_kbps, out);
  if (c.fd_bitrate_kbps != 0)
    *reset |= data_needs_reset("can0", r.fd_bittiming_ok, r.fd_bitrate, c.fd_bitrate_kbps, out);
  *reset |= state_needs_reset(r.state_ok, r.state);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

TEST(ResetChecks, CompareRatesAndStateWithTheRequest) {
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
    EXPECT_EQ(run_checks(c, &reset), c.printed) << c.what;
    EXPECT_EQ(reset, c.reset) << c.what;
  }
}

TEST(ResetChecks, RequestIsMultipliedIn32Bits) {
  // 4294968 kbit/s times 1000 wraps to 704 bit/s in the request the kernel sees.
  EXPECT_EQ(kbps_to_bps(4294968), 704u);
  ResetCase c = {"wrapped request", 4294968, 0, {true, 704, false, 0, true, 0}, false, ""};
  bool reset;
  EXPECT_EQ(run_checks(c, &reset), "");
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
