/*
 * Sorts frames into streams by interface and identifier and checks each stream's running counter
 * for lost, duplicated, late and damaged frames. sequence_frame finds or makes the stream through
 * a hash index, rebuilds the full counter from the part the payload carries, compares the payload
 * with the one expected, and lets place() settle the counts. For each stream, the next expected
 * counter and a bitmap of recent arrivals carry over from frame to frame. The state must be zeroed
 * with sequence_clear before the first frame.
 */
#include "traffic/sequence.h"

#include <linux/can.h>

#include <cstring>

#include "traffic/sequence_payload.h"

// Masking with SEQUENCE_INDEX_SLOTS - 1 stands in for a modulo, which holds only for a power of
// two.
static_assert((SEQUENCE_INDEX_SLOTS & (SEQUENCE_INDEX_SLOTS - 1)) == 0, "a power of two");
// Index entries are int16_t and hold stream + 1, so that 0 can mean an empty slot.
static_assert(SEQUENCE_MAX_STREAMS < 32767, "stream + 1 fits the index");

namespace {

// Keeps the extended flag, so standard 0x123 and extended 0x123 are separate streams; the remote
// and error flags are dropped.
uint32_t stream_key(uint32_t can_id) {
  return can_id & CAN_EFF_FLAG ? can_id & (CAN_EFF_FLAG | CAN_EFF_MASK) : can_id & CAN_SFF_MASK;
}

uint32_t slot_of(int ifindex, uint32_t key) {
  // The high bits are folded down because the mask keeps only the low ones.
  const uint32_t h = (static_cast<uint32_t>(ifindex) * 0x9E3779B1u) ^ (key * 0x85EBCA6Bu);
  return (h ^ (h >> 15)) & (SEQUENCE_INDEX_SLOTS - 1);
}

// The stream of (ifindex, key), made when new; -1 when the table is full.
int find_stream(sequence_state* s, int ifindex, uint32_t key, bool* learned) {
  uint32_t slot = slot_of(ifindex, key);
  // Linear probing: entries are never removed, so the first empty slot proves the stream is new.
  // The loop needs at least one empty slot to end, hence more slots than SEQUENCE_MAX_STREAMS.
  for (;;) {
    const int at = s->index[slot] - 1;
    if (at < 0) break;
    if (s->key[at] == key && s->report.streams[at].ifindex == ifindex) return at;
    slot = (slot + 1) & (SEQUENCE_INDEX_SLOTS - 1);
  }
  sequence_report& r = s->report;
  // Checked only after the search, so known streams go on being counted when the table is full.
  if (r.stream_count >= SEQUENCE_MAX_STREAMS) return -1;
  const int at = r.stream_count++;
  s->index[slot] = static_cast<int16_t>(at + 1);
  s->key[at] = key;
  sequence_stream& st = r.streams[at];
  st = sequence_stream{};
  st.ifindex = ifindex;
  st.extended = (key & CAN_EFF_FLAG) != 0;
  st.id = key & CAN_EFF_MASK;
  *learned = true;
  return at;
}

void add_event(sequence_report& r, int stream, sequence_kind kind, uint64_t seq, uint64_t count,
               double t_s) {
  // Only the event's details are dropped; the callers keep the totals themselves.
  if (r.event_count >= SEQUENCE_MAX_EVENTS) {
    r.events_dropped++;
    return;
  }
  r.events[r.event_count++] = sequence_event{t_s, stream, seq, kind, count};
}

bool arrived(const uint64_t* window, uint64_t counter) {
  const uint64_t bit = counter % SEQUENCE_WINDOW;
  return (window[bit / 64] >> (bit % 64)) & 1u;
}

void mark(uint64_t* window, uint64_t counter) {
  const uint64_t bit = counter % SEQUENCE_WINDOW;
  window[bit / 64] |= uint64_t{1} << (bit % 64);
}

void unmark(uint64_t* window, uint64_t counter) {
  const uint64_t bit = counter % SEQUENCE_WINDOW;
  window[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

// The window moves on to end below counter + 1: the counters skipped on the way have not
// arrived, counter has.
void advance(uint64_t* window, uint64_t expected, uint64_t counter) {
  // After a jump of a whole window every old bit is stale. On a shorter jump only the skipped
  // counters' bits are, left from one window earlier: from expected 10 to counter 13, bits 10 to
  // 12 are cleared and 13 is set.
  if (counter - expected >= SEQUENCE_WINDOW) {
    memset(window, 0, sizeof(uint64_t) * SEQUENCE_WINDOW_WORDS);
  } else {
    for (uint64_t c = expected; c < counter; c++) unmark(window, c);
  }
  mark(window, counter);
}

// The stream's first intact frame.
void start(sequence_state* s, int at, uint64_t counter, uint8_t len) {
  sequence_stream& st = s->report.streams[at];
  st.started = true;
  st.len = len;
  // Counting begins at whatever counter comes first, so joining a running sender at 500 reports no
  // loss and expects 501.
  st.first = st.last = counter;
  s->expected[at] = counter + 1;
  memset(s->arrived[at], 0, sizeof(s->arrived[at]));
  mark(s->arrived[at], counter);
}

// Where counter stands against what the stream expects; counts and notes what it finds.
unsigned place(sequence_state* s, int at, uint64_t counter, double t_s) {
  // With 10 expected, counter 13 adds 3 lost and moves the expectation to 14. If 11 then arrives
  // it is late and lost falls to 2; a second 11 is a duplicate.
  sequence_report& r = s->report;
  sequence_stream& st = r.streams[at];
  uint64_t* window = s->arrived[at];
  const uint64_t expected = s->expected[at];
  if (counter >= expected) {
    const uint64_t skipped = counter - expected;
    advance(window, expected, counter);
    s->expected[at] = counter + 1;
    st.last = counter;
    if (skipped == 0) return 0;
    st.lost += skipped;
    r.lost += skipped;
    add_event(r, at, sequence_kind::lost, expected, skipped, t_s);
    return sequence_bit(sequence_kind::lost);
  }
  // The bitmap covers the SEQUENCE_WINDOW counters just below expected. An older one can't be told
  // from a repeat: it counts as late, and lost stays as it is.
  const bool in_window = expected - counter <= SEQUENCE_WINDOW;
  if (in_window && arrived(window, counter)) {
    st.duplicated++;
    r.duplicated++;
    add_event(r, at, sequence_kind::duplicated, counter, 1, t_s);
    return sequence_bit(sequence_kind::duplicated);
  }
  if (in_window) {
    mark(window, counter);
    if (counter >= st.first) {  // skipped once, so counted lost
      st.lost--;
      r.lost--;
    }
  }
  st.late++;
  r.late++;
  add_event(r, at, sequence_kind::late, counter, 1, t_s);
  return sequence_bit(sequence_kind::late);
}

int differing_bytes(uint32_t key, uint64_t counter, const uint8_t* data, uint8_t len) {
  uint8_t want[CANFD_MAX_DLEN];
  sequence_payload(key, counter, want, len);
  int n = 0;
  for (uint8_t i = 0; i < len; i++) n += want[i] != data[i];
  return n;
}

}  // namespace

// All zero is the valid empty state: index entries of 0 are free slots.
void sequence_clear(sequence_state* s) { memset(s, 0, sizeof(*s)); }

sequence_result sequence_frame(sequence_state* s, int ifindex, uint32_t can_id,
                               const uint8_t* data, uint8_t len, double t_s) {
  sequence_result result = {-1, false, 0};
  sequence_report& r = s->report;
  const uint32_t key = stream_key(can_id);
  const int at = find_stream(s, ifindex, key, &result.learned);
  if (at < 0) {
    r.unrecorded++;
    return result;
  }
  result.stream = at;
  sequence_stream& st = r.streams[at];
  st.frames++;
  // A remote frame carries no data bytes, whatever its length field says.
  if (can_id & CAN_RTR_FLAG) len = 0;
  // Keeps differing_bytes within its CANFD_MAX_DLEN buffer.
  if (len > CANFD_MAX_DLEN) len = CANFD_MAX_DLEN;
  const bool readable = len >= SEQUENCE_MIN_LEN;
  const uint32_t low = readable ? sequence_counter_low(data) : 0;

  if (!st.started) {
    if (readable && sequence_payload_matches(key, low, data, len)) {
      start(s, at, low, len);
      return result;
    }
    // Nothing to start from: counted, and the stream waits for an intact frame.
    st.damaged++;
    r.damaged++;
    add_event(r, at, sequence_kind::damaged, low, 1, t_s);
    result.found = sequence_bit(sequence_kind::damaged);
    return result;
  }

  const uint64_t expected = s->expected[at];
  // A frame too short to hold a counter is taken to be the expected one.
  const uint64_t read = readable ? sequence_counter_extend(low, expected) : expected;
  // The length is fixed by the stream's first intact frame; any other length counts as damaged,
  // even with a matching payload.
  if (readable && len == st.len && sequence_payload_matches(key, read, data, len)) {
    result.found = place(s, at, read, t_s);
    return result;
  }
  // The counter itself may be what was damaged, so the candidate whose payload differs in fewer
  // bytes wins, the one read on a tie. If 10 is expected and a flipped bit reads as 42, believing
  // it would count 32 frames lost.
  uint64_t counter = expected;
  if (readable && read != expected) {
    const uint8_t common = len < st.len ? len : st.len;
    if (differing_bytes(key, read, data, common) <= differing_bytes(key, expected, data, common))
      counter = read;
  }
  // A damaged frame still takes its place in the sequence, so the next frame does not report it
  // lost; the result can carry two kinds at once.
  result.found = place(s, at, counter, t_s) | sequence_bit(sequence_kind::damaged);
  st.damaged++;
  r.damaged++;
  add_event(r, at, sequence_kind::damaged, counter, 1, t_s);
  return result;
}

void sequence_name_stream(sequence_state* s, int stream, const char* interface) {
  if (stream < 0 || stream >= s->report.stream_count) return;
  char* name = s->report.streams[stream].interface;
  const size_t size = sizeof(s->report.streams[stream].interface);
  strncpy(name, interface, size - 1);
  // strncpy leaves a name that fills the space unterminated.
  name[size - 1] = '\0';
}
