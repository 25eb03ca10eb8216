// Transmit test: when it stops sending for its link (a bus-off, a carrier that is gone) and when
// it looks at the link between status lines.
#include "traffic/tx_link.h"

#include <gtest/gtest.h>
#include <linux/can/netlink.h>
#include <net/if.h>
// After net/if.h, which lacks the carrier flag.
#include <linux/if.h>

#include <vector>

#include "traffic/device.h"
#include "traffic/tx.h"
#include "traffic/tx_confirm.h"
#include "tests/traffic/tx_fixture.h"

namespace {

constexpr uint32_t UP_WITH_CARRIER = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

link_status status(uint32_t flags, bool state_ok, uint32_t state) {
  link_status st = {};
  st.stats_ok = true;
  st.link_flags = flags;
  st.state_ok = state_ok;
  st.state = state;
  return st;
}

TEST(TxLink, TakesFramesUnlessUpWithoutCarrierOrBusOff) {
  struct {
    const char* what;
    link_status st;
    bool takes;
  } cases[] = {
      {"error-active", status(UP_WITH_CARRIER, true, CAN_STATE_ERROR_ACTIVE), true},
      {"warning", status(UP_WITH_CARRIER, true, CAN_STATE_ERROR_WARNING), true},
      {"passive", status(UP_WITH_CARRIER, true, CAN_STATE_ERROR_PASSIVE), true},
      // A controller whose driver never reports a state once it runs (the CTU CAN FD model).
      {"stopped while sending", status(UP_WITH_CARRIER, true, CAN_STATE_STOPPED), true},
      {"no state reported", status(UP_WITH_CARRIER, false, 0), true},
      {"bus-off", status(IFF_UP, true, CAN_STATE_BUS_OFF), false},
      {"bus-off before the carrier goes", status(UP_WITH_CARRIER, true, CAN_STATE_BUS_OFF), false},
      // slcan after a bus-off: active again, but only a restart brings the carrier back.
      {"active without carrier", status(IFF_UP, true, CAN_STATE_ERROR_ACTIVE), false},
      {"no carrier, no state", status(IFF_UP, false, 0), false},
      // Down, a send fails and ends the test, as it always has: no waiting for it to come up.
      {"down", status(0, true, CAN_STATE_STOPPED), true},
      {"down in bus-off", status(0, true, CAN_STATE_BUS_OFF), true},
  };
  for (const auto& c : cases) EXPECT_EQ(tx_link_takes_frames(c.st), c.takes) << c.what;
}

struct step {
  enum { take, confirm, refuse, link_fine, link_bus_off, looked_early } kind;
  int n;
};

TEST(TxLink, LooksOutOfTurnOnlyWhenABurstOfFramesWentNowhere) {
  const link_status fine = status(UP_WITH_CARRIER, true, CAN_STATE_ERROR_ACTIVE);
  const link_status bus_off = status(IFF_UP, true, CAN_STATE_BUS_OFF);
  struct {
    const char* what;
    bool confirm;
    std::vector<step> steps;
    bool due;
    bool held;
  } cases[] = {
      {"one frame short of a burst", false, {{step::take, 127}}, false, false},
      {"a burst without a refusal", false, {{step::take, 128}}, true, false},
      {"a refusal starts a new streak", false, {{step::take, 100}, {step::refuse, 0}, {step::take, 100}},
       false, false},
      {"a burst after the refusal", false, {{step::take, 100}, {step::refuse, 0}, {step::take, 128}},
       true, false},
      {"once between status lines", false, {{step::take, 128}, {step::looked_early, 0}, {step::take, 500}},
       false, false},
      // The controller sends at the bus's pace: each frame taken is one whose stamp came back.
      {"confirmed as fast as taken", true, {{step::take, 300}, {step::confirm, 299}}, false, false},
      {"a burst never confirmed", true, {{step::take, 128}}, true, false},
      // The queue held frames when the bus-off came: they went out, the rest is thrown away.
      {"the queue's frames confirmed", true, {{step::take, 128}, {step::confirm, 10}}, false, false},
      {"a burst beyond the queue's frames", true, {{step::take, 138}, {step::confirm, 10}}, true,
       false},
      {"more confirmed than taken", true, {{step::refuse, 0}, {step::confirm, 200}, {step::take, 100}},
       false, false},
      // A look starts a new streak; one finding the bus-off holds the sending until it clears.
      {"a look that found the link fine", true, {{step::take, 200}, {step::link_fine, 0}, {step::take, 100}},
       false, false},
      {"a look that found a bus-off", true, {{step::take, 200}, {step::link_bus_off, 0}, {step::take, 300}},
       false, true},
      {"a status line after the bus-off", true,
       {{step::link_bus_off, 0}, {step::link_fine, 0}, {step::take, 128}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    soil_device_table();
    tx_run run = {};
    run.groups = 1;
    run.confirm = c.confirm;
    for (const step& s : c.steps) {
      switch (s.kind) {
        case step::take:
          for (int i = 0; i < s.n; i++) tx_count_sent(&run, 1);
          break;
        case step::confirm:
          for (int i = 0; i < s.n; i++) tx_count_confirmed(&run, 0);
          break;
        case step::refuse:
          tx_note_refusal(&run);
          break;
        case step::link_fine:
          tx_note_link(&run, fine);
          break;
        case step::link_bus_off:
          tx_note_link(&run, bus_off);
          break;
        case step::looked_early:
          run.looked_early = true;
          break;
      }
    }
    EXPECT_EQ(tx_look_due(&run), c.due);
    EXPECT_EQ(run.link_held, c.held);
  }
}

}  // namespace
