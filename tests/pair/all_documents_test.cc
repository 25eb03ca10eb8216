// The all-ports verdict as documents: JSON, and JUnit with a case for each sender -> receiver pair.
#include "pair/all_verdict.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/pair/all_fixture.h"

namespace {

TEST(AllVerdict, JsonHoldsTheMatrixPortsAndBus) {
  station st(3);
  st.set_received(1, pattern_frame(0, 2, 8));
  auto v = st.decide(1000);
  const auto j = nlohmann::json::parse(all_verdict_json(*v, kInfo));
  EXPECT_EQ(j["program"], "canburnin-pair");
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["mode"], "all");
  EXPECT_EQ(j["ports"], nlohmann::json({"can0", "can1", "can2"}));
  EXPECT_EQ(j["tags"], nlohmann::json({{"serial", "A<1>"}}));
  EXPECT_EQ(j["bitrate_bps"], 500000);
  EXPECT_EQ(j["verdict"], "FAIL");
  EXPECT_EQ(j["reasons"], nlohmann::json::array({"can1 missed 2 frames: 2 of can0's"}));
  EXPECT_EQ(j["causes"][0], nlohmann::json({{"code", "frames_missing"}, {"port", "can1"},
                                            {"text", "can1 missed 2 frames: 2 of can0's"}}));
  ASSERT_EQ(j["matrix"].size(), 6u);  // every ordered pair, no diagonal without extras
  EXPECT_EQ(j["matrix"][0], nlohmann::json({{"sender", "can0"}, {"receiver", "can1"}, {"expected", 40},
                                            {"received", 38}, {"missing", 2}, {"extra", 0}}));
  EXPECT_EQ(j["ports_detail"][1]["heard"], 78);
  EXPECT_EQ(j["ports_detail"][1]["sent"], 40);
  EXPECT_DOUBLE_EQ(j["ports_detail"][1]["share"].get<double>(), 1.0 / 3);
  EXPECT_EQ(j["bus"]["frames"], 120);
  EXPECT_DOUBLE_EQ(j["bus"]["seconds"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(j["bus"]["load"].get<double>(), 120.0 / 10 / 1000);
}

TEST(AllVerdict, JunitHasACaseForEveryOrderedPairAndFailsTheRightOnes) {
  auto count = [](const std::string& x, const std::string& what) {
    size_t n = 0;
    for (size_t at = x.find(what); at != std::string::npos; at = x.find(what, at + 1)) n++;
    return n;
  };
  const pair_junit_run kRun = {"bench-1", "canburnin-pair", {}, {}};
  station ok(4);
  std::string x = all_verdict_junit(*ok.decide(), kInfo, false, kRun);
  EXPECT_EQ(count(x, "<testcase "), 12u);
  EXPECT_EQ(count(x, "<failure"), 0u);
  EXPECT_NE(x.find("<testsuites tests=\"12\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\"10.500\">"),
            std::string::npos) << x;
  EXPECT_NE(x.find("<testcase classname=\"canburnin-pair\" name=\"can2 -&gt; can3\" time=\"10.500\"/>"),
            std::string::npos) << x;
  EXPECT_NE(x.find("<property name=\"tag:serial\" value=\"A&lt;1&gt;\"/>"), std::string::npos) << x;

  // One pair lost frames: that case alone fails, its message the cell's line.
  station lost(4);
  lost.set_received(1, pattern_frame(2, 3, 4));
  x = all_verdict_junit(*lost.decide(), kInfo, false, kRun);
  EXPECT_EQ(count(x, "<failure"), 1u);
  EXPECT_NE(x.find("name=\"can2 -&gt; can1\" time=\"10.500\">\n      <failure message=\"can1 missed 6 of can2&apos;s "
                   "40 frames\" type=\"FAIL\">"), std::string::npos) << x;

  // A port in bus-off fails every case it is in, sending or receiving; as a station error, errors.
  station off(4);
  off.tx[3]->stats_delta[STAT_BUS_OFF] = 2;
  auto v = off.decide();
  x = all_verdict_junit(*v, kInfo, false, kRun);
  EXPECT_EQ(count(x, "<failure message=\"can3 went bus-off 2 times during the run\""), 6u) << x;
  EXPECT_NE(x.find("tests=\"12\" failures=\"6\" errors=\"0\""), std::string::npos);
  x = all_verdict_junit(*v, kInfo, true, kRun);
  EXPECT_EQ(count(x, "<error message="), 6u);
  EXPECT_NE(x.find("tests=\"12\" failures=\"0\" errors=\"6\""), std::string::npos);

  // A port whose receive test could not start: every case it is in, its report missing.
  station down(3);
  auto noted = std::make_unique<all_verdict>();
  all_add_reason(noted.get(), pair_cause::rx_start_failed, "can1", "the receive test on can1 could not be started");
  down.rx[1].reset();
  x = all_verdict_junit(*down.decide(0, noted.get()), kInfo, false, kRun);
  EXPECT_EQ(count(x, "<failure message=\"the receive test on can1 could not be started\""), 4u) << x;
  EXPECT_NE(x.find("name=\"can0 -&gt; can2\" time=\"10.500\"/>"), std::string::npos) << x;

  // Frames can1's kernel dropped: told in the cases that missed them, not in those that did not.
  station dropped(3);
  dropped.rx[1]->kernel_dropped = 6;
  dropped.set_received(1, pattern_frame(2, 3, 4));
  x = all_verdict_junit(*dropped.decide(), kInfo, false, kRun);
  EXPECT_EQ(count(x, "<failure"), 1u) << x;
  EXPECT_NE(x.find("name=\"can2 -&gt; can1\" time=\"10.500\">\n      <failure message=\"the kernel dropped 6 frames "
                   "for can1&apos;s receive test, its socket&apos;s queue full\" type=\"FAIL\">the kernel dropped 6 "
                   "frames for can1&apos;s receive test, its socket&apos;s queue full\ncan1 missed 6 of can2&apos;s "
                   "40 frames</failure>"), std::string::npos) << x;

  // A frame no port sent at can0: the cases can0 receives in.
  station foreign(3);
  foreign.set_received(0, frame(0x7FF, {0xDE, 0xAD, 0xBE, 0xEF}, 1));
  x = all_verdict_junit(*foreign.decide(), kInfo, false, kRun);
  EXPECT_EQ(count(x, "<failure message=\"can0 received 1 frames no port sent: 7FF#DEADBEEF\""), 2u) << x;
  EXPECT_NE(x.find("name=\"can1 -&gt; can0\" time=\"10.500\">\n      <failure"), std::string::npos) << x;

  // Each case's output: its sender's transmit log and its receiver's receive log.
  const pair_junit_run logged = {"bench-1", "serial-7", {"tx0\n", "tx1\n", "tx2\n"}, {"rx0\n", "rx1\n", "rx2\n"}};
  x = all_verdict_junit(*foreign.decide(), kInfo, false, logged);
  EXPECT_EQ(count(x, "<system-out>"), 6u) << x;
  EXPECT_EQ(count(x, "classname=\"serial-7\""), 6u) << x;
  EXPECT_NE(x.find("name=\"can2 -&gt; can1\" time=\"10.500\">\n      <system-out>--- transmit test on can2 ---\ntx2\n"
                   "--- receive test on can1 ---\nrx1\n</system-out>"), std::string::npos) << x;
}

}  // namespace
