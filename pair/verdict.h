// The two-port verdict: the transmit and receive reports compared frame by frame. Decisions only;
// no processes, files or kernel.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include "pair/verdict_parts.h"
#include "pair/verdict_sequence.h"
#include "report/report.h"

constexpr int PAIR_MAX_ROWS = 2 * REPORT_MAX_FRAMES;
constexpr int PAIR_MAX_REASONS = 8;

// Why a verdict fails, as a word a station script can switch on. The words are stable: a new
// cause gets a new word, an existing one keeps its word and meaning.
enum class pair_cause {
  rx_start_failed,      // the receive test could not be run at all (the station)
  tx_start_failed,
  rx_bringup_failed,    // the receive test could not bring its port up
  tx_bringup_failed,
  tx_not_on_time,       // the transmit test did not end by its time limit
  rx_ended_early,       // the receive test ended before it was stopped
  rx_not_stopped,       // the receive test did not end on SIGTERM
  tx_ended_abnormally,  // the transmit test ended other than by its time limit, or not with status 0
  rx_ended_abnormally,  // the receive test, stopped, ended other than by the signal, or not with 0
  report_missing,
  report_unreadable,
  interrupted,          // the operator stopped the run
  tx_bus_off,
  tx_error_passive,
  tx_not_sent,
  table_full,
  nothing_sent,
  totals_disagree,      // the transmit report's total is not its frames' sum
  frames_missing,
  kernel_dropped,
  frames_extra,
  error_frames,
  no_reports,           // nothing to compare and nothing else said
  // The all-ports verdict: a port's receive test in trouble, and what the matrix shows.
  rx_bus_off,
  rx_error_passive,
  frames_reach_nobody,  // a port's frames reached no other port while others heard frames
  hears_nothing,        // a port heard none of the other ports' frames while others heard theirs
  nothing_crossed,      // no port heard any frame of another
  foreign_frames,       // frames that no port of the run sent
  patterns_overlap,     // two ports' patterns share identifiers
  station_storage,      // the station could not store a test's report, log, timeline or metrics
  sequence_faults,      // sequence mode: a receiver found frames lost, doubled, late or damaged
};

// "rx_bringup_failed": the cause's word in the verdict.
const char* pair_cause_code(pair_cause c);

struct pair_row {
  report_frame frame;  // its interface and count are not used
  uint64_t sent;
  uint64_t received;
};

struct pair_verdict {
  bool pass;
  int row_count;
  pair_row rows[PAIR_MAX_ROWS];  // the transmit pattern in its order, then frames never sent
  uint64_t sent_total;
  uint64_t received_total;
  uint64_t error_frames;
  uint64_t warning_frames;
  // Per port, from its report: bit/s asked for and set (0 where unknown).
  uint32_t tx_asked, tx_set, rx_asked, rx_set;
  // The bus: the transmit test's frames, each by its time on the wire at the rates its kernel
  // set, over the test's time (bus_window_load, pair/line_rate.h); unknown without a transmit
  // report or its rate.
  bool bus_known;
  double bus_seconds, bus_time_s, load, past_end_s;
  int reason_count;
  char reasons[PAIR_MAX_REASONS][200];  // why it fails; none when it passes
  // Beside each reason: its cause and the port it concerns ("" for the pair as a whole).
  pair_cause causes[PAIR_MAX_REASONS];
  char cause_ports[PAIR_MAX_REASONS][17];
  // Sequence mode: the receiver's four counts and its first events.
  verdict_sequence sequence;
  sequence_counts sequence_total;
};

// What the run itself found wrong (a test that could not start, ended early, left no report),
// before the comparison; a verdict with any reason fails. One reason per cause; port is the
// interface it concerns, or nullptr for the pair as a whole.
__attribute__((format(printf, 4, 5))) void pair_add_reason(pair_verdict* v, pair_cause cause,
                                                           const char* port, const char* fmt, ...);

// A verdict's reasons, as either verdict holds them: its arrays, how many fit, and where the
// reasons beyond those are counted (nullptr: they are dropped).
struct verdict_reasons {
  bool* pass;
  int* count;
  int capacity;
  int* untold;
  char (*texts)[200];
  pair_cause* causes;
  char (*ports)[17];
};
verdict_reasons pair_reasons(pair_verdict* v);

// What pair_add_reason does, for either verdict: it fails, and the reason is kept if it fits.
void add_reason_v(const verdict_reasons& r, pair_cause cause, const char* port, const char* fmt, va_list ap);
// What pair_set_interrupted does, for either verdict.
void set_interrupted(const verdict_reasons& r, int signal);
// "VERDICT: FAIL: " and the reasons, "; "-separated, with a line end (either verdict's).
void print_fail_line(FILE* out, int reason_count, const char (*reasons)[200], int untold);

// The verdict, its reasons and the same reasons as causes into a verdict document (either
// verdict's): "verdict", "reasons", "causes"; a FAIL without a reason says "no reports to compare".
void pair_put_verdict(nlohmann::json* j, bool pass, int reason_count, const char (*reasons)[200],
                      const pair_cause* causes, const char (*cause_ports)[17]);

// A run a signal stopped says nothing of the board: its rows and totals stay as far as the tests
// got, for people to read, and the interruption is its one reason (what the stop left behind,
// frames still on their way, a test ended early, is no cause). Called after pair_decide.
void pair_set_interrupted(pair_verdict* v, int signal);

// Fills rows and totals from the reports (either may be null when it is missing) and decides.
// PASS only when nothing was noted before, something was sent, every frame sent was received
// exactly as often, nothing else was received, the receiving kernel dropped nothing, the
// receiver saw no error frame, and the transmitter went neither bus-off nor error-passive and
// left no frame unsent; in sequence mode also only when the receiver found no frame lost,
// doubled, late or damaged.
void pair_decide(const burnin_report* tx, const burnin_report* rx, pair_verdict* v);

// "123#0011223344556677", "12345678#R": the frame as canburnin prints it on the receive side.
std::string pair_frame_text(const report_frame& f);

// The table (frame, sent, received, and "differs" where they do), the totals, the rates the
// kernel set where they differ from those asked for, and the VERDICT line.
void pair_print(FILE* out, const pair_verdict& v, const char* tx_name, const char* rx_name);

// The verdict as a JSON document (ends with a line end).
std::string pair_verdict_json(const pair_verdict& v, const pair_run_info& info);

// The verdict as JUnit XML, the format test-station and CI dashboards read: one test case for the
// port pair, named "TX -> RX"; a FAIL is a failure whose message is the first reason and whose
// text is all of them; station_error (the test could not run, or was stopped) makes it an error.
// Its output is the end of both tests' logs.
std::string pair_verdict_junit(const pair_verdict& v, const pair_run_info& info, bool station_error,
                               const pair_junit_run& run);
