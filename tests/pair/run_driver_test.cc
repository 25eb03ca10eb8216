// Each mode's plan: which tests run where, in which order, with which identifiers and files (the
// files a kept folder and the metrics folder show a station).
#include "pair/run_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// "port role id group report log timeline metrics" for each test of the plan.
std::vector<std::string> planned(const run_mode& mode, const pair_args& a) {
  // The run keeps the addresses of the arguments and the mode, so both must outlive it. They and
  // the folder are set before the plan is made, because the plan builds its tests from them.
  auto r = std::make_unique<pair_run>();
  r->args = &a;
  r->mode = &mode;
  r->dir = "/w";
  mode.plan(r.get());
  std::vector<std::string> out;
  // The text is copied out of the run before the run is freed. An empty metrics path prints as
  // "-", so a test without one still shows all eight fields.
  for (const planned_test& t : r->tests)
    out.push_back(std::string(t.port) + (t.transmit ? " tx " : " rx ") + t.id + " " + std::to_string(t.group) + " " +
                  t.report + " " + t.log + " " + t.timeline + " " + (t.metrics.empty() ? "-" : t.metrics));
  return out;
}

TEST(RunPlan, TwoPortsSendOnTxAndReceiveOnRx) {
  pair_args a = {};
  a.tx = "can0";
  a.rx = "can1";
  a.id = "0x123";
  EXPECT_EQ(planned(TWO_PORTS_MODE, a),
            (std::vector<std::string>{"can0 tx 0x123 0 /w/tx.json /w/tx.log /w/tx.timeline -",
                                      "can1 rx 0x123 0 /w/rx.json /w/rx.log /w/rx.timeline -"}));
  // One timeline path given by the caller replaces both tests' own timelines, while reports and
  // logs stay in /w. The metrics argument is a folder: each file name in it is made from the port
  // and the direction, so the two tests never share one.
  a.timeline = "/t/both.jsonl";
  a.metrics = "/m";
  EXPECT_EQ(planned(TWO_PORTS_MODE, a),
            (std::vector<std::string>{"can0 tx 0x123 0 /w/tx.json /w/tx.log /t/both.jsonl /m/canburnin-can0-tx.prom",
                                      "can1 rx 0x123 0 /w/rx.json /w/rx.log /t/both.jsonl /m/canburnin-can1-rx.prom"}));
}

TEST(RunPlan, AllPortsEachSendFromItsOwnIdentifiersAndReceive) {
  pair_args a = {};
  a.all = true;
  a.port_count = 3;
  a.ports[0] = "can0";
  a.ports[1] = "can1";
  a.ports[2] = "vcan9";
  // Each port's identifiers start 4 above the previous port's: 0x7F8, then 0x7FC, then 0x800. The
  // third is past 0x7FF, the highest 11-bit identifier, and the plan neither wraps nor drops it.
  // Both tests of a port carry the same identifier and group.
  a.id_value = 0x7F8;
  a.metrics = "/m";
  EXPECT_EQ(planned(ALL_PORTS_MODE, a),
            (std::vector<std::string>{
                "can0 tx 0x7F8 0 /w/can0.tx.json /w/can0.tx.log /w/can0.tx.timeline /m/canburnin-can0-tx.prom",
                "can0 rx 0x7F8 0 /w/can0.rx.json /w/can0.rx.log /w/can0.rx.timeline /m/canburnin-can0-rx.prom",
                "can1 tx 0x7FC 1 /w/can1.tx.json /w/can1.tx.log /w/can1.tx.timeline /m/canburnin-can1-tx.prom",
                "can1 rx 0x7FC 1 /w/can1.rx.json /w/can1.rx.log /w/can1.rx.timeline /m/canburnin-can1-rx.prom",
                "vcan9 tx 0x800 2 /w/vcan9.tx.json /w/vcan9.tx.log /w/vcan9.tx.timeline /m/canburnin-vcan9-tx.prom",
                "vcan9 rx 0x800 2 /w/vcan9.rx.json /w/vcan9.rx.log /w/vcan9.rx.timeline /m/canburnin-vcan9-rx.prom"}));
}

}  // namespace
