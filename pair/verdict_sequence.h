// What the verdicts add in sequence mode (--sequence): the receivers' four counts per port pair
// and the first events, as lines naming receiver, sender, identifier, counters and time
// ("can1: can0's 0x124 lost seq 18,331-18,332 at 412.2 s"). Decisions only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>

#include "report/report.h"

constexpr int VERDICT_SEQUENCE_EVENTS = 10;  // events a verdict prints; the rest are counted

struct sequence_counts {
  uint64_t lost;
  uint64_t duplicated;
  uint64_t late;
  uint64_t damaged;
};

struct verdict_sequence {
  bool on;  // the run was in sequence mode: without it nothing here is printed or written
  int event_count;
  char events[VERDICT_SEQUENCE_EVENTS][160];
  uint64_t events_untold;  // beyond those
};

bool sequence_counts_any(const sequence_counts& c);
// Adds stream i's counts of rx's sequence object to c.
void sequence_counts_add(sequence_counts* c, const sequence_stream& s);

// Adds rx's events of the streams for which belongs(stream) is true, sender naming the port that
// sent them, in the report's order, after those already there.
void verdict_sequence_take_events(verdict_sequence* v, const burnin_report& rx, const char* sender,
                                  bool (*belongs)(const sequence_stream& s, const void* context),
                                  const void* context);

// "sequence: lost N, duplicated N, late N, damaged N" and each event on a line of its own.
void verdict_sequence_print(FILE* out, const verdict_sequence& v, const sequence_counts& total);

// {"lost", "duplicated", "late", "damaged"}.
nlohmann::json sequence_counts_json(const sequence_counts& c);
// The events as their texts, and how many more there were: {"events": [...], "events_untold"}.
nlohmann::json verdict_sequence_events_json(const verdict_sequence& v);
