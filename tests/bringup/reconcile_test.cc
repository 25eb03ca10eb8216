#include "bringup/reconcile.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>

#include <cstdio>
#include <string>
#include <vector>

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
  uint32_t bitrate_bps;
  uint32_t fd_bitrate_bps;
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
  *reset = nominal_needs_reset("can0", r.bittiming_ok, r.bitrate, c.bitrate_bps, out);
  if (c.fd_bitrate_bps != 0)
    *reset |= data_needs_reset("can0", r.fd_bittiming_ok, r.fd_bitrate, c.fd_bitrate_bps, out);
  *reset |= state_needs_reset(r.state_ok, r.state);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

TEST(ResetChecks, CompareRatesAndStateWithTheRequest) {
  const ResetCase cases[] = {
      {"rates right, active", 500000, 0, {true, 500000, false, 0, true, 0}, false, ""},
      {"rates right, warning", 500000, 0, {true, 500000, false, 0, true, 1}, false, ""},
      {"rates right, passive", 500000, 0, {true, 500000, false, 0, true, 2}, false, ""},
      {"rates right, bus-off", 500000, 0, {true, 500000, false, 0, true, 3}, true, ""},
      {"rates right, stopped", 500000, 0, {true, 500000, false, 0, true, 4}, true, ""},
      {"state unreadable", 500000, 0, {true, 500000, false, 0, false, 0}, true, ""},
      {"other nominal rate", 500000, 0, {true, 250000, false, 0, true, 0}, true,
       "bt.bitrate: 250000, force: 1\n"},
      {"nominal unreadable", 500000, 0, {false, 0, false, 0, true, 0}, true,
       "can't get can0 bittiming, resetting\nbt.bitrate: 0, force: 1\n"},
      {"classic run ignores data phase", 500000, 0, {true, 500000, false, 0, true, 0}, false, ""},
      {"fd rates right", 500000, 2000000, {true, 500000, true, 2000000, true, 0}, false, ""},
      {"other data rate", 500000, 2000000, {true, 500000, true, 4000000, true, 0}, true,
       "dbt.bitrate: 4000000, force: 1\n"},
      {"data phase unreadable prints no comparison", 500000, 2000000, {true, 500000, false, 0, true, 0},
       true, "can't get can0 fd bittiming, resetting\n"},
      {"both wrong, in order", 250000, 1000000, {true, 500000, true, 2000000, true, 0}, true,
       "bt.bitrate: 500000, force: 1\ndbt.bitrate: 2000000, force: 1\n"},
  };
  for (const auto& c : cases) {
    bool reset;
    EXPECT_EQ(run_checks(c, &reset), c.printed) << c.what;
    EXPECT_EQ(reset, c.reset) << c.what;
  }
}

TEST(ResetChecks, DecimalRatesAreComparedToTheBit) {
  // 33.3 kbit/s asked: a controller at 33333 bit/s is off and reset; one at 33300 is right.
  const ResetCase cases[] = {
      {"off by 33 bit/s", 33300, 0, {true, 33333, false, 0, true, 0}, true,
       "bt.bitrate: 33333, force: 1\n"},
      {"exact", 33300, 0, {true, 33300, false, 0, true, 0}, false, ""},
      {"data rate off", 500000, 2000500, {true, 500000, true, 2000000, true, 0}, true,
       "dbt.bitrate: 2000000, force: 1\n"},
  };
  for (const auto& c : cases) {
    bool reset;
    EXPECT_EQ(run_checks(c, &reset), c.printed) << c.what;
    EXPECT_EQ(reset, c.reset) << c.what;
  }
}

constexpr uint32_t LO = CAN_CTRLMODE_LISTENONLY;
constexpr uint32_t OS = CAN_CTRLMODE_ONE_SHOT;
constexpr uint32_t BERR = CAN_CTRLMODE_BERR_REPORTING;
constexpr uint32_t LOOP = CAN_CTRLMODE_LOOPBACK;
constexpr uint32_t FD = CAN_CTRLMODE_FD;

// Kernels that report the supported modes: the rules follow them, and the change names exactly
// the bits it changes, whatever the mask word of the reply holds.
TEST(ResetCtrlmode, FollowsTheSupportedModes) {
  struct Case {
    const char* what;
    uint32_t supported, flags;
    uint32_t want_mask, want_flags;
  } cases[] = {
      {"slcan: listen-only on is turned off", LO, LO, LO, 0},
      {"slcan: listen-only already off, nothing changes", LO, 0, 0, 0},
      {"listen-only and one-shot off, bus errors on", LO | OS | BERR, LO | OS, LO | OS | BERR, BERR},
      {"bus errors already on, one-shot off", LO | OS | BERR, OS | BERR, OS, BERR},
      {"all right already", LO | OS | BERR, BERR, 0, BERR},
      {"loopback and FD are kept", LOOP | LO | OS | BERR | FD, LOOP | FD | LO, LO | BERR, LOOP | FD | BERR},
      {"a mode the controller lacks is never asked for", LO, OS, 0, OS},
      {"nothing supported: nothing changes", 0, LO | OS, 0, LO | OS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint32_t reply_mask : {0u, 0xFFFFFFFFu}) {
      struct can_ctrlmode_info info = {{reply_mask, c.flags}, c.supported, true};
      struct can_ctrlmode cm = reset_ctrlmode(info);
      EXPECT_EQ(cm.mask, c.want_mask) << std::hex << reply_mask;
      EXPECT_EQ(cm.flags & cm.mask, c.want_flags & c.want_mask);
      EXPECT_EQ(cm.flags, c.want_flags);
    }
  }
}

// Kernels that do not report them: the rules test the mask word of the reply, and the mask word
// and all other flags go back as read.
TEST(ResetCtrlmode, WithoutSupportedModesTestsTheMaskWord) {
  struct Case {
    uint32_t mask, flags, want_flags;
  } cases[] = {
      {0, LO | OS | LOOP, LO | OS | LOOP},  // the kernel's mask word 0: nothing changes
      {LO, LO | LOOP, LOOP},                // listen-only cleared, loopback kept
      {OS, OS | FD, FD},                    // one-shot cleared, FD kept
      {BERR, 0, BERR},                      // bus-error reporting set
      {LO | OS | BERR, LO | OS, BERR},      // all three rules together
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF5},
  };
  for (const auto& c : cases) {
    struct can_ctrlmode_info info = {{c.mask, c.flags}, LO | OS | BERR, false};
    struct can_ctrlmode cm = reset_ctrlmode(info);
    EXPECT_EQ(cm.mask, c.mask);
    EXPECT_EQ(cm.flags, c.want_flags) << std::hex << c.mask << " " << c.flags;
  }
}

// What is found before the first change decides whether anything may be changed at all.
TEST(InterfaceRefusal, OnlyCanControllersThatCanTakeTheRequest) {
  const struct can_ctrlmode_info classic = {{0, 0}, LO | OS | BERR, true};
  const struct can_ctrlmode_info fd = {{0, 0}, LO | BERR | FD, true};
  const struct can_ctrlmode_info unknown = {{0, 0}, 0, false};
  struct Case {
    const char* name;
    bool found;
    struct link_identity id;
    const struct can_ctrlmode_info* modes;
    uint32_t bps, fd_bps;
    const char* line;
  } cases[] = {
      {"lo", true, {ARPHRD_LOOPBACK, 0, 65536, 1000, ""}, &unknown, 500000, 0,
       "lo is not a CAN interface"},
      {"eth0", true, {ARPHRD_ETHER, 0, 1500, 1000, "veth"}, &unknown, 0, 0,
       "eth0 is not a CAN interface"},
      {"nosuch0", false, {}, &unknown, 500000, 0, "nosuch0: no such interface"},
      {"vcan0", true, {ARPHRD_CAN, 0, 72, 10, "vcan"}, &unknown, 0, 0, ""},
      {"vcan0", true, {ARPHRD_CAN, 0, 72, 10, "vcan"}, &unknown, 500000, 0,
       "vcan0 has no bit rates to set (a vcan interface): give bit rate 0 to use it as it is"},
      {"can0", true, {ARPHRD_CAN, 0, 16, 10, "can"}, &classic, 500000, 0, ""},
      {"can0", true, {ARPHRD_CAN, 0, 16, 10, "can"}, &classic, 500000, 2000000,
       "can0: its controller has no CAN FD (data bit rate 2000 kbit/s asked)"},
      {"can0", true, {ARPHRD_CAN, 0, 16, 10, "can"}, &fd, 500000, 2000000, ""},
      {"can0", true, {ARPHRD_CAN, 0, 16, 10, "can"}, &classic, 83300, 1000500,
       "can0: its controller has no CAN FD (data bit rate 1000.5 kbit/s asked)"},
      // A kernel that does not say which modes a controller has leaves it to the driver.
      {"can0", true, {ARPHRD_CAN, 0, 16, 10, "can"}, &unknown, 500000, 2000000, ""},
      {"can0", true, {ARPHRD_CAN, 0, 16, 10, "can"}, &classic, 0, 0, ""},
  };
  for (const auto& c : cases) {
    char line[192];
    interface_refusal(c.name, c.found, c.id, *c.modes, c.bps, c.fd_bps, line, sizeof(line));
    EXPECT_STREQ(line, c.line) << c.name << " " << c.bps << "/" << c.fd_bps;
  }
}

TEST(Restore, TimingAsTheKernelTakesItBack) {
  // Read from a controller with bit-timing constants: the quantum and segments go back, the
  // rate is left for the kernel to work out (it refuses both at once).
  const struct can_bittiming read = {500000, 875, 100, 6, 7, 2, 1, 8};
  struct can_bittiming out;
  ASSERT_TRUE(restore_timing(read, &out));
  EXPECT_EQ(out.bitrate, 0u);
  EXPECT_EQ(out.sample_point, 0u);
  EXPECT_EQ(out.brp, 0u);
  EXPECT_EQ((std::vector<uint32_t>{out.tq, out.prop_seg, out.phase_seg1, out.phase_seg2, out.sjw}),
            (std::vector<uint32_t>{100, 6, 7, 2, 1}));
  // A controller with a fixed list of rates reports only the rate.
  ASSERT_TRUE(restore_timing({250000, 875, 0, 0, 0, 0, 0, 0}, &out));
  EXPECT_EQ(out.bitrate, 250000u);
  EXPECT_EQ(out.tq, 0u);
  // Never set: nothing to put back.
  EXPECT_FALSE(restore_timing({}, &out));
}

TEST(Restore, ControllerModesBackToThoseFound) {
  struct can_ctrlmode cm = {};
  // The bring-up turned listen-only off and bus-error reporting on: both go back.
  EXPECT_TRUE(restore_ctrlmode({{0, LO}, LO | OS | BERR, true}, {{0, BERR}, LO | OS | BERR, true}, &cm));
  EXPECT_EQ(cm.mask, LO | BERR);
  EXPECT_EQ(cm.flags, LO);
  // FD mode went on with a refused data rate: it goes off again.
  EXPECT_TRUE(restore_ctrlmode({{0, BERR}, BERR | FD, true}, {{0, BERR | FD}, BERR | FD, true}, &cm));
  EXPECT_EQ(cm.mask, FD);
  EXPECT_EQ(cm.flags, BERR);
  EXPECT_FALSE(restore_ctrlmode({{0, BERR}, BERR, true}, {{0, BERR}, BERR, true}, &cm));
  // Without the supported modes the kernel would refuse a mask it cannot check.
  EXPECT_FALSE(restore_ctrlmode({{0, LO}, 0, false}, {{0, 0}, 0, false}, &cm));
}

TEST(RateDifference, SaidOnlyWhenTheRateSetDiffers) {
  char line[160];
  rate_difference("can0", "", 300000, 296296, line, sizeof(line));
  EXPECT_STREQ(line, "can0: asked 300000 bit/s, set 296296 (-1.2 %)");
  rate_difference("can0", "data ", 5000000, 5263157, line, sizeof(line));
  EXPECT_STREQ(line, "can0: asked data 5000000 bit/s, set 5263157 (+5.3 %)");
  rate_difference("can0", "", 33300, 33333, line, sizeof(line));
  EXPECT_STREQ(line, "can0: asked 33300 bit/s, set 33333 (+0.1 %)");
  rate_difference("can0", "", 500000, 500000, line, sizeof(line));
  EXPECT_STREQ(line, "");
}

}  // namespace
