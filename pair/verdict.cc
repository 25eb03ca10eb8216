/*
 * Compares a transmit report with a receive report and writes the outcome as text, JSON and JUnit
 * XML. Reasons found during the run are added first; pair_decide then merges both reports into one
 * row per distinct frame and adds a reason for each disagreement, and an interruption may replace
 * them all. The state they share is the pair_verdict, with fixed arrays for rows and reasons. The
 * printing and document functions only read it, so they belong after the decision.
 */
#include "pair/verdict.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdarg>

#include "core/clocks.h"
#include "core/frame_hex_text.h"
#include "pair/line_rate.h"
#include "report/frame_json.h"

namespace {

// The row for frame f, added when it is new; nullptr when the table is full.
pair_row* row_for(pair_verdict* v, const report_frame& f) {
  // A linear search, so frames keep the order in which they first came. The pointer returned
  // points into v->rows and stays good while v lives, since the array does not move.
  for (int i = 0; i < v->row_count; i++)
    if (same_frame(v->rows[i].frame, f)) return &v->rows[i];
  if (v->row_count >= PAIR_MAX_ROWS) return nullptr;
  pair_row* r = &v->rows[v->row_count++];
  *r = pair_row{};
  r->frame = f;
  return r;
}

// The filter handed to verdict_sequence_take_events; it accepts every stream, whereas a caller
// with more ports could pick some.
bool any_stream(const sequence_stream&, const void*) { return true; }

// Sequence mode: the receiver's counts and events; a reason when it found any.
void decide_sequence(const burnin_report* tx, const burnin_report* rx, pair_verdict* v) {
  // Both are cleared before the early return below, so deciding again leaves no counts from an
  // earlier call.
  v->sequence = verdict_sequence{};
  v->sequence_total = sequence_counts{};
  v->sequence.on = (tx != nullptr && tx->sequence_mode) || (rx != nullptr && rx->sequence_mode);
  // Without a receiver's sequence report the totals stay zero. The reason for faults is added
  // later, by pair_decide, from sequence_total.
  if (rx == nullptr || !rx->sequence_mode) return;
  const sequence_report& s = rx->sequence;
  for (int i = 0; i < s.stream_count && i < SEQUENCE_MAX_STREAMS; i++) sequence_counts_add(&v->sequence_total, s.streams[i]);
  const char* sender = tx != nullptr && tx->interface[0] ? tx->interface : nullptr;
  verdict_sequence_take_events(&v->sequence, *rx, sender, any_stream, nullptr);
}

}  // namespace

const char* pair_cause_code(pair_cause c) {
  switch (c) {
    case pair_cause::rx_start_failed: return "rx_start_failed";
    case pair_cause::tx_start_failed: return "tx_start_failed";
    case pair_cause::rx_bringup_failed: return "rx_bringup_failed";
    case pair_cause::tx_bringup_failed: return "tx_bringup_failed";
    case pair_cause::tx_not_on_time: return "tx_not_on_time";
    case pair_cause::rx_ended_early: return "rx_ended_early";
    case pair_cause::rx_not_stopped: return "rx_not_stopped";
    case pair_cause::tx_ended_abnormally: return "tx_ended_abnormally";
    case pair_cause::rx_ended_abnormally: return "rx_ended_abnormally";
    case pair_cause::report_missing: return "report_missing";
    case pair_cause::report_unreadable: return "report_unreadable";
    case pair_cause::interrupted: return "interrupted";
    case pair_cause::tx_bus_off: return "tx_bus_off";
    case pair_cause::tx_error_passive: return "tx_error_passive";
    case pair_cause::tx_not_sent: return "tx_not_sent";
    case pair_cause::table_full: return "table_full";
    case pair_cause::nothing_sent: return "nothing_sent";
    case pair_cause::totals_disagree: return "totals_disagree";
    case pair_cause::frames_missing: return "frames_missing";
    case pair_cause::kernel_dropped: return "kernel_dropped";
    case pair_cause::frames_extra: return "frames_extra";
    case pair_cause::error_frames: return "error_frames";
    case pair_cause::no_reports: return "no_reports";
    case pair_cause::rx_bus_off: return "rx_bus_off";
    case pair_cause::rx_error_passive: return "rx_error_passive";
    case pair_cause::frames_reach_nobody: return "frames_reach_nobody";
    case pair_cause::hears_nothing: return "hears_nothing";
    case pair_cause::nothing_crossed: return "nothing_crossed";
    case pair_cause::foreign_frames: return "foreign_frames";
    case pair_cause::patterns_overlap: return "patterns_overlap";
    case pair_cause::station_storage: return "station_storage";
    case pair_cause::sequence_faults: return "sequence_faults";
  }
  // Reached only for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new cause has no word here.
  return "unknown";
}

// A view of pointers into v, not a copy: writing through it changes v, and it must not outlive v.
// With untold null, reasons past the capacity leave no count.
verdict_reasons pair_reasons(pair_verdict* v) {
  return {&v->pass, &v->reason_count, PAIR_MAX_REASONS, nullptr, v->reasons, v->causes, v->cause_ports};
}

void add_reason_v(const verdict_reasons& r, pair_cause cause, const char* port, const char* fmt, va_list ap) {
  *r.pass = false;
  // pass is already false here, so a reason that finds the arrays full still fails the verdict;
  // only its text, cause and port are lost.
  if (*r.count >= r.capacity) {
    if (r.untold != nullptr) ++*r.untold;
    return;
  }
  const int i = (*r.count)++;
  r.causes[i] = cause;
  // Cut to fit, with its terminator: a port keeps at most 16 characters, and a reason's text at
  // most 199.
  snprintf(r.ports[i], sizeof(r.ports[i]), "%s", port != nullptr ? port : "");
  vsnprintf(r.texts[i], sizeof(r.texts[i]), fmt, ap);
}

void pair_add_reason(pair_verdict* v, pair_cause cause, const char* port, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  add_reason_v(pair_reasons(v), cause, port, fmt, ap);
  va_end(ap);
}

namespace {

__attribute__((format(printf, 4, 5))) void add_reason(const verdict_reasons& r, pair_cause cause, const char* port,
                                                      const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  add_reason_v(r, cause, port, fmt, ap);
  va_end(ap);
}

}  // namespace

// Setting the count to zero discards the earlier reasons, which also guarantees room for the new
// one. Three reasons followed by signal 2 leave just "interrupted by signal 2 before the end". It
// fails a verdict that pair_decide had passed, too.
void set_interrupted(const verdict_reasons& r, int signal) {
  *r.count = 0;
  if (r.untold != nullptr) *r.untold = 0;
  add_reason(r, pair_cause::interrupted, nullptr, "interrupted by signal %d before the end", signal);
}

void pair_set_interrupted(pair_verdict* v, int signal) { set_interrupted(pair_reasons(v), signal); }

// The texts are joined on one line, so two reasons print as "a; b". The fallback text is printed
// only when there is no reason at all.
void print_fail_line(FILE* out, int reason_count, const char (*reasons)[200], int untold) {
  fprintf(out, "VERDICT: FAIL: ");
  for (int i = 0; i < reason_count; i++) fprintf(out, "%s%s", i > 0 ? "; " : "", reasons[i]);
  if (untold > 0) fprintf(out, "; and %d more reasons", untold);
  fprintf(out, "%s\n", reason_count == 0 ? "no reports to compare" : "");
}

// Everything is reset here except the reasons: those already in v came from the run itself and
// must survive. For the same reason, calling it twice on one verdict would add the comparison's
// reasons twice.
void pair_decide(const burnin_report* tx, const burnin_report* rx, pair_verdict* v) {
  v->row_count = 0;
  v->sent_total = v->received_total = v->error_frames = v->warning_frames = 0;
  v->tx_asked = v->tx_set = v->rx_asked = v->rx_set = 0;
  if (tx != nullptr) {
    v->tx_asked = tx->bitrate_bps;
    v->tx_set = tx->bitrate_set;
  }
  v->bus_known = false;
  v->bus_seconds = v->bus_time_s = v->load = v->past_end_s = 0;
  if (tx != nullptr && (tx->bitrate_set != 0 || tx->bitrate_bps != 0)) {
    // The rate the kernel set is preferred; the one asked for stands in when the set one is 0.
    // Asked 500000 and set 0 gives 500000.
    const uint32_t bps = tx->bitrate_set != 0 ? tx->bitrate_set : tx->bitrate_bps;
    const uint32_t data_bps = tx->fd_bitrate_set != 0 ? tx->fd_bitrate_set : tx->fd_bitrate_bps;
    // Whether frames are CAN FD, and whether they switch bit rate, follows from the rates asked
    // for, while their time on the wire uses the rates chosen above.
    const bool fd = tx->fd_bitrate_bps != 0;
    v->bus_seconds = seconds_between(tx->start, tx->end);
    v->bus_time_s = pattern_bus_seconds(*tx, fd, fd && tx->fd_bitrate_bps != tx->bitrate_bps, bps, data_bps);
    bus_window_load(v->bus_time_s, v->bus_seconds, &v->load, &v->past_end_s);
    // A test that took no measurable time has no meaningful load, so the bus stays unknown and the
    // outputs leave its figures out.
    v->bus_known = v->bus_seconds > 0;
  }
  if (rx != nullptr) {
    v->rx_asked = rx->bitrate_bps;
    v->rx_set = rx->bitrate_set;
  }
  decide_sequence(tx, rx, v);
  bool full = false;
  if (tx != nullptr) {
    // The transmit frames go in before the received ones, which puts the pattern's rows first. A
    // frame listed twice adds to the same row. When the table is full the loop goes on, because a
    // later frame may still match an existing row.
    for (int i = 0; i < tx->frame_count; i++) {
      pair_row* r = row_for(v, tx->frames[i]);
      if (r == nullptr) { full = true; continue; }
      r->sent += tx->frames[i].count;
    }
    // The report's own total, not the sum of its frames; the two are compared further down.
    v->sent_total = tx->total;
  }
  if (rx != nullptr) {
    for (int i = 0; i < rx->frame_count; i++) {
      pair_row* r = row_for(v, rx->frames[i]);
      if (r == nullptr) { full = true; continue; }
      r->received += rx->frames[i].count;
    }
    v->received_total = rx->total;
    v->error_frames = rx->error_frames;
    v->warning_frames = rx->warning_frames;
  }

  const bool noted = v->reason_count > 0;
  // With only one report the rows and totals stay filled for people to read, but no reason is
  // added here. If the run noted none either, the outputs say "no reports to compare".
  if (tx == nullptr || rx == nullptr) {
    v->pass = false;
    return;
  }
  // Missing and extra are summed row by row, so they cannot cancel out. One frame sent 10 times
  // and received 8, another sent 5 and received 6, gives 2 missing and 1 extra, not 1 missing.
  uint64_t missing = 0, extra = 0, sent_in_rows = 0;
  for (int i = 0; i < v->row_count; i++) {
    const pair_row& r = v->rows[i];
    sent_in_rows += r.sent;
    if (r.received < r.sent) missing += r.sent - r.received;
    if (r.received > r.sent) extra += r.received - r.sent;
  }
  // The transmitter's own trouble first: it explains what follows. In bus-off the kernel takes
  // frames and drops them without an error, and the receiver sees no error frame; the counts
  // that did cross still agree.
  const char* tx_port = tx->interface[0] ? tx->interface : nullptr;
  const char* rx_port = rx->interface[0] ? rx->interface : nullptr;
  const char* tx_name = tx_port != nullptr ? tx_port : "the transmitter";
  // Up to eleven reasons can arise from here on and eight fit, fewer if the run noted some before.
  // The order of these checks therefore also decides which texts are kept.
  if (tx->stats_delta[STAT_BUS_OFF] > 0)
    pair_add_reason(v, pair_cause::tx_bus_off, tx_port, "%s went bus-off %d times during the run", tx_name,
                    tx->stats_delta[STAT_BUS_OFF]);
  if (tx->stats_delta[STAT_ERROR_PASSIVE] > 0)
    pair_add_reason(v, pair_cause::tx_error_passive, tx_port, "%s went error-passive %d times during the run", tx_name,
                    tx->stats_delta[STAT_ERROR_PASSIVE]);
  if (tx->not_sent > 0)
    pair_add_reason(v, pair_cause::tx_not_sent, tx_port, "%" PRIu64 " frames accepted by the kernel on %s were never sent", tx->not_sent,
                    tx_name);
  // A sent frame that found no row is absent from sent_in_rows, so a full table can bring the
  // totals_disagree reason along as well.
  if (full) pair_add_reason(v, pair_cause::table_full, nullptr, "more distinct frames than the table holds");
  if (v->sent_total == 0) pair_add_reason(v, pair_cause::nothing_sent, tx_port, "nothing was sent");
  if (sent_in_rows != v->sent_total)
    pair_add_reason(v, pair_cause::totals_disagree, tx_port, "the transmit report's total %" PRIu64 " differs from its frames' sum %" PRIu64,
                    v->sent_total, sent_in_rows);
  if (missing > 0) pair_add_reason(v, pair_cause::frames_missing, nullptr, "%" PRIu64 " frames sent were not received", missing);
  if (rx->kernel_dropped > 0)
    pair_add_reason(v, pair_cause::kernel_dropped, rx_port, "the receiving kernel dropped %" PRIu64 " frames, its socket's queue full",
                    rx->kernel_dropped);
  if (extra > 0)
    pair_add_reason(v, pair_cause::frames_extra, nullptr, "%" PRIu64 " frames received were not sent (or more often than sent)", extra);
  if (v->error_frames > 0 || v->warning_frames > 0)
    pair_add_reason(v, pair_cause::error_frames, rx_port, "%" PRIu64 " error and %" PRIu64 " warning frames received", v->error_frames,
                    v->warning_frames);
  const sequence_counts& q = v->sequence_total;
  if (sequence_counts_any(q))
    pair_add_reason(v, pair_cause::sequence_faults, rx_port,
                    "frames out of sequence: %" PRIu64 " lost, %" PRIu64 " duplicated, %" PRIu64 " late, %" PRIu64 " damaged",
                    q.lost, q.duplicated, q.late, q.damaged);
  // A reason noted before the comparison fails the pair even when all counts agree.
  v->pass = !noted && v->reason_count == 0;
}

std::string pair_frame_text(const report_frame& f) {
  char id[FRAME_ID_TEXT_SIZE];
  frame_id_text(f.id, f.extended, id);
  // A remote frame carries no data, so it shows R instead of bytes. The length is held to 64, the
  // most a CAN FD frame carries.
  return std::string(id) + (f.remote ? std::string("R") : hex_bytes(f.data, f.len > 64 ? 64 : f.len));
}

void pair_print(FILE* out, const pair_verdict& v, const char* tx_name, const char* rx_name) {
  // The first column is at least 24 wide and grows with the longest frame, plus two spaces.
  // "123#0011223344556677" needs 22 and fits; "12345678#0011223344556677" needs 27 and widens the
  // column for every line.
  size_t width = 24;
  for (int i = 0; i < v.row_count; i++) {
    const size_t n = pair_frame_text(v.rows[i].frame).size() + 2;
    if (n > width) width = n;
  }
  const int w = static_cast<int>(width);
  fprintf(out, "%-*s %12s %12s\n", w, "frame", "sent", "received");
  for (int i = 0; i < v.row_count; i++) {
    const pair_row& r = v.rows[i];
    fprintf(out, "%-*s %12" PRIu64 " %12" PRIu64 "%s\n", w, pair_frame_text(r.frame).c_str(), r.sent,
            r.received, r.sent == r.received ? "" : "  differs");
  }
  fprintf(out, "%-*s %12" PRIu64 " %12" PRIu64 "\n", w, "all frames", v.sent_total, v.received_total);
  fprintf(out, "error frames: %" PRIu64 ", warning frames: %" PRIu64 "\n", v.error_frames,
          v.warning_frames);
  if (v.bus_known) {
    fprintf(out, "bus: %.1f %% of its time over %.1f s", v.load * 100.0, v.bus_seconds);
    if (v.past_end_s > 0)
      fprintf(out, ", %.3f s of frames past the test's end (frames the adapter held then)", v.past_end_s);
    fputc('\n', out);
  }
  verdict_sequence_print(out, v.sequence, v.sequence_total);
  const struct { const char* name; uint32_t asked, set; } ports[] = {
      {tx_name, v.tx_asked, v.tx_set}, {rx_name, v.rx_asked, v.rx_set}};
  // A 0 means the rate is unknown, so such a port is skipped, which also keeps the division from a
  // zero divisor. Asked 500000 and set 495000 prints -1.0 %. The cast comes before the subtraction
  // because the unsigned difference would wrap around when the set rate is lower.
  for (const auto& p : ports)
    if (p.set != 0 && p.asked != 0 && p.set != p.asked)
      fprintf(out, "%s: asked %u bit/s, set %u (%+.1f %%)\n", p.name, p.asked, p.set,
              (static_cast<double>(p.set) - p.asked) * 100.0 / p.asked);
  if (v.pass) {
    fprintf(out,
            "VERDICT: PASS: all %" PRIu64 " frames sent on %s were received on %s exactly once "
            "(%d frames of the pattern), no error frames%s\n",
            v.sent_total, tx_name, rx_name, v.row_count, v.sequence.on ? ", every counter in order" : "");
  } else {
    // The pair's verdict does not count the reasons it dropped, hence 0 for untold.
    print_fail_line(out, v.reason_count, v.reasons, 0);
  }
  // Flushed at once, since stdio may hold the lines back when out is a file or a pipe.
  fflush(out);
}

void pair_put_verdict(nlohmann::json* j, bool pass, int reason_count, const char (*reasons)[200],
                      const pair_cause* causes, const char (*cause_ports)[17]) {
  using json = nlohmann::json;
  (*j)["verdict"] = pass ? "PASS" : "FAIL";
  json texts = json::array();
  // The same reasons as causes a station can switch on: a word, the port, the reason's text.
  json words = json::array();
  // Both arrays are filled in the same pass, so entry i of "reasons" and entry i of "causes" speak
  // of the same reason. A reason about the pair as a whole has an empty port, written as null.
  for (int i = 0; i < reason_count; i++) {
    const std::string text = fixed_text(reasons[i], sizeof(reasons[i]));
    const std::string port = fixed_text(cause_ports[i], sizeof(cause_ports[i]));
    texts.push_back(text);
    words.push_back({{"code", pair_cause_code(causes[i])},
                     {"port", port.empty() ? json(nullptr) : json(port)},
                     {"text", text}});
  }
  // A failure never goes out with empty lists: the no_reports cause stands in, so a script always
  // finds a code to switch on.
  if (!pass && reason_count == 0) {
    texts.push_back("no reports to compare");
    words.push_back({{"code", pair_cause_code(pair_cause::no_reports)}, {"port", nullptr},
                     {"text", "no reports to compare"}});
  }
  (*j)["reasons"] = texts;
  (*j)["causes"] = words;
}

std::string pair_verdict_json(const pair_verdict& v, const pair_run_info& info) {
  using json = nlohmann::json;
  json j = verdict_run_json(info);
  j["tx_interface"] = info.tx;
  j["rx_interface"] = info.rx;
  // The count is capped at the arrays' size, so the reads stay inside them whatever reason_count
  // holds.
  pair_put_verdict(&j, v.pass, v.reason_count < PAIR_MAX_REASONS ? v.reason_count : PAIR_MAX_REASONS, v.reasons,
                   v.causes, v.cause_ports);
  json frames = json::array();
  for (int i = 0; i < v.row_count && i < PAIR_MAX_ROWS; i++) {
    const pair_row& r = v.rows[i];
    json f = report_frame_json(r.frame, false);
    f["sent"] = r.sent;
    f["received"] = r.received;
    frames.push_back(f);
  }
  j["frames"] = frames;
  j["sent_total"] = v.sent_total;
  j["received_total"] = v.received_total;
  j["error_frames"] = v.error_frames;
  j["warning_frames"] = v.warning_frames;
  // The rates per port as numbers: asked for and set by the kernel (bit/s; 0 where unknown).
  j["tx_bitrate"] = {{"asked", v.tx_asked}, {"set", v.tx_set}};
  j["rx_bitrate"] = {{"asked", v.rx_asked}, {"set", v.rx_set}};
  // An unknown bus is written as null rather than as zeros, so a reader can tell it from an idle
  // one.
  j["bus"] = v.bus_known ? json{{"seconds", v.bus_seconds}, {"bus_time_s", v.bus_time_s}, {"load", v.load},
                                {"past_end_s", v.past_end_s}}
                         : json(nullptr);
  if (v.sequence.on) {
    json seq = sequence_counts_json(v.sequence_total);
    // The events' keys are merged into the object that holds the counts, so "sequence" is one flat
    // object. It is present only in sequence mode.
    seq.update(verdict_sequence_events_json(v.sequence));
    j["sequence"] = seq;
  }
  // By default dump throws on text that is not valid UTF-8. With replace, such bytes become the
  // replacement character and the document is still written.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

std::string reason_text(const pair_verdict& v, int i) {
  return fixed_text(v.reasons[i], sizeof(v.reasons[i]));
}

}  // namespace

std::string pair_verdict_junit(const pair_verdict& v, const pair_run_info& info, bool station_error,
                               const pair_junit_run& run) {
  junit_suite s = verdict_junit_suite(info, run,
                                      {{"version", info.version}, {"tx_interface", info.tx}, {"rx_interface", info.rx},
                                       {"bitrate", info.bitrate}, {"seconds", std::to_string(info.seconds)},
                                       {"sent_total", std::to_string(v.sent_total)},
                                       {"received_total", std::to_string(v.received_total)}});
  std::vector<std::string> lines;
  for (int i = 0; i < v.reason_count && i < PAIR_MAX_REASONS; i++) lines.push_back(reason_text(v, i));
  // The same fallback as in the printed line and the JSON, so the three outputs agree on a failure
  // without a reason.
  if (!v.pass && lines.empty()) lines.push_back("no reports to compare");
  // A pair has one test on each side, so the first log is the one wanted; an empty list gives an
  // empty text instead of a read past its end.
  const auto log = [](const std::vector<std::string>& logs) { return logs.empty() ? std::string() : logs[0]; };
  s.cases.push_back(verdict_junit_case(std::string(info.tx) + " -> " + info.rx, lines, station_error,
                                       std::string("transmit test on ") + info.tx, log(run.tx_logs),
                                       std::string("receive test on ") + info.rx, log(run.rx_logs)));
  return junit_document(s);
}
