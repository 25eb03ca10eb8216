/*
 * Checks how received frames are judged by the counters they carry: what is lost, duplicated, late
 * or damaged in each stream, and which events are listed. An rx_frame describes a frame; the
 * fixture's receive builds its payload, spoils it as asked and hands it to sequence_frame, and the
 * expect helpers compare the resulting report with a table. The frames of a test go into one
 * sequence_state, so a test that runs several cases calls sequence_clear between them. The
 * fixture's clock moves half a second per frame, which ties event times to frame numbers.
 */
#include "traffic/sequence.h"

#include <gtest/gtest.h>
#include <linux/can.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "traffic/sequence_payload.h"

namespace {

constexpr uint64_t WRAP = 1ull << 32;

// One received frame: the payload of (can_id, counter) at len bytes, then spoiled as asked.
struct rx_frame {
  // Cases fill the fields by position: {1, 3, 0x124, 8, -1, 6} is counter 1 on interface 3, built
  // at 8 bytes, nothing flipped, sent at 6.
  uint64_t counter;
  int ifindex = 3;
  uint32_t can_id = 0x124;
  uint8_t len = 8;
  int flip = -1;          // this payload byte changed
  uint8_t other_len = 0;  // sent at this length instead (its payload bytes cut or zero-filled)
};

// A row such as {3, 0x124, 5, 0, 5, 1, 0, 0, 0} reads: five frames, first counter 0, last 5, one
// lost. CAN_EFF_FLAG in can_id asks for the extended stream.
struct stream_counts {
  int ifindex;
  uint32_t can_id;
  uint64_t frames, first, last, lost, duplicated, late, damaged;
};

// For a loss, seq is the first counter missing and count how many are missing in a row: after 0
// and 1, a frame with 4 gives seq 2, count 2.
struct event {
  uint32_t can_id;
  sequence_kind kind;
  uint64_t seq, count;
};

struct Sequence : ::testing::Test {
  std::unique_ptr<sequence_state> s = std::make_unique<sequence_state>();
  double t = 0;
  void SetUp() override { sequence_clear(s.get()); }

  sequence_result receive(const rx_frame& f) {
    uint8_t data[64] = {};
    sequence_payload(f.can_id, f.counter, data, f.len);
    if (f.flip >= 0) data[f.flip] ^= 0x01;
    uint8_t len = f.len;
    // The payload was built for f.len, so a longer frame gets zeros where a real one would carry
    // more payload bytes: 8 sent as 12 ends in four zeros and must count as damaged.
    if (f.other_len != 0) {
      len = f.other_len;
      if (len > f.len) memset(data + f.len, 0, len - f.len);
    }
    t += 0.5;
    return sequence_frame(s.get(), f.ifindex, f.can_id, data, len, t);
  }
  // receive({0, 1}) picks this overload and means two frames with default fields, since converting
  // the numbers ranks above building an rx_frame; a frame with other fields must be spelled
  // rx_frame{...}.
  void receive(std::initializer_list<uint64_t> counters) {
    for (uint64_t c : counters) receive(rx_frame{c});
  }
  // 0x124 and CAN_EFF_FLAG | 0x124 have the same id after masking, so the extended flag has to
  // match too; -1 when no stream fits.
  int stream_of(int ifindex, uint32_t can_id) {
    const sequence_report& r = s->report;
    for (int i = 0; i < r.stream_count; i++)
      if (r.streams[i].ifindex == ifindex && r.streams[i].id == (can_id & CAN_EFF_MASK) &&
          r.streams[i].extended == ((can_id & CAN_EFF_FLAG) != 0))
        return i;
    return -1;
  }
  void expect_streams(const std::vector<stream_counts>& want) {
    const sequence_report& r = s->report;
    // The loop below looks up the wanted rows only, so this check is what catches a stream that no
    // row asks for. Rows may be in any order.
    ASSERT_EQ(r.stream_count, static_cast<int>(want.size()));
    uint64_t lost = 0, duplicated = 0, late = 0, damaged = 0;
    for (const stream_counts& w : want) {
      const int i = stream_of(w.ifindex, w.can_id);
      ASSERT_GE(i, 0) << w.ifindex << " " << std::hex << w.can_id;
      const sequence_stream& st = r.streams[i];
      EXPECT_EQ(st.frames, w.frames) << i;
      EXPECT_TRUE(st.started) << i;
      EXPECT_EQ(st.first, w.first) << i;
      EXPECT_EQ(st.last, w.last) << i;
      EXPECT_EQ(st.lost, w.lost) << i;
      EXPECT_EQ(st.duplicated, w.duplicated) << i;
      EXPECT_EQ(st.late, w.late) << i;
      EXPECT_EQ(st.damaged, w.damaged) << i;
      lost += w.lost;
      duplicated += w.duplicated;
      late += w.late;
      damaged += w.damaged;
    }
    EXPECT_EQ(r.lost, lost);
    EXPECT_EQ(r.duplicated, duplicated);
    EXPECT_EQ(r.late, late);
    EXPECT_EQ(r.damaged, damaged);
  }
  void expect_events(const std::vector<event>& want) {
    const sequence_report& r = s->report;
    ASSERT_EQ(r.event_count, static_cast<int>(want.size()));
    for (int i = 0; i < r.event_count; i++) {
      const sequence_event& e = r.events[i];
      const sequence_stream& st = r.streams[e.stream];
      // Events are compared in order, and of the stream only the identifier, without its extended
      // flag or interface.
      EXPECT_EQ(st.id, want[i].can_id & CAN_EFF_MASK) << i;
      EXPECT_EQ(sequence_kind_name(e.kind), std::string(sequence_kind_name(want[i].kind))) << i;
      EXPECT_EQ(e.seq, want[i].seq) << i;
      EXPECT_EQ(e.count, want[i].count) << i;
    }
    EXPECT_EQ(r.events_dropped, 0u);
  }
};

using K = sequence_kind;

struct table_case {
  const char* name;
  std::vector<rx_frame> frames;
  std::vector<stream_counts> streams;
  std::vector<event> events;
};

std::vector<rx_frame> run(uint64_t from, uint64_t to) {
  std::vector<rx_frame> v;
  for (uint64_t c = from; c <= to; c++) v.push_back(rx_frame{c});
  return v;
}

std::vector<rx_frame> operator+(std::vector<rx_frame> a, const std::vector<rx_frame>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the bus's faults make of one stream, and streams apart from each other.
TEST_F(Sequence, CasesOnBytes) {
  // A loss is counted as soon as a later counter arrives and taken back if the missing frame still
  // comes, but its event stays. Across 2^32: after WRAP - 1 comes WRAP + 2, two lost; WRAP then
  // arrives late, leaving one lost and one late. In the case of the changed counter byte, byte 1
  // turns 2 into 258, yet the damage is expected at counter 2 with nothing lost, so a damaged
  // counter must not pull the stream ahead.
  const std::vector<table_case> cases = {
      {"clean", run(0, 9), {{3, 0x124, 10, 0, 9, 0, 0, 0, 0}}, {}},
      {"one dropped", run(0, 2) + run(4, 5), {{3, 0x124, 5, 0, 5, 1, 0, 0, 0}}, {{0x124, K::lost, 3, 1}}},
      {"a run dropped is one event", run(0, 1) + run(4, 4), {{3, 0x124, 3, 0, 4, 2, 0, 0, 0}},
       {{0x124, K::lost, 2, 2}}},
      {"one sent twice", run(0, 1) + run(1, 2), {{3, 0x124, 4, 0, 2, 0, 1, 0, 0}},
       {{0x124, K::duplicated, 1, 1}}},
      {"two swapped: lost, then taken back as late", {{0}, {2}, {1}, {3}},
       {{3, 0x124, 4, 0, 3, 0, 0, 1, 0}}, {{0x124, K::lost, 1, 1}, {0x124, K::late, 1, 1}}},
      {"late twice: the second is a duplicate", {{0}, {2}, {1}, {1}},
       {{3, 0x124, 4, 0, 2, 0, 1, 1, 0}},
       {{0x124, K::lost, 1, 1}, {0x124, K::late, 1, 1}, {0x124, K::duplicated, 1, 1}}},
      {"a lost and a doubled frame no longer cancel", run(0, 1) + run(1, 1) + run(3, 3),
       {{3, 0x124, 4, 0, 3, 1, 1, 0, 0}}, {{0x124, K::duplicated, 1, 1}, {0x124, K::lost, 2, 1}}},
      {"a payload byte changed", {{0}, {1}, {2, 3, 0x124, 8, 6}, {3}},
       {{3, 0x124, 4, 0, 3, 0, 0, 0, 1}}, {{0x124, K::damaged, 2, 1}}},
      {"a counter byte changed", {{0}, {1}, {2, 3, 0x124, 8, 1}, {3}},
       {{3, 0x124, 4, 0, 3, 0, 0, 0, 1}}, {{0x124, K::damaged, 2, 1}}},
      {"a late frame damaged stays late", {{0}, {2}, {1, 3, 0x124, 8, 7}, {3}},
       {{3, 0x124, 4, 0, 3, 0, 0, 1, 1}},
       {{0x124, K::lost, 1, 1}, {0x124, K::late, 1, 1}, {0x124, K::damaged, 1, 1}}},
      {"shorter", {{0}, {1, 3, 0x124, 8, -1, 6}, {2}}, {{3, 0x124, 3, 0, 2, 0, 0, 0, 1}},
       {{0x124, K::damaged, 1, 1}}},
      {"longer", {{0}, {1, 3, 0x124, 8, -1, 12}, {2}}, {{3, 0x124, 3, 0, 2, 0, 0, 0, 1}},
       {{0x124, K::damaged, 1, 1}}},
      {"too short to carry a counter", {{0}, {1, 3, 0x124, 8, -1, 2}, {2}},
       {{3, 0x124, 3, 0, 2, 0, 0, 0, 1}}, {{0x124, K::damaged, 1, 1}}},
      {"a remote request", {{0}, {1, 3, 0x124 | CAN_RTR_FLAG}, {2}},
       {{3, 0x124, 3, 0, 2, 0, 0, 0, 1}}, {{0x124, K::damaged, 1, 1}}},
      {"started late", run(18330, 18333), {{3, 0x124, 4, 18330, 18333, 0, 0, 0, 0}}, {}},
      {"started late, a frame from before the start arrives", {{50}, {49}, {49}, {51}},
       {{3, 0x124, 4, 50, 51, 0, 1, 1, 0}},
       {{0x124, K::late, 49, 1}, {0x124, K::duplicated, 49, 1}}},
      {"past 2^32", run(WRAP - 2, WRAP + 2), {{3, 0x124, 5, WRAP - 2, WRAP + 2, 0, 0, 0, 0}}, {}},
      {"lost across 2^32", {{WRAP - 2}, {WRAP - 1}, {WRAP + 2}, {WRAP}},
       {{3, 0x124, 4, WRAP - 2, WRAP + 2, 1, 0, 1, 0}},
       {{0x124, K::lost, WRAP, 2}, {0x124, K::late, WRAP, 1}}},
      {"identifiers and interfaces apart",
       {{0}, {0, 4}, {0, 3, 0x125}, {0, 3, CAN_EFF_FLAG | 0x124}, {1}, {2, 4}, {1, 3, 0x125},
        {1, 3, 0x125}, {1, 3, CAN_EFF_FLAG | 0x124}},
       {{3, 0x124, 2, 0, 1, 0, 0, 0, 0},
        {4, 0x124, 2, 0, 2, 1, 0, 0, 0},
        {3, 0x125, 3, 0, 1, 0, 1, 0, 0},
        {3, CAN_EFF_FLAG | 0x124, 2, 0, 1, 0, 0, 0, 0}},
       {{0x124, K::lost, 1, 1}, {0x125, K::duplicated, 1, 1}}},
      {"CAN FD, 64 bytes, the last byte changed", {{0, 3, 0x124, 64}, {1, 3, 0x124, 64, 63}, {2, 3, 0x124, 64}},
       {{3, 0x124, 3, 0, 2, 0, 0, 0, 1}}, {{0x124, K::damaged, 1, 1}}},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.name);
    sequence_clear(s.get());
    for (const rx_frame& f : c.frames) receive(f);
    expect_streams(c.streams);
    expect_events(c.events);
  }
}

// Each event has the time of the frame that showed it; the result says what the frame counted
// and when it made a stream.
TEST_F(Sequence, ResultAndTimes) {
  sequence_result r = receive(rx_frame{0});
  EXPECT_EQ(r.stream, 0);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(r.found, 0u);
  r = receive(rx_frame{3});
  EXPECT_FALSE(r.learned);
  EXPECT_EQ(r.found, sequence_bit(K::lost));
  r = receive(rx_frame{2, 3, 0x124, 8, 5});
  EXPECT_EQ(r.found, sequence_bit(K::late) | sequence_bit(K::damaged));
  ASSERT_EQ(s->report.event_count, 3);
  // The second frame showed the loss, at 1.0; the third, at 1.5, added both the late and the
  // damaged event.
  EXPECT_DOUBLE_EQ(s->report.events[0].t, 1.0);
  EXPECT_DOUBLE_EQ(s->report.events[2].t, 1.5);
  sequence_name_stream(s.get(), 0, "can0-with-a-long-name");
  EXPECT_STREQ(s->report.streams[0].interface, "can0-with-a-long");
}

// A damaged first frame gives no counter to start from: counted, and the next intact frame
// starts the stream, with its length.
TEST_F(Sequence, DamagedFirstFrame) {
  receive(rx_frame{7, 3, 0x124, 8, 5});
  EXPECT_FALSE(s->report.streams[0].started);
  receive(rx_frame{8, 3, 0x124, 12});
  receive(rx_frame{9, 3, 0x124, 12});
  // Intact, but 8 bytes where the stream began with 12, so it is the second damaged frame. Its
  // counter still moves last to 10, and the 7 of the first frame is not counted as lost.
  receive(rx_frame{10, 3, 0x124, 8});
  const sequence_stream& st = s->report.streams[0];
  EXPECT_TRUE(st.started);
  EXPECT_EQ(st.frames, 4u);
  EXPECT_EQ(st.first, 8u);
  EXPECT_EQ(st.last, 10u);
  EXPECT_EQ(st.damaged, 2u);
  EXPECT_EQ(st.lost, 0u);
}

// A counter skipped is taken back as late while it is within the window behind the one
// expected; further back its loss stays counted, and it is late all the same.
TEST_F(Sequence, WindowEdge) {
  for (const uint64_t behind : {uint64_t{SEQUENCE_WINDOW}, uint64_t{SEQUENCE_WINDOW + 1}}) {
    SCOPED_TRACE(behind);
    sequence_clear(s.get());
    receive({0, 1});
    // The last counter sent is 1 + behind, so the next expected is 2 + behind and counter 2 lies
    // that many counters back: on the window's edge in the first round, one past it in the second.
    for (uint64_t c = 3; c < 2 + behind; c++) receive(rx_frame{c});
    receive(rx_frame{2});
    const sequence_stream& st = s->report.streams[0];
    EXPECT_EQ(st.late, 1u);
    EXPECT_EQ(st.lost, behind == SEQUENCE_WINDOW ? 0u : 1u);
    // The window still knows the counters that arrived within it.
    receive(rx_frame{2 + behind - 1});
    EXPECT_EQ(st.duplicated, 1u);
  }
}

// A gap longer than the window: every counter in the new window is unseen, the frame itself
// seen.
TEST_F(Sequence, GapLongerThanTheWindow) {
  receive({0, 1});
  receive(rx_frame{10 * SEQUENCE_WINDOW});
  receive(rx_frame{10 * SEQUENCE_WINDOW - 1});
  receive(rx_frame{10 * SEQUENCE_WINDOW});
  const sequence_stream& st = s->report.streams[0];
  // Counters 2 to 10 * SEQUENCE_WINDOW - 1 are skipped, which is 10 * SEQUENCE_WINDOW - 2 of them;
  // the last then arrives late and takes one off.
  EXPECT_EQ(st.lost, 10u * SEQUENCE_WINDOW - 2 - 1);
  EXPECT_EQ(st.late, 1u);
  EXPECT_EQ(st.duplicated, 1u);
}

// The table holds SEQUENCE_MAX_STREAMS streams; frames of any more are unrecorded, and the
// streams it holds go on being counted.
TEST_F(Sequence, TableFull) {
  // Standard identifiers have 11 bits, so after 0x800 of them the interface goes up by one; each
  // pair is new and must get the next free index.
  for (int i = 0; i < SEQUENCE_MAX_STREAMS; i++)
    ASSERT_EQ(receive(rx_frame{0, 1 + i / 0x800, static_cast<uint32_t>(i % 0x800)}).stream, i);
  EXPECT_EQ(receive(rx_frame{0, 9, 0x100}).stream, -1);
  EXPECT_EQ(receive(rx_frame{1, 9, 0x100}).stream, -1);
  EXPECT_EQ(s->report.unrecorded, 2u);
  const sequence_result r = receive(rx_frame{2, 1, 0x7FF});
  EXPECT_EQ(r.stream, SEQUENCE_MAX_STREAMS - 1);
  EXPECT_EQ(r.found, sequence_bit(K::lost));
  EXPECT_EQ(s->report.stream_count, SEQUENCE_MAX_STREAMS);
}

// The first SEQUENCE_MAX_EVENTS events are kept in order; the rest are counted, and the counts
// go on.
TEST_F(Sequence, EventListFull) {
  receive(rx_frame{0});
  for (int i = 0; i < SEQUENCE_MAX_EVENTS + 5; i++) receive(rx_frame{0});
  EXPECT_EQ(s->report.event_count, SEQUENCE_MAX_EVENTS);
  EXPECT_EQ(s->report.events_dropped, 5u);
  EXPECT_EQ(s->report.duplicated, SEQUENCE_MAX_EVENTS + 5u);
  // The last event kept belongs to duplicate number SEQUENCE_MAX_EVENTS, and the frame that
  // started the stream came before it, hence the + 1.
  EXPECT_DOUBLE_EQ(s->report.events[SEQUENCE_MAX_EVENTS - 1].t, 0.5 * (SEQUENCE_MAX_EVENTS + 1));
}

}  // namespace
