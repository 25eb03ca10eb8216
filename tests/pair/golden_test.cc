// Both modes' verdicts from fixed reports, compared byte for byte with the files kept beside this
// test (tests/pair/golden/): the printed text, the JSON, the JUnit XML and the metrics file, for a
// PASS and for FAILs that show every part. A change to any of them shows here as a diff.
// CANBURNIN_GOLDEN_UPDATE=1 writes the files anew instead (to be read before they are committed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "pair/all_verdict.h"
#include "pair/station.h"
#include "pair/verdict.h"
#include "pair/verdict_metrics.h"
#include "tests/report/frame_fixture.h"

namespace {

// The slash at the end is needed because expect_golden joins the file name on directly.
const std::string kGolden = std::string(CANBURNIN_SOURCE_DIR) + "/tests/pair/golden/";

// A missing file ends only this call, since ASSERT_TRUE returns from the helper and not from the
// test, so the other forms of the same verdict are still compared.
void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = kGolden + name;
  // Being set is enough: an empty value or 0 also switches to writing, and then nothing is
  // compared.
  if (getenv("CANBURNIN_GOLDEN_UPDATE") != nullptr) {
    // Binary mode here and below keeps line ends as they are, which a byte for byte comparison
    // needs. The temporary stream is closed at the end of the statement.
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << path;
}

// Catches in memory what a printer writes to a FILE*, so that the printed text can be compared
// like the forms returned as strings.
template <typename Print>
std::string printed(Print print) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  print(f);
  // The stream sets buf and size for good only when it is flushed or closed, so the string may be
  // built only after this.
  fclose(f);
  std::string s(buf, size);
  // The stream allocates the buffer with malloc and leaves it to the caller; the string above
  // holds its own copy.
  free(buf);
  return s;
}

// Builds a report whose total is the sum of the frames' counts, not the number of entries: counts
// 10, 10, 10 and 9 give frame_count 4 and total 39. The tests pass mode 2 for the sending side and
// 1 for the receiving side. The caller must not pass more frames than the report's array holds.
std::unique_ptr<burnin_report> report(int mode, const char* port, std::vector<report_frame> frames) {
  auto r = std::make_unique<burnin_report>();
  r->mode = mode;
  snprintf(r->interface, sizeof(r->interface), "%s", port);
  // Fixed times, 10.5 s apart, keep the output the same on every run.
  r->start = {1765818245, 250000000};
  r->end = {1765818255, 750000000};
  r->bitrate_bps = 500000;
  r->bitrate_set = 500000;
  for (const auto& f : frames) {
    r->frames[r->frame_count++] = f;
    r->total += f.count;
  }
  return r;
}

// The first tag carries <, >, & and quotes, so the JSON and the XML have to escape it.
const char* const kTags[] = {"serial=A<1>&\"2\"", "station=7"};
// The number after kTags is its length and must change with it. The run's times, 11.5 s apart,
// enclose those that report() sets.
const pair_run_info kInfo = {"1.03",   "can0", "can1", "500/2000/16", 500000,  2000000, 16, 10,
                             {1765818245, 0}, {1765818256, 500000000}, kTags, 2};
const timespec kEnd = {1765818256, 500000000};
// A log tail with what XML must escape, and a receive test that left none.
const pair_junit_run kJunitRun = {"station-7", "serial-line", {"sent 10 frames\n<done> & \"ok\"\n", "", ""},
                                  {"", "received\n", ""}};

// One two-port verdict in all its forms, under name.
void pair_golden(const std::string& name, const pair_verdict& v, int status, double previous_pass) {
  expect_golden(name + ".txt", printed([&](FILE* f) { pair_print(f, v, "can0", "can1"); }));
  expect_golden(name + ".json", pair_verdict_json(v, kInfo));
  // The flag depends on the order of the status values: PAIR_STATION and whatever is numbered
  // above it set it.
  expect_golden(name + ".xml", pair_verdict_junit(v, kInfo, status >= PAIR_STATION, kJunitRun));
  expect_golden(name + ".prom", verdict_metrics_text("can0", "can1", v.pass, status, kEnd, previous_pass));
}

// The last frame was sent 9 times and received 9 times: what has to agree is the two sides, not a
// round count.
TEST(PairGolden, Pass) {
  auto tx = report(2, "can0", {frame(0x123, {0, 0}, 10), frame(0x124, {0x10, 0x10}, 10),
                               frame(0x125, {0x20, 0x20}, 10), frame(0x126, {0x30, 0x30}, 9)});
  auto rx = report(1, "can1", {frame(0x123, {0, 0}, 10), frame(0x124, {0x10, 0x10}, 10),
                               frame(0x125, {0x20, 0x20}, 10), frame(0x126, {0x30, 0x30}, 9)});
  tx->bitrate_set = 496000;  // shown where it differs from the rate asked for
  auto v = std::make_unique<pair_verdict>();
  pair_decide(tx.get(), rx.get(), v.get());
  ASSERT_TRUE(v->pass);
  pair_golden("pair_pass", *v, PAIR_PASS, 1765810000.125);
}

// By identifier: 0x1234567 was sent 20 times and received 19, 0x124 sent 5 and received 6, 0x125
// only sent, and 0x7FF only received. The counters set below add errors, warnings, drops and
// unsent frames.
TEST(PairGolden, FailWithEveryKindOfDifference) {
  auto tx = report(2, "can0", {frame(0x1234567, {1, 2, 3, 4, 5, 6, 7, 8}, 20, true),
                               frame(0x124, {}, 5, false, true), frame(0x125, {0x20}, 7)});
  auto rx = report(1, "can1", {frame(0x1234567, {1, 2, 3, 4, 5, 6, 7, 8}, 19, true),
                               frame(0x124, {}, 6, false, true), frame(0x7FF, {0xFF}, 2)});
  rx->error_frames = 3;
  rx->warning_frames = 1;
  rx->kernel_dropped = 4;
  tx->not_sent = 2;
  auto v = std::make_unique<pair_verdict>();
  // This reason is already in the verdict when pair_decide fills in the same object.
  pair_add_reason(v.get(), pair_cause::rx_ended_early, "can1",
                  "the receive test ended before it was stopped (status %d)", 1);
  pair_decide(tx.get(), rx.get(), v.get());
  ASSERT_FALSE(v->pass);
  pair_golden("pair_fail", *v, PAIR_FAIL, 1765810000.125);
}

TEST(PairGolden, StoppedByASignalWithoutAReceiveReport) {
  auto tx = report(2, "can0", {frame(0x123, {0, 0}, 3)});
  auto v = std::make_unique<pair_verdict>();
  pair_add_reason(v.get(), pair_cause::report_missing, "can1",
                  "the receive test left no report (/tmp/x/rx.json: No such file or directory)");
  // The null receive report goes with the reason noted above; the interruption is set only after
  // the decision. Signal 2 is SIGINT.
  pair_decide(tx.get(), nullptr, v.get());
  pair_set_interrupted(v.get(), 2);
  pair_golden("pair_stopped", *v, PAIR_STOPPED, -1);
}

// A stream of a receive report in sequence mode, with its counts and events (kind, seq, count, t).
void add_stream(burnin_report* rx, uint32_t id, uint64_t frames, uint64_t lost, uint64_t duplicated,
                uint64_t late, uint64_t damaged,
                std::vector<std::tuple<sequence_kind, uint64_t, uint64_t, double>> events = {}) {
  rx->sequence_mode = true;
  sequence_report& s = rx->sequence;
  // The new stream's index, which each of its events stores to refer back to it.
  const int at = s.stream_count++;
  sequence_stream& st = s.streams[at];
  st = sequence_stream{};
  snprintf(st.interface, sizeof(st.interface), "%.16s", rx->interface);
  st.id = id;
  st.started = true;
  st.frames = frames;
  // Numbers count from 0 and lost ones are included: 10 frames with none lost end at 9, 20 frames
  // with 1 lost end at 20. frames + lost must be at least 1, or the unsigned subtraction wraps.
  st.last = frames + lost - 1;
  st.lost = lost;
  st.duplicated = duplicated;
  st.late = late;
  st.damaged = damaged;
  // The report's totals grow with each call, so they cover all streams added so far.
  s.lost += lost;
  s.duplicated += duplicated;
  s.late += late;
  s.damaged += damaged;
  // The tuple's order differs from the event's: the time moves to the front and the stream index
  // is put in after it.
  for (const auto& [kind, seq, count, t] : events) s.events[s.event_count++] = {t, at, seq, kind, count};
}

// Both reports hold the same frames and counts, so the failure can come only from the sequence
// counts of 0x124.
TEST(PairGolden, SequenceModeFailWithEveryKindOfEvent) {
  auto tx = report(2, "can0", {frame(0x123, {0, 0}, 10), frame(0x124, {1, 0}, 20)});
  tx->sequence_mode = true;
  auto rx = report(1, "can1", {frame(0x123, {0, 0}, 10), frame(0x124, {1, 0}, 20)});
  add_stream(rx.get(), 0x123, 10, 0, 0, 0, 0);
  add_stream(rx.get(), 0x124, 20, 1, 1, 1, 1,
             {{sequence_kind::lost, 18331, 2, 412.25}, {sequence_kind::late, 18332, 1, 412.5},
              {sequence_kind::duplicated, 19000, 1, 420.0}, {sequence_kind::damaged, 19500, 1, 431.75}});
  auto v = std::make_unique<pair_verdict>();
  pair_decide(tx.get(), rx.get(), v.get());
  ASSERT_FALSE(v->pass);
  pair_golden("pair_sequence_fail", *v, PAIR_FAIL, 1765810000.125);
}

// The third name has a quote and a backslash, which the output formats must escape.
const char* const kPorts[] = {"can0", "can1", "can\"2\\"};
// Steps of 4 keep the four-frame patterns apart: 0x100 to 0x103, 0x104 to 0x107, 0x108 to 0x10B.
constexpr uint32_t kFirstId[] = {0x100, 0x104, 0x108};

// Port p's pattern: four identifiers from its first, data bytes f*16.
report_frame pattern_frame(int p, int f, uint64_t count) {
  const uint8_t b = static_cast<uint8_t>(f * 16);
  return frame(kFirstId[p] + static_cast<uint32_t>(f), {b, b}, count);
}

// Three ports, each having sent 10 of every frame of its pattern and heard the others' exactly.
struct station {
  std::unique_ptr<burnin_report> tx[3], rx[3];
  station() {
    for (int p = 0; p < 3; p++) {
      tx[p] = report(2, kPorts[p], {});
      rx[p] = report(1, kPorts[p], {});
      for (int f = 0; f < 4; f++) add(tx[p].get(), pattern_frame(p, f, 10));
      // Senders go in rising order without p itself, so each receive report has 8 entries. At
      // can0, entries 0 to 3 are can1's and 4 to 7 can2's; the tests below pick frames by these
      // indexes.
      for (int s = 0; s < 3; s++)
        if (s != p)
          for (int f = 0; f < 4; f++) add(rx[p].get(), pattern_frame(s, f, 10));
    }
  }
  static void add(burnin_report* r, const report_frame& f) {
    r->frames[r->frame_count++] = f;
    r->total += f.count;
  }
  // A port whose tx_known is false is handed over without its transmit report. Reasons in noted
  // are copied in before the decision, and noted may be null.
  std::unique_ptr<all_verdict> decide(bool tx_known[3], all_verdict* noted) {
    all_port ports[3];
    for (int p = 0; p < 3; p++)
      ports[p] = {kPorts[p], kFirstId[p], false, tx_known[p] ? tx[p].get() : nullptr, rx[p].get()};
    auto v = std::make_unique<all_verdict>();
    if (noted != nullptr) *v = *noted;
    // The line rate is a fixed 2300.5 frames/s, so the golden files do not depend on how a
    // pattern's rate is worked out.
    all_decide(ports, 3, 2300.5, v.get());
    return v;
  }
};

void all_golden(const std::string& name, const all_verdict& v, int status, double previous_pass) {
  expect_golden(name + ".txt", printed([&](FILE* f) { all_print(f, v, 500000); }));
  expect_golden(name + ".json", all_verdict_json(v, kInfo));
  expect_golden(name + ".xml", all_verdict_junit(v, kInfo, status >= PAIR_STATION, kJunitRun));
  expect_golden(name + ".prom", all_metrics_text(v, status, kEnd, previous_pass));
}

TEST(AllGolden, Pass) {
  station st;
  bool known[3] = {true, true, true};
  auto v = st.decide(known, nullptr);
  ASSERT_TRUE(v->pass);
  all_golden("all_pass", *v, PAIR_PASS, -1);
}

TEST(AllGolden, FailWithMissingExtraForeignAndAnUnknownSender) {
  station st;
  st.rx[0]->frames[5].count = 8;                      // can2's second frame: 2 missing at can0
  st.rx[1]->frames[0].count = 11;                     // can0's first frame: 1 extra at can1
  station::add(st.rx[1].get(), frame(0x555, {9}, 3));  // no port sent it
  st.rx[2]->error_frames = 2;
  st.tx[1]->not_sent = 1;
  auto noted = std::make_unique<all_verdict>();
  all_add_reason(noted.get(), pair_cause::tx_ended_abnormally, "can1",
                 "the transmit test on %s ended by %s with status %d", "can1", "SIGTERM", 1);
  // can2's transmit report is withheld, which makes it the unknown sender.
  bool known[3] = {true, true, false};
  auto v = st.decide(known, noted.get());
  ASSERT_FALSE(v->pass);
  // PAIR_STATION, unlike PAIR_FAIL in the sequence test below, is the status that makes all_golden
  // set the JUnit flag.
  all_golden("all_fail", *v, PAIR_STATION, 1765810000.125);
}

TEST(AllGolden, SequenceModeFailOfOnePortPair) {
  station st;
  for (int r = 0; r < 3; r++) {
    st.tx[r]->sequence_mode = true;
    for (int s = 0; s < 3; s++)
      if (s != r)
        for (int f = 0; f < 4; f++) {
          const uint32_t id = kFirstId[s] + static_cast<uint32_t>(f);
          // 0x105 is can1's second frame (0x104 + 1), so only the pair can1 to can2 has events.
          // The frame counts from the constructor still agree everywhere.
          if (r == 2 && id == 0x105)
            add_stream(st.rx[r].get(), id, 10, 1, 1, 0, 0,
                       {{sequence_kind::lost, 4, 1, 2.5}, {sequence_kind::duplicated, 7, 1, 3.0}});
          else
            add_stream(st.rx[r].get(), id, 10, 0, 0, 0, 0);
        }
  }
  bool known[3] = {true, true, true};
  auto v = st.decide(known, nullptr);
  ASSERT_FALSE(v->pass);
  all_golden("all_sequence_fail", *v, PAIR_FAIL, -1);
}

}  // namespace
