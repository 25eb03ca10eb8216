/*
 * Gathers sequence results from receivers' reports into one verdict and renders them as text or
 * JSON. Counts and events travel separately: counts are summed from streams, while events are
 * copied as finished lines into a fixed array. The caller sets up the verdict_sequence first, as
 * taking events appends to what it holds.
 */
#include "pair/verdict_sequence.h"

#include <cinttypes>

bool sequence_counts_any(const sequence_counts& c) {
  return c.lost != 0 || c.duplicated != 0 || c.late != 0 || c.damaged != 0;
}

void sequence_counts_add(sequence_counts* c, const sequence_stream& s) {
  c->lost += s.lost;
  c->duplicated += s.duplicated;
  c->late += s.late;
  c->damaged += s.damaged;
}

void verdict_sequence_take_events(verdict_sequence* v, const burnin_report& rx, const char* sender,
                                  bool (*belongs)(const sequence_stream& s, const void* context),
                                  const void* context) {
  if (!rx.sequence_mode) return;
  const sequence_report& s = rx.sequence;
  // The report's count can exceed what its array holds, so reading is limited to the array.
  const int kept = s.event_count < SEQUENCE_MAX_EVENTS ? s.event_count : SEQUENCE_MAX_EVENTS;
  for (int i = 0; i < kept; i++) {
    const sequence_event& e = s.events[i];
    // The stream index is checked before it is used to look up the stream for belongs.
    if (e.stream < 0 || e.stream >= s.stream_count || !belongs(s.streams[e.stream], context)) continue;
    // With 8 lines already held and 5 matching events, 2 are stored and events_untold grows by 3.
    if (v->event_count >= VERDICT_SEQUENCE_EVENTS) {
      v->events_untold++;
      continue;
    }
    sequence_event_text(s, e, sender, v->events[v->event_count], sizeof(v->events[0]));
    v->event_count++;
  }
}

void verdict_sequence_print(FILE* out, const verdict_sequence& v, const sequence_counts& total) {
  if (!v.on) return;
  fprintf(out, "sequence: lost %" PRIu64 ", duplicated %" PRIu64 ", late %" PRIu64 ", damaged %" PRIu64 "\n",
          total.lost, total.duplicated, total.late, total.damaged);
  for (int i = 0; i < v.event_count; i++) fprintf(out, "  %s\n", v.events[i]);
  if (v.events_untold > 0) fprintf(out, "  and %" PRIu64 " more events\n", v.events_untold);
}

nlohmann::json sequence_counts_json(const sequence_counts& c) {
  return {{"lost", c.lost}, {"duplicated", c.duplicated}, {"late", c.late}, {"damaged", c.damaged}};
}

nlohmann::json verdict_sequence_events_json(const verdict_sequence& v) {
  nlohmann::json events = nlohmann::json::array();
  for (int i = 0; i < v.event_count; i++) events.push_back(v.events[i]);
  return {{"events", events}, {"events_untold", v.events_untold}};
}
