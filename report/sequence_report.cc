/*
 * Formats the receive test's streams and events as text lines and as JSON, and reads that JSON
 * back. In memory an event refers to its stream by table index; sequence_json writes interface, id
 * and extended in its place, and read_event searches the table for those three to find the index
 * again. That is why sequence_from_json loads the streams before the events. Writers limit the
 * table counts to the array sizes, and the reader refuses longer lists before it stores anything
 * in the arrays.
 */
#include "report/sequence_report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

using json = nlohmann::json;

namespace {

// In the order of sequence_kind: the enum value indexes this table, and read_event casts the index
// back to the enum.
constexpr const char* KIND_NAMES[] = {"lost", "duplicated", "late", "damaged"};

std::string name_of(const sequence_stream& st) {
  return std::string(st.interface, strnlen(st.interface, sizeof(st.interface)));
}

// "0x124", "0x00012345": as many digits as the identifier's kind has.
void id_text(const sequence_stream& st, char* out, size_t size) {
  // Identifier 0x124 prints as 0x124 when standard and as 0x00000124 when extended, which keeps
  // the two apart in the text.
  snprintf(out, size, st.extended ? "0x%08" PRIX32 : "0x%03" PRIX32, st.id);
}

// "18,331": digits in groups of three.
void grouped(uint64_t n, char* out, size_t size) {
  char digits[24];
  const int len = snprintf(digits, sizeof(digits), "%" PRIu64, n);
  // The largest 64-bit value has 20 digits and takes 6 commas, 27 bytes with the terminator.
  char text[32];
  int k = 0;
  for (int i = 0; i < len; i++) {
    // A comma goes where a multiple of three digits remains: for 18331 at i = 2, with 5 - 2 = 3
    // left. The test i > 0 keeps 331 from starting with one.
    if (i > 0 && (len - i) % 3 == 0) text[k++] = ',';
    text[k++] = digits[i];
  }
  text[k] = '\0';
  snprintf(out, size, "%s", text);
}

bool valid_stream(const sequence_report& s, int stream) {
  // Tested against the table size too, since stream_count alone does not prove that the index lies
  // inside the array.
  return stream >= 0 && stream < s.stream_count && stream < SEQUENCE_MAX_STREAMS;
}

bool get_u64(const json& o, const char* key, uint64_t* v) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return false;
  *v = it->get<uint64_t>();
  return true;
}

bool get_bool(const json& o, const char* key, bool* v) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return false;
  *v = it->get<bool>();
  return true;
}

bool get_name(const json& o, char (&out)[17]) {
  auto it = o.find("interface");
  if (it == o.end() || !it->is_string()) return false;
  const std::string& name = it->get_ref<const std::string&>();
  // At most 16 characters, so the terminator still fits in the 17 bytes.
  if (name.size() >= sizeof(out)) return false;
  memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

bool get_id(const json& o, uint32_t* id, bool* extended) {
  uint64_t v = 0;
  // extended has to be read first because it decides the limit for the id below.
  if (!get_u64(o, "id", &v) || !get_bool(o, "extended", extended)) return false;
  if (v > (*extended ? 0x1FFFFFFFu : 0x7FFu)) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

// started has no member of its own and is derived from first being non-null. ifindex and len are
// not in the JSON and keep the zeros set by the caller.
bool read_stream(const json& j, sequence_stream* st) {
  if (!j.is_object() || !get_name(j, st->interface) || !get_id(j, &st->id, &st->extended) ||
      !get_u64(j, "frames", &st->frames) || !get_u64(j, "lost", &st->lost) ||
      !get_u64(j, "duplicated", &st->duplicated) || !get_u64(j, "late", &st->late) ||
      !get_u64(j, "damaged", &st->damaged))
    return false;
  auto first = j.find("first"), last = j.find("last");
  if (first == j.end() || last == j.end()) return false;
  st->started = !first->is_null();
  // first and last are null together or not at all; a null first with a number in last is refused.
  if (!st->started) return last->is_null();
  return get_u64(j, "first", &st->first) && get_u64(j, "last", &st->last);
}

// Needs s.streams and s.stream_count filled already, because the event's stream is looked up
// there.
bool read_event(const json& j, const sequence_report& s, sequence_event* e) {
  if (!j.is_object()) return false;
  sequence_stream key = {};
  auto t = j.find("t"), kind = j.find("kind");
  if (t == j.end() || !t->is_number() || kind == j.end() || !kind->is_string() ||
      !get_name(j, key.interface) || !get_id(j, &key.id, &key.extended) ||
      !get_u64(j, "seq", &e->seq) || !get_u64(j, "count", &e->count))
    return false;
  e->t = t->get<double>();
  const std::string& k = kind->get_ref<const std::string&>();
  bool known = false;
  for (int i = 0; i < 4; i++) {
    if (k != KIND_NAMES[i]) continue;
    e->kind = static_cast<sequence_kind>(i);
    known = true;
  }
  if (!known) return false;
  for (int i = 0; i < s.stream_count; i++) {
    const sequence_stream& st = s.streams[i];
    // All three parts make the key: standard 0x123 and extended 0x123 on one interface are two
    // streams.
    if (st.id == key.id && st.extended == key.extended &&
        strcmp(st.interface, key.interface) == 0) {
      e->stream = i;
      return true;
    }
  }
  return false;  // every event belongs to a listed stream
}

}  // namespace

const char* sequence_kind_name(sequence_kind kind) {
  const unsigned i = static_cast<unsigned>(kind);
  // The cast to unsigned sends any value outside the enum to the fallback name, so the table is
  // not read past its end.
  return i < 4 ? KIND_NAMES[i] : "damaged";
}

bool sequence_faulty(const sequence_report& s) {
  // Frames left unrecorded and events dropped do not count as faults here.
  return s.lost != 0 || s.duplicated != 0 || s.late != 0 || s.damaged != 0;
}

void sequence_status_text(const sequence_report& s, char* out, size_t size) {
  snprintf(out, size, "lost %" PRIu64 " dup %" PRIu64 " late %" PRIu64 " damaged %" PRIu64,
           s.lost, s.duplicated, s.late, s.damaged);
}

void sequence_stream_text(const sequence_report& s, int stream, char* out, size_t size) {
  // Must come first, as the next line writes one byte. An invalid stream then leaves an empty
  // string in out.
  if (size == 0) return;
  out[0] = '\0';
  if (!valid_stream(s, stream)) return;
  const sequence_stream& st = s.streams[stream];
  char id[16];
  id_text(st, id, sizeof(id));
  // Two 20-digit counters, the dash and the terminator take 42 of the 48 bytes.
  char range[48] = "-";
  if (st.started) snprintf(range, sizeof(range), "%" PRIu64 "-%" PRIu64, st.first, st.last);
  char started_at[48] = "";
  if (st.started && st.first != 0)
    snprintf(started_at, sizeof(started_at), ", started at seq %" PRIu64, st.first);
  snprintf(out, size,
           "[%s]: %s frames %" PRIu64 ", seq %s, lost %" PRIu64 ", duplicated %" PRIu64
           ", late %" PRIu64 ", damaged %" PRIu64 "%s",
           name_of(st).c_str(), id, st.frames, range, st.lost, st.duplicated, st.late, st.damaged,
           started_at);
}

void sequence_event_text(const sequence_report& s, const sequence_event& e, const char* sender,
                         char* out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  if (!valid_stream(s, e.stream)) return;
  const sequence_stream& st = s.streams[e.stream];
  char id[16], from[32], to[32];
  id_text(st, id, sizeof(id));
  grouped(e.seq, from, sizeof(from));
  std::string seq = from;
  if (e.count > 1) {
    // seq is the first counter of the run and count its length, so the last is seq + count - 1:
    // 18331 with count 2 ends at 18332 and prints as 18,331-18,332.
    grouped(e.seq + e.count - 1, to, sizeof(to));
    seq += "-";
    seq += to;
  }
  // A null and an empty sender are treated alike: the name and its "'s " are both left out.
  const bool named = sender != nullptr && sender[0] != '\0';
  snprintf(out, size, "%s: %s%s%s %s seq %s at %.1f s", name_of(st).c_str(), named ? sender : "",
           named ? "'s " : "", id, sequence_kind_name(e.kind), seq.c_str(), e.t);
}

json sequence_json(const sequence_report& s) {
  json streams = json::array();
  const int count = s.stream_count < 0 ? 0 : s.stream_count > SEQUENCE_MAX_STREAMS
                                                 ? SEQUENCE_MAX_STREAMS
                                                 : s.stream_count;
  for (int i = 0; i < count; i++) {
    const sequence_stream& st = s.streams[i];
    streams.push_back({{"interface", name_of(st)},
                       {"id", st.id},
                       {"extended", st.extended},
                       {"frames", st.frames},
                       {"first", st.started ? json(st.first) : json(nullptr)},
                       {"last", st.started ? json(st.last) : json(nullptr)},
                       {"lost", st.lost},
                       {"duplicated", st.duplicated},
                       {"late", st.late},
                       {"damaged", st.damaged}});
  }
  json events = json::array();
  const int kept = s.event_count < 0 ? 0 : s.event_count > SEQUENCE_MAX_EVENTS
                                               ? SEQUENCE_MAX_EVENTS
                                               : s.event_count;
  for (int i = 0; i < kept; i++) {
    const sequence_event& e = s.events[i];
    // An event whose stream is not in the written list is left out, since read_event would refuse
    // the whole object over it.
    if (e.stream < 0 || e.stream >= count) continue;
    const sequence_stream& st = s.streams[e.stream];
    events.push_back({{"t", e.t},
                      {"interface", name_of(st)},
                      {"id", st.id},
                      {"extended", st.extended},
                      {"seq", e.seq},
                      {"kind", sequence_kind_name(e.kind)},
                      {"count", e.count}});
  }
  return {{"streams", streams},   {"lost", s.lost}, {"duplicated", s.duplicated},
          {"late", s.late},       {"damaged", s.damaged}, {"events", events},
          {"events_dropped", s.events_dropped}};
}

bool sequence_from_json(const json& j, sequence_report* s) {
  // Both counts are cleared before the first check, so a refusal at any later point leaves no
  // streams to the caller.
  s->stream_count = 0;
  s->event_count = 0;
  if (!j.is_object()) return false;
  auto streams = j.find("streams"), events = j.find("events");
  if (streams == j.end() || !streams->is_array() || streams->size() > SEQUENCE_MAX_STREAMS ||
      events == j.end() || !events->is_array() || events->size() > SEQUENCE_MAX_EVENTS ||
      !get_u64(j, "lost", &s->lost) || !get_u64(j, "duplicated", &s->duplicated) ||
      !get_u64(j, "late", &s->late) || !get_u64(j, "damaged", &s->damaged) ||
      !get_u64(j, "events_dropped", &s->events_dropped))
    return false;
  for (const json& st : *streams) {
    // Clears what an earlier use left in the slot, including the fields the JSON does not carry.
    s->streams[s->stream_count] = sequence_stream{};
    if (!read_stream(st, &s->streams[s->stream_count])) {
      s->stream_count = 0;
      return false;
    }
    s->stream_count++;
  }
  for (const json& e : *events) {
    s->events[s->event_count] = sequence_event{};
    if (!read_event(e, *s, &s->events[s->event_count])) {
      // The streams were all read by now, but one bad event discards them too: the object is taken
      // whole or not at all.
      s->stream_count = s->event_count = 0;
      return false;
    }
    s->event_count++;
  }
  return true;
}
