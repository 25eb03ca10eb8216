/*
 * Holds the text and JSON forms of a receive test's sequence findings against one record built by
 * hand. The fixture fills that record anew before each test; its events point to their streams by
 * index, and its totals are the sums over the streams. One test compares the printed lines, one
 * takes the record to JSON and back, and one spoils the good JSON in one place at a time and
 * expects a refusal. The expected texts repeat the fixture's numbers, so the two have to be
 * changed together.
 */
#include "report/sequence_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

using json = nlohmann::json;

// Two streams on can1 as a receive test leaves them: 0x124 lost two frames and took one back
// late, the extended 0x00012345 started late and had a damaged frame.
struct SequenceReport : ::testing::Test {
  std::unique_ptr<sequence_report> s = std::make_unique<sequence_report>();
  void SetUp() override {
    *s = sequence_report{};
    s->stream_count = 3;
    // Filled by position, so the order must follow the struct's declaration. After the started
    // flag come frames, first, last, lost, duplicated, late and damaged. Lost is 1 because one of
    // the two missing frames arrived late.
    s->streams[0] = {"can1", 5, 0x124, false, 8, true, 18400, 0, 18401, 1, 0, 1, 0};
    s->streams[1] = {"can1", 5, 0x12345, true, 8, true, 12, 1000000, 1000011, 0, 0, 0, 1};
    // Not started: its one frame was damaged, so no sequence number is known. The zeros for first
    // and last are then not printed as numbers but as "-", and as null in JSON.
    s->streams[2] = {"can2", 6, 0x7FF, false, 0, false, 1, 0, 0, 0, 0, 0, 1};
    s->lost = 1;
    s->late = 1;
    // One each from the second and third stream.
    s->damaged = 2;
    s->event_count = 4;
    // Seconds, stream index, first number, kind, count: two numbers from 18331 on are printed as
    // 18,331-18,332.
    s->events[0] = {412.25, 0, 18331, sequence_kind::lost, 2};
    s->events[1] = {412.5, 0, 18332, sequence_kind::late, 1};
    s->events[2] = {0.04, 1, 1000005, sequence_kind::damaged, 1};
    s->events[3] = {3.0, 2, 0, sequence_kind::damaged, 1};
    s->events_dropped = 7;
  }
};

TEST_F(SequenceReport, Texts) {
  char out[256];
  sequence_status_text(*s, out, sizeof(out));
  EXPECT_STREQ(out, "lost 1 dup 0 late 1 damaged 2");
  EXPECT_TRUE(sequence_faulty(*s));
  EXPECT_FALSE(sequence_faulty(sequence_report{}));

  const char* streams[] = {
      "[can1]: 0x124 frames 18400, seq 0-18401, lost 1, duplicated 0, late 1, damaged 0",
      "[can1]: 0x00012345 frames 12, seq 1000000-1000011, lost 0, duplicated 0, late 0, damaged 1, "
      "started at seq 1000000",
      "[can2]: 0x7FF frames 1, seq -, lost 0, duplicated 0, late 0, damaged 1",
  };
  for (int i = 0; i < 3; i++) {
    sequence_stream_text(*s, i, out, sizeof(out));
    EXPECT_STREQ(out, streams[i]);
  }
  // One past the last stream: the buffer is set to an empty text and keeps nothing of the line
  // before.
  sequence_stream_text(*s, 3, out, sizeof(out));
  EXPECT_STREQ(out, "");

  const struct {
    int event;
    const char* sender;
    const char* text;
  } events[] = {
      {0, "can0", "can1: can0's 0x124 lost seq 18,331-18,332 at 412.2 s"},
      {1, "can0", "can1: can0's 0x124 late seq 18,332 at 412.5 s"},
      {2, nullptr, "can1: 0x00012345 damaged seq 1,000,005 at 0.0 s"},
      {3, "", "can2: 0x7FF damaged seq 0 at 3.0 s"},
  };
  // 412.25 is printed as 412.2 and 0.04 as 0.0, with one decimal. A sender that is null or empty
  // leaves out the "can0's" part.
  for (const auto& e : events) {
    sequence_event_text(*s, s->events[e.event], e.sender, out, sizeof(out));
    EXPECT_STREQ(out, e.text);
  }
  // Cut to the buffer, never past it.
  char small[12];
  // Twelve bytes hold eleven characters and the terminator.
  sequence_event_text(*s, s->events[0], "can0", small, sizeof(small));
  EXPECT_STREQ(small, "can1: can0'");
}

TEST_F(SequenceReport, Json) {
  const json want = json::parse(R"({
    "streams": [
      {"interface": "can1", "id": 292, "extended": false, "frames": 18400, "first": 0,
       "last": 18401, "lost": 1, "duplicated": 0, "late": 1, "damaged": 0},
      {"interface": "can1", "id": 74565, "extended": true, "frames": 12, "first": 1000000,
       "last": 1000011, "lost": 0, "duplicated": 0, "late": 0, "damaged": 1},
      {"interface": "can2", "id": 2047, "extended": false, "frames": 1, "first": null,
       "last": null, "lost": 0, "duplicated": 0, "late": 0, "damaged": 1}],
    "lost": 1, "duplicated": 0, "late": 1, "damaged": 2,
    "events": [
      {"t": 412.25, "interface": "can1", "id": 292, "extended": false, "seq": 18331,
       "kind": "lost", "count": 2},
      {"t": 412.5, "interface": "can1", "id": 292, "extended": false, "seq": 18332,
       "kind": "late", "count": 1},
      {"t": 0.04, "interface": "can1", "id": 74565, "extended": true, "seq": 1000005,
       "kind": "damaged", "count": 1},
      {"t": 3.0, "interface": "can2", "id": 2047, "extended": false, "seq": 0,
       "kind": "damaged", "count": 1}],
    "events_dropped": 7})");
  const json got = sequence_json(*s);
  EXPECT_EQ(got, want) << got.dump(2);

  // Read back as written.
  auto back = std::make_unique<sequence_report>();
  ASSERT_TRUE(sequence_from_json(got, back.get()));
  EXPECT_EQ(sequence_json(*back), want);
  // The JSON names an event's stream by interface and identifier, not by index; the reader has to
  // find index 2 again from can2 and 2047.
  EXPECT_EQ(back->events[3].stream, 2);
}

// Anything else is refused, and leaves no streams or events behind.
TEST_F(SequenceReport, JsonRefusals) {
  const json good = sequence_json(*s);
  // The pointer says which value of the good document is replaced. An empty one replaces the whole
  // document, and null for events_dropped stands for removing the key. 0x800 is one above the
  // 11-bit range of a stream that isn't extended.
  const struct {
    const char* name;
    const char* pointer;
    json value;
  } cases[] = {
      {"not an object", "", json::array()},
      {"streams not a list", "/streams", json::object()},
      {"a negative count", "/lost", -1},
      {"an identifier too large", "/streams/0/id", 0x800},
      {"first without last", "/streams/0/last", nullptr},
      {"an interface name too long", "/streams/0/interface", "interface-name-17"},
      {"an unknown kind", "/events/0/kind", "lost-ish"},
      {"an event of no stream", "/events/0/interface", "can9"},
      {"time not a number", "/events/0/t", "412"},
      {"no events_dropped", "/events_dropped", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json bad = good;
    if (std::strlen(c.pointer) == 0)
      bad = c.value;
    else if (c.value.is_null() && std::string(c.pointer) == "/events_dropped")
      bad.erase("events_dropped");
    else
      bad[json::json_pointer(c.pointer)] = c.value;
    auto back = std::make_unique<sequence_report>();
    EXPECT_FALSE(sequence_from_json(bad, back.get()));
    // Holds for the event cases too, where the streams before them are good.
    EXPECT_EQ(back->stream_count, 0);
    EXPECT_EQ(back->event_count, 0);
  }
  json many = good;
  // Added to the three already there, this exceeds the table whatever its size.
  for (int i = 0; i < SEQUENCE_MAX_STREAMS; i++) many["streams"].push_back(good["streams"][0]);
  auto back = std::make_unique<sequence_report>();
  EXPECT_FALSE(sequence_from_json(many, back.get()));
}

}  // namespace
