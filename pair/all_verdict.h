// The all-ports verdict: every port sent its own pattern and received on its own, all at once;
// each port's transmit report is compared with every other port's receive report. Decisions
// only; no processes, files or kernel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "pair/verdict.h"
#include "pair/verdict_sequence.h"
#include "report/report.h"

constexpr int ALL_MAX_PORTS = 16;
constexpr int ALL_MAX_REASONS = 48;
constexpr int ALL_MAX_FOREIGN = 16;  // distinct frames no port sent, kept with their text

// One port as the run left it: its name, the first identifier of its pattern (the pattern is the
// four identifiers from there, as canburnin's transmit test sends them) and its two reports, each
// nullptr when missing (the reason noted before).
struct all_port {
  const char* name;
  uint32_t first_id;  // without flags
  bool extended;
  const burnin_report* tx;
  const burnin_report* rx;
};

// The frames of one sender at one receiver. A received frame belongs to the sender whose
// identifiers it carries; one of those that is none of the sender's frames, or is received more
// often than sent, is extra. On the diagonal (a port's own frames at its own receiver) every
// frame is extra: a test socket never receives what another socket of its interface sent.
struct all_cell {
  uint64_t expected;  // the sender's frames as its transmit report counts them
  uint64_t received;  // frames with the sender's identifiers that arrived
  uint64_t missing;   // frames sent that did not arrive (by frame, not by total)
  uint64_t extra;
};

// A frame that none of the run's ports sent, with the receivers that got it.
struct all_foreign {
  report_frame frame;  // its interface and count are not used
  uint64_t count;      // at all receivers together
  uint32_t receivers;  // bit i: port i received it
};

struct all_verdict {
  bool pass;
  int port_count;
  char ports[ALL_MAX_PORTS][17];
  // Which reports there were: a sender's row needs its transmit report, a receiver's column its
  // receive report; a cell without both is unknown (and printed as "-").
  bool tx_known[ALL_MAX_PORTS];
  bool rx_known[ALL_MAX_PORTS];
  all_cell cells[ALL_MAX_PORTS][ALL_MAX_PORTS];  // [sender][receiver]
  uint64_t sent[ALL_MAX_PORTS];                 // each transmit report's total
  uint64_t heard[ALL_MAX_PORTS];                // each receiver's frames of the other ports
  uint64_t foreign[ALL_MAX_PORTS];              // each receiver's frames of no port of the run
  int foreign_count;
  all_foreign foreign_frames[ALL_MAX_FOREIGN];
  uint64_t foreign_untold;  // frames no port sent beyond the ones kept with their text
  uint64_t error_frames[ALL_MAX_PORTS];
  uint64_t warning_frames[ALL_MAX_PORTS];
  uint64_t kernel_dropped[ALL_MAX_PORTS];
  // The bus: every frame sent, over the time the transmit tests ran (from the first start to the
  // last end in their reports), against the frames per second the pattern's frames take at the
  // bit rate without stuff bits. 0 where unknown.
  uint64_t bus_frames;
  double bus_seconds;
  double line_fps;
  double load;                   // bus_frames / bus_seconds / line_fps, or from bus_time_s
  // The frames' exact time on the wire, every port's at its own rates (all_take_bus_time); 0
  // unknown. The transmit tests count a frame once its driver took it, and an adapter holds
  // frames ahead of the bus: what it still held at the tests' end went out after it. Where the
  // frames' time is longer than the window, past_end_s says how much of it ran past the window,
  // which the load then covers too.
  double bus_time_s;
  double past_end_s;
  double share[ALL_MAX_PORTS];   // each port's part of bus_frames
  int reason_count;
  char reasons[ALL_MAX_REASONS][200];
  pair_cause causes[ALL_MAX_REASONS];
  char cause_ports[ALL_MAX_REASONS][17];
  int reasons_untold;  // reasons beyond ALL_MAX_REASONS: counted, and said to be there
  // Sequence mode: each receiver's four counts of each sender's streams, and the first events.
  verdict_sequence sequence;
  sequence_counts sequence_cells[ALL_MAX_PORTS][ALL_MAX_PORTS];  // [sender][receiver]
  sequence_counts sequence_total;
};

// The load from the frames' exact time on the wire over the window of the transmit tests
// (bus_seconds); time beyond the window is counted in past_end_s, not in the load. After
// all_decide; a time of 0 leaves the load from the line rate.
void all_take_bus_time(all_verdict* v, double bus_time_s);

// Whether the cell's counts are known: expected needs the sender's transmit report, received the
// receiver's receive report, missing and extra both.
bool all_cell_known(const all_verdict& v, int sender, int receiver);
// Whether the table shows the cell: every ordered pair of two ports, and a port's own frames at
// its own receiver when there were any.
bool all_cell_shown(const all_verdict& v, int sender, int receiver);

// What the run itself found wrong before the comparison (as pair_add_reason); a verdict with any
// reason fails.
__attribute__((format(printf, 4, 5))) void all_add_reason(all_verdict* v, pair_cause cause,
                                                          const char* port, const char* fmt, ...);

// As pair_set_interrupted: the matrix stays as far as the tests got, the interruption is the one
// reason. Called after all_decide.
void all_set_interrupted(all_verdict* v, int signal);

// Fills the matrix, totals and load from the reports and decides. PASS only when nothing was
// noted before, every port sent something, every frame each port sent was received exactly once
// on every other port, nothing else was received, no kernel dropped a frame, no error or warning
// frame was received and no port went bus-off or error-passive or left frames unsent; in sequence
// mode also only when no receiver found another port's frames lost, doubled, late or damaged.
// line_fps: frames per second of the pattern at the run's bit rate (0: unknown).
void all_decide(const all_port* ports, int port_count, double line_fps, all_verdict* v);

// The matrix (failing sender -> receiver pairs first), the frames no port sent, each port's
// share of the bus, the bus load and the VERDICT line.
void all_print(FILE* out, const all_verdict& v, uint32_t bitrate_bps);

// The verdict as JSON (ends with a line end) and as JUnit XML (one test case per sender ->
// receiver pair, its output the end of the sender's transmit log and the receiver's receive
// log). info's tx and rx are not used.
std::string all_verdict_json(const all_verdict& v, const pair_run_info& info);
std::string all_verdict_junit(const all_verdict& v, const pair_run_info& info, bool station_error,
                              const pair_junit_run& run);
