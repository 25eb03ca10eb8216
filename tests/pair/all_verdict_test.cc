// The all-ports verdict decided on report records: the sender -> receiver matrix, what passes,
// what fails and why, the table; in sequence mode too.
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

// The fixture's default is 10 of each of 4 frames per port, so each sender puts 40 on the bus and
// each receiver hears 3 x 40 = 120. Nothing is spoiled here, which makes this the baseline the
// failing cases depart from.
TEST(AllVerdict, FourPortsExactPassWithEveryCellFull) {
  station st(4);
  // 4 ports x 40 frames in 10 s; the line carries 2000 frames/s.
  auto v = st.decide(2000);
  EXPECT_TRUE(v->pass) << verdict_line(*v);
  for (int s = 0; s < 4; s++) {
    EXPECT_EQ(v->sent[s], 40u);
    EXPECT_EQ(v->heard[s], 120u);
    EXPECT_DOUBLE_EQ(v->share[s], 0.25);
    for (int r = 0; r < 4; r++) {
      const all_cell& c = v->cells[s][r];
      // The diagonal is a port paired with itself: it expects nothing, so its own frames turning
      // up there would count as extra.
      EXPECT_EQ(c.expected, s == r ? 0u : 40u) << s << r;
      EXPECT_EQ(c.received, s == r ? 0u : 40u) << s << r;
      EXPECT_EQ(c.missing + c.extra, 0u) << s << r;
    }
  }
  EXPECT_EQ(v->bus_frames, 160u);
  EXPECT_DOUBLE_EQ(v->bus_seconds, 10.0);
  // 160 frames in 10 s are 16 frames/s; over a line rate of 2000 that is 0.008, which the bus line
  // below prints as 0.8 %.
  EXPECT_DOUBLE_EQ(v->load, 160.0 / 10 / 2000);
  const std::string out = printed(*v);
  // Cutting at the second pair's row pins everything printed before it: the output must start with
  // the header, directly followed by the row of can0 to can1, with no other line between.
  EXPECT_EQ(out.substr(0, out.find("can0 -> can2")),
            "sender -> receiver     expected     received      missing        extra\n"
            "can0 -> can1                 40           40            0            0\n");
  EXPECT_NE(out.find("\ncan3           40  25.0 %          120          0          0          0\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("\nbus: 160 frames in 10.0 s, 16 frames/s: 0.8 % of the line (2000 frames/s at 500 kbit/s)\n"
                     "VERDICT: PASS: 4 ports, every frame each sent was received exactly once on the 3 others, "
                     "no error frames\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos);
}

// The three transmit tests start and end at different times, so a window taken from any single
// port would give another length than the one expected.
TEST(AllVerdict, LoadAndSharesSpanTheTransmitTestsFromFirstStartToLastEnd) {
  station st(3);
  // The earliest start is can0's at 100.5 s and the latest end is can1's at 112.5 s, which gives
  // 12 s; the ports' own runs last 9.5, 11.5 and 9 s.
  st.tx[0]->start = {100, 500000000};
  st.tx[0]->end = {110, 0};
  st.tx[1]->start = {101, 0};
  st.tx[1]->end = {112, 500000000};
  st.tx[2]->start = {102, 0};
  st.tx[2]->end = {111, 0};
  // The report is edited directly, so its total has to be raised along with the count: 50 + 10 +
  // 10 + 10 = 80. A total that differs from the frames' sum is a failure of its own.
  st.tx[2]->frames[0].count = 50;  // 80 frames in all, 40 of the others' then
  st.tx[2]->total = 80;
  // Both other receivers must have got the 50 as well; left at 10, they would each show 40 missing
  // frames and the verdict would fail.
  for (int r = 0; r < 2; r++) st.set_received(r, pattern_frame(2, 0, 50));
  auto v = st.decide(1000);
  EXPECT_TRUE(v->pass) << verdict_line(*v);
  EXPECT_EQ(v->bus_frames, 160u);
  EXPECT_DOUBLE_EQ(v->bus_seconds, 12.0);
  EXPECT_DOUBLE_EQ(v->load, 160.0 / 12.0 / 1000.0);
  // Shares are parts of the 160 frames sent by the three ports together: 80 of them for can2, 40
  // each for can0 and can1.
  EXPECT_DOUBLE_EQ(v->share[2], 0.5);
  EXPECT_DOUBLE_EQ(v->share[0], 0.25);
  // Without the line's rate the load is unknown, and the bus line says what it knows.
  auto u = st.decide(0);
  EXPECT_EQ(u->load, 0.0);
  EXPECT_NE(printed(*u).find("\nbus: 160 frames in 12.0 s, 13 frames/s\n"), std::string::npos) << printed(*u);
}

// The frames' exact time on the wire over the transmit tests' window; time beyond the window
// is said, not folded into a load above 100 %.
TEST(AllVerdict, LoadFromTheFramesTimeOnTheWireNeverAboveTheWholeBus) {
  // The fixture's window is 10 s, so the load is the bus time divided by 10. At 10.25 s it stops
  // at 1.0 and the remaining 0.25 s goes to past_end_s.
  struct {
    double bus_time_s;
    double load, past_end_s;
    const char* bus_line;
  } cases[] = {
      {8.0, 0.8, 0, "bus: 160 frames in 10.0 s, 16 frames/s: 80.0 % of the line (2000 frames/s at 500 kbit/s)\n"},
      {10.0, 1.0, 0, "bus: 160 frames in 10.0 s, 16 frames/s: 100.0 % of the line (2000 frames/s at 500 kbit/s)\n"},
      {10.25, 1.0, 0.25,
       "bus: 160 frames in 10.0 s, 16 frames/s: 100.0 % of the line (2000 frames/s at 500 kbit/s), 0.250 s of "
       "it past the tests' end (frames the adapters held then)\n"},
      // Unknown: the load stays the line rate's.
      {0, 160.0 / 10 / 2000, 0, "bus: 160 frames in 10.0 s, 16 frames/s: 0.8 % of the line (2000 frames/s at 500 kbit/s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus_time_s);
    station st(4);
    auto v = st.decide(2000);
    // This comes after the decision because it replaces the load that was worked out from the line
    // rate; a bus time of 0 leaves that earlier load of 0.008 in place.
    all_take_bus_time(v.get(), c.bus_time_s);
    EXPECT_DOUBLE_EQ(v->load, c.load);
    EXPECT_DOUBLE_EQ(v->past_end_s, c.past_end_s);
    EXPECT_TRUE(v->pass);
    EXPECT_NE(printed(*v).find("\n" + std::string(c.bus_line)), std::string::npos) << printed(*v);
  }
}

// Each case spoils an exact station of 4 ports (10 of every frame, 40 a port) in one way.
TEST(AllVerdict, FailuresNameThePortsAndTheirFrames) {
  struct spoil {
    const char* name;
    // A plain function pointer is enough since the lambdas capture nothing; each one changes the
    // station it is handed.
    void (*apply)(station&);
    std::vector<std::string> causes;
    const char* first_reason;
    // The cells that fail, as sender*10+receiver, and the first one's missing and extra.
    std::vector<int> failing;
    uint64_t missing, extra;
  } cases[] = {
      {"one receiver missed frames of one sender",
       [](station& st) { st.set_received(1, pattern_frame(2, 3, 4)); },
       {"frames_missing@can1"}, "can1 missed 6 frames: 6 of can2's", {21}, 6, 0},
      {"a sender unplugged: nobody got its frames",
       [](station& st) { for (int r : {0, 1, 3}) for (int f = 0; f < 4; f++) st.set_received(r, pattern_frame(2, f, 0)); },
       {"frames_reach_nobody@can2"}, "can2: none of its 40 frames reached any other port", {20, 21, 23}, 40, 0},
      {"a receiver deaf: it got nothing",
       [](station& st) { st.rx[3]->frame_count = 0; st.rx[3]->total = 0; },
       {"hears_nothing@can3"}, "can3 heard none of the 120 frames the other ports sent", {3, 13, 23}, 40, 0},
      {"nothing crossed at all",
       [](station& st) { for (int r = 0; r < 4; r++) { st.rx[r]->frame_count = 0; st.rx[r]->total = 0; } },
       {"nothing_crossed@"}, "no port received any frame of another: 160 frames were sent",
       {1, 2, 3, 10, 12, 13, 20, 21, 23, 30, 31, 32}, 40, 0},
      {"a third party's frame at every receiver",
       [](station& st) { for (int r = 0; r < 4; r++) st.set_received(r, frame(0x7FF, {0xDE, 0xAD, 0xBE, 0xEF}, 5)); },
       {"foreign_frames@can0", "foreign_frames@can1", "foreign_frames@can2", "foreign_frames@can3"},
       "can0 received 5 frames no port sent: 7FF#DEADBEEF", {}, 0, 0},
      {"a frame of the sender's identifier with other data",
       [](station& st) { st.set_received(0, frame(0x201, {0x10, 0x11}, 1)); },
       {"frames_extra@can0"}, "can0 received 1 extra frames: 1 of can1's", {10}, 0, 1},
      {"a frame received twice",
       [](station& st) { st.set_received(2, pattern_frame(0, 1, 11)); },
       {"frames_extra@can2"}, "can2 received 1 extra frames: 1 of can0's", {2}, 0, 1},
      {"its own frames at its own receiver",
       [](station& st) { st.set_received(1, pattern_frame(1, 0, 3)); },
       {"frames_extra@can1"}, "can1 received 3 extra frames: 3 of its own", {11}, 0, 3},
      {"bus-off, frames not sent, and what the receivers then missed",
       [](station& st) {
         // The expected causes hold a single tx_bus_off for can1, although both of its reports
         // carry the bus-off count.
         st.tx[1]->stats_delta[STAT_BUS_OFF] = 1;
         st.rx[1]->stats_delta[STAT_BUS_OFF] = 1;  // the same controller: told once
         // Frame 3 of can1 reaches can0 and can2 twice instead of 10 times, so each misses 8, as
         // many as were not sent. can3 keeps its 10, which is why pair 13 is not among the failing
         // ones.
         st.tx[1]->not_sent = 8;
         for (int r : {0, 2}) st.set_received(r, pattern_frame(1, 3, 2));
       },
       {"tx_bus_off@can1", "tx_not_sent@can1", "frames_missing@can0", "frames_missing@can2"},
       "can1 went bus-off 1 times during the run", {10, 12}, 8, 0},
      {"a receiver error-passive at the end, its kernel dropping frames, error frames",
       [](station& st) {
         st.rx[3]->state_known = true;
         st.rx[3]->state = 2;  // error-passive
         st.rx[3]->kernel_dropped = 3;
         st.rx[3]->error_frames = 1;
         // The warning frames are set beside the error frames, but the causes expected below
         // include none named after them.
         st.rx[3]->warning_frames = 2;
         // 7 instead of 10 leaves 3 missing from can0 at can3, the pair written as 3 because its
         // sender digit is 0.
         st.set_received(3, pattern_frame(0, 0, 7));
       },
       {"rx_error_passive@can3", "frames_missing@can3", "kernel_dropped@can3", "error_frames@can3"},
       "can3 was error-passive at the end of the run", {3}, 3, 0},
      {"a transmit report whose total is not its frames' sum",
       [](station& st) { st.tx[2]->total = 41; },
       {"totals_disagree@can2"}, "can2's transmit report's total 41 differs from its frames' sum 40", {}, 0, 0},
  };
  for (const auto& c : cases) {
    // A new station for each case keeps one case's damage out of the next.
    station st(4);
    c.apply(st);
    auto v = st.decide();
    EXPECT_FALSE(v->pass) << c.name;
    EXPECT_EQ(causes(*v), c.causes) << c.name << "\n" << verdict_line(*v);
    EXPECT_STREQ(v->reasons[0], c.first_reason) << c.name;
    // The loops go by sender and then by receiver, so the codes come out in ascending order, and
    // the table's lists must be written in that order to compare equal.
    std::vector<int> failing;
    for (int s = 0; s < 4; s++)
      for (int r = 0; r < 4; r++)
        if (v->cells[s][r].missing > 0 || v->cells[s][r].extra > 0) failing.push_back(s * 10 + r);
    EXPECT_EQ(failing, c.failing) << c.name;
    // Foreign frames and a wrong total belong to no sender and receiver pair, so those cases fail
    // the verdict with an empty list and have no cell to look at.
    if (!c.failing.empty()) {
      // The code is taken apart again: 21 gives sender 2 and receiver 1.
      const all_cell& f = v->cells[c.failing[0] / 10][c.failing[0] % 10];
      EXPECT_EQ(f.missing, c.missing) << c.name;
      EXPECT_EQ(f.extra, c.extra) << c.name;
      // The table lists the failing pairs first.
      const std::string out = printed(*v);
      // This is the output's second line without its newline: it starts after the header's newline
      // and runs up to the next one.
      const std::string first = out.substr(out.find('\n') + 1, out.find('\n', out.find('\n') + 1) - out.find('\n') - 1);
      // Twelve characters hold a pair such as "can2 -> can1", four for each name and four for the
      // arrow with its spaces.
      EXPECT_EQ(first.substr(0, 12), std::string(kNames[c.failing[0] / 10]) + " -> " + kNames[c.failing[0] % 10])
          << c.name << "\n" << out;
      EXPECT_EQ(first.substr(first.size() - 6), "  FAIL") << c.name;
    }
  }
}

// With two ports, a sender nobody hears and a receiver that hears nothing are the same
// observation, so one cause has to cover it.
TEST(AllVerdict, OfTwoPortsTheOneWhoseFramesReachedNobodyIsNamedNotItsPeerToo) {
  // can1 heard nothing, but all it could have heard were can0's frames, which reached nobody.
  station st(2);
  // Clearing the frame count and the total together keeps the report consistent with itself; what
  // remains wrong is just that nothing arrived.
  st.rx[1]->frame_count = 0;
  st.rx[1]->total = 0;
  auto v = st.decide();
  EXPECT_EQ(causes(*v), (std::vector<std::string>{"frames_reach_nobody@can0"}));
  EXPECT_EQ(verdict_line(*v), "VERDICT: FAIL: can0: none of its 40 frames reached any other port\n");
}

TEST(AllVerdict, ForeignFramesAreKeptWithTheirReceivers) {
  station st(4);
  // The same foreign frame at two receivers is kept as one entry: the counts add up to 10, and
  // receivers has bit 0 for can0 and bit 2 for can2, which is 0b101.
  for (int r : {0, 2}) st.set_received(r, frame(0x7FF, {0xDE, 0xAD, 0xBE, 0xEF}, 5));
  st.set_received(2, frame(0x12345, {}, 1, true));  // 29 bits: none of the ports' 11-bit patterns
  auto v = st.decide();
  ASSERT_EQ(v->foreign_count, 2);
  EXPECT_EQ(v->foreign_frames[0].count, 10u);
  EXPECT_EQ(v->foreign_frames[0].receivers, 0b101u);
  // Per receiver the count covers both foreign frames: 5 of 7FF and 1 of the 29-bit one.
  EXPECT_EQ(v->foreign[2], 6u);
  EXPECT_EQ(v->heard[2], 120u);  // the others' frames alone
  const std::string out = printed(*v);
  EXPECT_NE(out.find("frames no port sent:\n  7FF#DEADBEEF               10  at can0, can2\n"
                     "  00012345#                   1  at can2\n"), std::string::npos) << out;
  EXPECT_STREQ(v->reasons[1], "can2 received 6 frames no port sent: 7FF#DEADBEEF, 00012345#");
  const auto j = nlohmann::json::parse(all_verdict_json(*v, kInfo));
  EXPECT_EQ(j["foreign_frames"][0], nlohmann::json({{"id", 0x7FF}, {"extended", false}, {"remote", false}, {"len", 4},
                                                    {"data", "DEADBEEF"}, {"count", 10}, {"receivers", {"can0", "can2"}}}));

  // More distinct frames than are kept: the rest counted.
  station many(2);
  // This station has just can0 and can1, with patterns from 0x100 and 0x200, so identifiers from
  // 0x400 up belong to no port. Each of them is a distinct frame, received twice.
  for (uint32_t i = 0; i < ALL_MAX_FOREIGN + 3; i++) many.set_received(0, frame(0x400 + i, {1}, 2));
  auto m = many.decide();
  EXPECT_EQ(m->foreign_count, ALL_MAX_FOREIGN);
  // Three distinct frames find no room, and what is counted is their receptions: 3 x 2 = 6. The
  // receiver's own count in foreign still includes them.
  EXPECT_EQ(m->foreign_untold, 6u);
  EXPECT_EQ(m->foreign[0], 2u * (ALL_MAX_FOREIGN + 3));
}

// The fixture's patterns start at fixed identifiers that never reach the end of the range, so the
// reports are built by hand here and handed to all_decide directly.
TEST(AllVerdict, APatternWrapsAsCanburninMasksItsIdentifiers) {
  // 7FE, 7FF, 000, 001 (11 bits) and 1FFFFFFF, 0 .. 2 (29 bits): both ports' frames; 002 is not.
  auto tx0 = std::make_unique<burnin_report>(), rx0 = std::make_unique<burnin_report>();
  auto tx1 = std::make_unique<burnin_report>(), rx1 = std::make_unique<burnin_report>();
  for (uint32_t f = 0; f < 4; f++) {
    station::add(tx0.get(), frame((0x7FE + f) & 0x7FF, {1}, 3));
    station::add(tx1.get(), frame((0x1FFFFFFF + f) & 0x1FFFFFFF, {2}, 3, true));
    // The last frame, identifier 001, arrives 2 times instead of 3, so can1 gets 11 of can0's 12.
    station::add(rx1.get(), frame((0x7FE + f) & 0x7FF, {1}, f == 3 ? 2 : 3));
    // The second frame, 29-bit identifier 0, arrives 4 times instead of 3, so can0 gets 13 where
    // 12 were sent.
    station::add(rx0.get(), frame((0x1FFFFFFF + f) & 0x1FFFFFFF, {2}, f == 1 ? 4 : 3, true));
  }
  // The 11-bit 002 is the first identifier past can0's pattern. can1's pattern does contain a 2,
  // but a 29-bit one, so the frame must still count as foreign.
  station::add(rx1.get(), frame(0x002, {1}, 1));
  const all_port ports[] = {{"can0", 0x7FE, false, tx0.get(), rx0.get()},
                            {"can1", 0x1FFFFFFF, true, tx1.get(), rx1.get()}};
  auto v = std::make_unique<all_verdict>();
  all_decide(ports, 2, 0, v.get());
  EXPECT_EQ(v->cells[0][1].received, 11u);
  EXPECT_EQ(v->cells[0][1].missing, 1u);
  EXPECT_EQ(v->cells[1][0].received, 13u);
  EXPECT_EQ(v->cells[1][0].extra, 1u);
  EXPECT_EQ(v->foreign[1], 1u);
  EXPECT_EQ(causes(*v), (std::vector<std::string>{"frames_extra@can0", "frames_missing@can1", "foreign_frames@can1"}));
}

TEST(AllVerdict, PatternsThatShareIdentifiersFail) {
  station st(3);
  // The ports are filled in by hand because the fixture's decide() sets them anew on each call,
  // which would undo the changed first identifier.
  for (int p = 0; p < 3; p++) st.ports[p] = {kNames[p], kFirstId[p], false, st.tx[p].get(), st.rx[p].get()};
  // can0's pattern is 100 to 103, so the two overlap in a single identifier, and that is enough to
  // fail.
  st.ports[2].first_id = 0x103;  // 103 .. 106: can0's 103 too
  auto v = std::make_unique<all_verdict>();
  all_decide(st.ports, 3, 0, v.get());
  EXPECT_FALSE(v->pass);
  EXPECT_STREQ(v->reasons[0], "the patterns of can0 and can2 share identifiers: their frames cannot be told apart");
  // Another kind of identifier is another identifier.
  st.ports[2] = {"can2", 0x100, true, nullptr, nullptr};
  auto w = std::make_unique<all_verdict>();
  all_decide(st.ports, 3, 0, w.get());
  EXPECT_EQ(std::string(w->reasons[0]).find("share"), std::string::npos) << w->reasons[0];
}

TEST(AllVerdict, AMissingReportFailsAndLeavesOnlyItsRowOrColumnUnknown) {
  station st(3);
  // One of can1's frames is short by one at can0, so that what arrived, 39, differs from the 40
  // that can1 sent.
  st.set_received(0, pattern_frame(1, 0, 9));
  for (int p = 0; p < 3; p++) st.ports[p] = {kNames[p], kFirstId[p], false, st.tx[p].get(), st.rx[p].get()};
  // can2 loses its receive report and can1 its transmit report: this leaves the column of receiver
  // can2 and the row of sender can1 unknown.
  st.ports[2].rx = nullptr;
  st.ports[1].tx = nullptr;
  auto v = std::make_unique<all_verdict>();
  // The reason is noted in the verdict before the decision, which keeps it and must not add a
  // second one for the same report.
  all_add_reason(v.get(), pair_cause::report_missing, "can2", "the receive test on can2 left no report");
  all_decide(st.ports, 3, 0, v.get());
  EXPECT_FALSE(v->pass);
  // The caller's reason stands alone for can2; can1's missing report gets one of its own.
  EXPECT_EQ(causes(*v), (std::vector<std::string>{"report_missing@can2", "report_missing@can1"}));
  EXPECT_STREQ(v->reasons[1], "can1's transmit report is missing");
  // A cell is known when its sender's transmit report and its receiver's receive report are both
  // there; can0 to can1 has both, the next two lack one each.
  EXPECT_TRUE(all_cell_known(*v, 0, 1));
  EXPECT_FALSE(all_cell_known(*v, 0, 2));
  EXPECT_FALSE(all_cell_known(*v, 1, 0));
  EXPECT_EQ(v->cells[0][1].received, 40u);
  EXPECT_EQ(v->cells[2][0].received, 40u);
  EXPECT_EQ(v->cells[0][2].expected, 40u);   // its sender known, its receiver not
  EXPECT_EQ(v->cells[1][0].received, 39u);   // what arrived is known without the sender's report
  EXPECT_EQ(v->sent[0], 40u);
  const std::string out = printed(*v);
  // An unknown number is printed as a dash and the row still fails: here 39 arrived, but without
  // the sender's report nothing says how many were expected.
  EXPECT_NE(out.find("\ncan1 -> can0                  -           39            -            -  FAIL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ncan0 -> can2                 40            -            -            -  FAIL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ncan0 -> can1                 40           40            0            0\n"), std::string::npos) << out;
  const auto j = nlohmann::json::parse(all_verdict_json(*v, kInfo));
  // The matrix goes by sender and skips the diagonal, so entry 1 is can0 to can2. JSON gives null
  // where the table has a dash, so that unknown cannot be read as 0.
  EXPECT_EQ(j["matrix"][1], nlohmann::json({{"sender", "can0"}, {"receiver", "can2"}, {"expected", 40}, {"received", nullptr},
                                            {"missing", nullptr}, {"extra", nullptr}}));
}

TEST(AllVerdict, ReasonsNotedBeforeComeFirstAndFail) {
  station st(2);
  auto noted = std::make_unique<all_verdict>();
  // A null port stands for a reason that concerns the whole run rather than one port.
  all_add_reason(noted.get(), pair_cause::interrupted, nullptr, "the operator stopped the run");
  // The fixture copies the noted verdict into the new one before deciding. The station itself is
  // exact, so the noted reason alone makes this run fail.
  auto v = st.decide(0, noted.get());
  EXPECT_FALSE(v->pass);
  EXPECT_EQ(verdict_line(*v), "VERDICT: FAIL: the operator stopped the run\n");
  // A single port has no pair to compare, and a verdict with nothing checked must not pass.
  station alone(1);
  EXPECT_EQ(verdict_line(*alone.decide()), "VERDICT: FAIL: one port: no other to compare it with\n");
  station ok(2);
  EXPECT_EQ(verdict_line(*ok.decide()),
            "VERDICT: PASS: 2 ports, every frame each sent was received exactly once on the other, no error frames\n");
}

TEST(AllVerdict, AnInterruptedRunHasTheInterruptionAloneAndKeepsItsMatrix) {
  station st(3);
  // 4 instead of 10 leaves 6 missing, a cause that the interruption must push aside while the cell
  // keeps the number.
  st.set_received(1, pattern_frame(0, 2, 4));
  auto noted = std::make_unique<all_verdict>();
  all_add_reason(noted.get(), pair_cause::rx_ended_early, "can1", "the receive test on can1 ended before it was stopped");
  auto v = st.decide(0, noted.get());
  // Called after the decision, this replaces both the noted early end and the missing frames with
  // the one cause; called before, the decision could add its own causes after it.
  all_set_interrupted(v.get(), 15);
  EXPECT_FALSE(v->pass);
  EXPECT_EQ(verdict_line(*v), "VERDICT: FAIL: interrupted by signal 15 before the end\n");
  EXPECT_EQ(v->cells[0][1].missing, 6u);
  const auto j = nlohmann::json::parse(all_verdict_json(*v, kInfo));
  EXPECT_EQ(j["causes"], nlohmann::json::parse(R"([{"code": "interrupted", "port": null,
                                                   "text": "interrupted by signal 15 before the end"}])"));
}

// The fixture holds at most four ports, so the reports for this size are built here, with
// ALL_MAX_PORTS of them.
TEST(AllVerdict, SixteenPortsFitAndTheReasonsSayWhenTheyAreCut) {
  // 16 ports, 5 of each of 4 frames; every receiver lost one frame of every other port, and
  // every port has more trouble than the verdict keeps reasons for.
  std::vector<std::unique_ptr<burnin_report>> reports;
  all_port ports[ALL_MAX_PORTS];
  char names[ALL_MAX_PORTS][8];
  for (int p = 0; p < ALL_MAX_PORTS; p++) {
    snprintf(names[p], sizeof(names[p]), "can%d", p);
    auto tx = std::make_unique<burnin_report>();
    auto rx = std::make_unique<burnin_report>();
    // Patterns lie 0x10 apart and are 4 identifiers long, so they do not overlap: can0 has 00 to
    // 03, can15 has F0 to F3.
    for (int f = 0; f < 4; f++) station::add(tx.get(), frame(static_cast<uint32_t>(0x10 * p + f), {1}, 5));
    // The first frame of each sender arrives 4 times instead of 5, so each pair has 19 of 20 and
    // misses 1.
    for (int s = 0; s < ALL_MAX_PORTS; s++)
      if (s != p)
        for (int f = 0; f < 4; f++) station::add(rx.get(), frame(static_cast<uint32_t>(0x10 * s + f), {1}, f == 0 ? 4 : 5));
    tx->not_sent = 1;
    rx->error_frames = 1;
    rx->kernel_dropped = 1;
    ports[p] = {names[p], static_cast<uint32_t>(0x10 * p), false, tx.get(), rx.get()};
    // The vector owns the reports until the test ends. Moving a unique_ptr leaves the report at
    // its address, so the pointers just stored in ports stay valid.
    reports.push_back(std::move(tx));
    reports.push_back(std::move(rx));
  }
  auto v = std::make_unique<all_verdict>();
  all_decide(ports, ALL_MAX_PORTS, 0, v.get());
  EXPECT_FALSE(v->pass);
  // 16 ports' frames not sent, then per receiver its missing frames, drops and error frames.
  EXPECT_EQ(v->reason_count, ALL_MAX_REASONS);
  // 16 reasons for frames not sent and 3 for each of 16 receivers make 64; those beyond the limit
  // are counted instead of kept.
  EXPECT_EQ(v->reasons_untold, 64 - ALL_MAX_REASONS);
  EXPECT_EQ(v->cells[15][0].missing, 1u);
  // A receiver that missed frames of 15 senders: the list is cut whole, and says so.
  const std::string missed = v->reasons[ALL_MAX_PORTS];
  // Searching backwards from position 0 can match at the start alone, so this checks how the text
  // begins.
  EXPECT_EQ(missed.rfind("can0 missed 15 frames: 1 of can1's, 1 of can2's, ", 0), 0u) << missed;
  EXPECT_NE(missed.find("'s and "), std::string::npos) << missed;
  EXPECT_EQ(missed.substr(missed.size() - 5), " more") << missed;
  const std::string out = printed(*v);
  size_t fails = 0;
  // The two leading spaces and the newline match the mark at the end of a table row, and not the
  // word in the verdict line, which a colon follows.
  for (size_t at = out.find("  FAIL\n"); at != std::string::npos; at = out.find("  FAIL\n", at + 1)) fails++;
  // 16 senders times 15 receivers: each ordered pair lost a frame.
  EXPECT_EQ(fails, 240u);
  EXPECT_NE(out.find("\ncan15 -> can14               20           19            1            0  FAIL\n"),
            std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 22), "; and 16 more reasons\n") << out.substr(out.rfind("VERDICT"));
}

}  // namespace

namespace {

// Sequence mode: each receiver's streams are the senders' identifiers; a fault one receiver
// found of one sender fails that pair alone and names both, with its events.
TEST(AllVerdict, SequenceModeCountsPerPortPairAndFailsThePairThatFoundAFault) {
  // The count of 10 per stream agrees with the fixture's frames, so the station is exact by both
  // measures before the fault is put in.
  station st(3);
  for (int r = 0; r < 3; r++) {
    st.tx[r]->sequence_mode = true;
    burnin_report& rx = *st.rx[r];
    rx.sequence_mode = true;
    for (int s = 0; s < 3; s++) {
      // A receiver has no streams for its own port, so each report gets 2 x 4 = 8 of them.
      if (s == r) continue;
      for (int f = 0; f < 4; f++) {
        sequence_stream& x = rx.sequence.streams[rx.sequence.stream_count++];
        x = sequence_stream{};
        // The stream's interface is the receiving port; the sender can be told just from the
        // identifier, which lies in that port's pattern.
        snprintf(x.interface, sizeof(x.interface), "%s", kNames[r]);
        x.id = kFirstId[s] + static_cast<uint32_t>(f);
        x.started = true;
        x.frames = 10;
      }
    }
  }
  auto v = st.decide();
  EXPECT_TRUE(v->pass) << verdict_line(*v);
  EXPECT_NE(printed(*v).find("\nsequence                   lost   duplicated         late      damaged\n"),
            std::string::npos)
      << printed(*v);

  // can2 found one of can1's frames late (0x202 is can1's third identifier).
  sequence_report& q = st.rx[2]->sequence;
  // One late frame is entered in three places that must agree: the stream's count, the report's
  // total and an event. The event refers to its stream by index, here 6, after can0's four streams
  // and two of can1's.
  for (int i = 0; i < q.stream_count; i++)
    if (q.streams[i].id == 0x202) {
      q.streams[i].late = 1;
      q.late = 1;
      q.events[q.event_count++] = {7.5, i, 33, sequence_kind::late, 1};
    }
  // Deciding again on the same station is fine, as decide() refills the ports and starts a new
  // verdict.
  v = st.decide();
  EXPECT_FALSE(v->pass);
  EXPECT_EQ(causes(*v), std::vector<std::string>{"sequence_faults@can2"});
  EXPECT_STREQ(v->reasons[0], "can2 found can1's frames out of sequence: 0 lost, 0 duplicated, 1 late, 0 damaged");
  // Cells are indexed by sender first, so this is can1 to can2; can0 to the same receiver must
  // stay clean.
  EXPECT_EQ(v->sequence_cells[1][2].late, 1u);
  EXPECT_EQ(v->sequence_cells[0][2].late, 0u);
  const std::string out = printed(*v);
  EXPECT_NE(out.find("\ncan1 -> can2                  0            0            1            0  FAIL\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("sequence: lost 0, duplicated 0, late 1, damaged 0\n  can2: can1's 0x202 late seq 33 at 7.5 s\n"),
            std::string::npos)
      << out;
  // The matrix's row of that pair fails too, where the counts alone agree.
  EXPECT_NE(out.find("\ncan1 -> can2                 40           40            0            0  FAIL\n"), std::string::npos)
      << out;
  const nlohmann::json j = nlohmann::json::parse(all_verdict_json(*v, kInfo));
  for (const auto& cell : j["matrix"]) {
    // One of the six pairs may show the late frame; the others must hold an explicit 0.
    const bool hit = cell["sender"] == "can1" && cell["receiver"] == "can2";
    EXPECT_EQ(cell["sequence"]["late"], hit ? 1 : 0) << cell;
  }
  EXPECT_EQ(j["sequence"]["events"], nlohmann::json({"can2: can1's 0x202 late seq 33 at 7.5 s"}));
}

}  // namespace
