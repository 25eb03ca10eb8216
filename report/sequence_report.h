// What the receive test's sequence mode found, as plain records: every stream (frames of one
// identifier on one interface) with its counts, the totals and the first events in order. The
// receive test fills them frame by frame; the status line, the summary, the report's "sequence"
// object and the pair's verdict are made from them here, as text without the kernel.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

// As many streams as the pattern table has records (report/report.h holds them to that).
constexpr int SEQUENCE_MAX_STREAMS = 2048;
constexpr int SEQUENCE_MAX_EVENTS = 1000;

enum class sequence_kind : uint8_t { lost, duplicated, late, damaged };

struct sequence_stream {
  char interface[17];  // the receiving interface, named by the test (not known to the counting)
  int ifindex;
  uint32_t id;  // without the flags
  bool extended;
  uint8_t len;      // the length of its first frame, which every frame of it must have
  bool started;     // a frame has given it its first counter (a damaged one does not)
  uint64_t frames;  // every frame of it, damaged ones too
  uint64_t first;   // the counter it started at: 0 unless the receiver started late
  uint64_t last;    // the highest counter it carried
  uint64_t lost;    // counters skipped that have not arrived since
  uint64_t duplicated;
  uint64_t late;
  uint64_t damaged;
};

struct sequence_event {
  double t;    // seconds since the test started
  int stream;  // index into sequence_report::streams
  uint64_t seq;
  sequence_kind kind;
  uint64_t count;  // frames: a run of lost ones is one event
};

struct sequence_report {
  int stream_count;
  sequence_stream streams[SEQUENCE_MAX_STREAMS];
  uint64_t lost;
  uint64_t duplicated;
  uint64_t late;
  uint64_t damaged;
  // Frames of streams beyond the table: counted in the test's total, in no stream.
  uint64_t unrecorded;
  int event_count;
  sequence_event events[SEQUENCE_MAX_EVENTS];
  uint64_t events_dropped;  // events past the first SEQUENCE_MAX_EVENTS
};

// "lost", "duplicated", "late", "damaged".
const char* sequence_kind_name(sequence_kind kind);

// Whether any of the four counts is not 0: a frame lost, doubled, late or damaged.
bool sequence_faulty(const sequence_report& s);

// The status line's piece, "lost N dup N late N damaged N".
void sequence_status_text(const sequence_report& s, char* out, size_t size);

// One summary line per stream: "[can0]: 0x124 frames 18400, seq 0-18399, lost 2, duplicated 0,
// late 0, damaged 0", and ", started at seq N" when it did not start at 0; a stream that never
// carried an intact frame has "seq -".
void sequence_stream_text(const sequence_report& s, int stream, char* out, size_t size);

// An event as the pair's verdict prints it: "can1: can0's 0x124 lost seq 18,331-18,332 at
// 412.2 s", can1 the receiving interface, can0 the sender (left out when sender is null or
// empty); a single frame's event has one counter.
void sequence_event_text(const sequence_report& s, const sequence_event& e, const char* sender,
                         char* out, size_t size);

// The report's "sequence" object: {"streams": [{interface, id, extended, frames, first, last,
// lost, duplicated, late, damaged}], "lost", "duplicated", "late", "damaged", "events": [{t,
// interface, id, extended, seq, kind, count}], "events_dropped"}. first and last are null for a
// stream that never carried an intact frame. The frames beyond the stream table are the
// report's "unrecorded", as the pattern table's are without the mode.
nlohmann::json sequence_json(const sequence_report& s);

// Reads what sequence_json wrote into *s: false for anything else (s then holds no streams).
bool sequence_from_json(const nlohmann::json& j, sequence_report* s);
