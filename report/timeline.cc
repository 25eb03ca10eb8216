/*
 * Turns a run's figures into text in the caller's fixed buffers: a JSON line for one interval, a
 * closing line, or a whole Prometheus metrics page. The lines give mainly the differences from the
 * line before, while the metrics count mainly from the start. Text that does not fit is refused
 * whole and gives length 0. The functions keep nothing between calls, so the caller must carry the
 * earlier figures and the counted kernel statistics in the point it passes.
 */
#include "report/timeline.h"

#include <linux/can/netlink.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "report/metrics_text.h"

namespace {

// Text appended into a fixed buffer; once something did not fit, the whole text is refused.
struct text_out {
  char* buf;
  size_t size;
  // Bytes written so far without the terminator, which the next piece overwrites.
  size_t len;
  // Once set it stays set, and later adds do nothing, so callers need not check after each piece.
  bool overflow;
};

__attribute__((format(printf, 2, 3))) void add(text_out* o, const char* fmt, ...) {
  if (o->overflow) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(o->buf + o->len, o->size - o->len, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted without the terminator, so a result equal to the room
  // left is already too long: with 10 bytes left, 9 characters fit and 10 do not.
  if (n < 0 || static_cast<size_t>(n) >= o->size - o->len) {
    o->overflow = true;
    return;
  }
  o->len += static_cast<size_t>(n);
}

size_t finish(text_out* o) {
  if (o->overflow) {
    // Empties the buffer, so that a half-written line can't be taken for a whole one. A buffer of
    // size 0 has no byte to clear.
    if (o->size > 0) o->buf[0] = '\0';
    return 0;
  }
  return o->len;
}

// Kernel counters wrap in 32 bits and may run backwards (a restarted controller): differences
// are taken modulo 2^32 and read as signed, so that they add up to the difference of the ends.
int32_t stat_delta(uint32_t now, uint32_t before) { return static_cast<int32_t>(now - before); }

// The step of one kernel counter as a Prometheus counter takes it (stats_count).
uint64_t counter_step(uint32_t now, uint32_t before) {
  const int32_t d = stat_delta(now, before);
  // A wrap is a small positive step: from 4294967290 to 5 gives 11. A reset reads as negative:
  // from 10 to 3 gives -7, so the 3 counted since the reset is taken instead.
  return d >= 0 ? static_cast<uint64_t>(d) : now;
}

double interval_rate(const timeline_point& p) {
  const double span = p.t_s - p.prev_t_s;
  // Two points at the same moment give 0 instead of a division by zero. The counts are unsigned,
  // so now.frames must not be below prev.frames.
  return span > 0 ? static_cast<double>(p.now.frames - p.prev.frames) / span : 0.0;
}

// The fields a second line and the end line share.
void add_common(text_out* o, const char* type, const watch_run& run, const timeline_point& p) {
  char when[64], iface[2 * 64 + 8];
  iso_utc_into(when, sizeof(when), p.wall);
  json_escape_into(iface, sizeof(iface), run.interface);
  const run_figures& n = p.now;
  const run_figures& b = p.prev;
  // Opens the object and leaves it open: the callers add their own fields and the closing brace.
  // The direction goes in as it is, so it must be text that needs no JSON escaping.
  add(o, "{\"type\":\"%s\",\"t\":%.3f,\"time\":\"%s\",\"interface\":\"%s\",\"direction\":\"%s\"",
      type, p.t_s, when, iface, run.direction);
  add(o, ",\"frames\":%" PRIu64 ",\"rate\":%.1f", n.frames - b.frames, interval_rate(p));
  add(o, ",\"error_frames\":%" PRIu64 ",\"warning_frames\":%" PRIu64, n.error_frames - b.error_frames,
      n.warning_frames - b.warning_frames);
  add(o, ",\"dropped\":%" PRIu64 ",\"not_sent\":%" PRIu64 ",\"queued\":%" PRIu64,
      n.dropped - b.dropped, n.not_sent - b.not_sent, n.queued);
  // The share of the bus's time the frames took, over the line's span and over the run.
  const double span = p.t_s - p.prev_t_s;
  // Bus time is in nanoseconds and the span in seconds, hence the 1e9: 250000000 ns over 1 s gives
  // a load of 0.2500.
  if (n.bus_known)
    add(o, ",\"load\":%.4f,\"load_run\":%.4f",
        span > 0 ? static_cast<double>(n.bus_ns - b.bus_ns) / (1e9 * span) : 0.0,
        p.t_s > 0 ? static_cast<double>(n.bus_ns - p.start.bus_ns) / (1e9 * p.t_s) : 0.0);
  else
    add(o, ",\"load\":null,\"load_run\":null");
  if (n.berr_ok)
    add(o, ",\"txerr\":%u,\"rxerr\":%u", n.txerr, n.rxerr);
  else
    add(o, ",\"txerr\":null,\"rxerr\":null");
  if (n.state_ok)
    add(o, ",\"state\":\"%s\"", can_state_text(n.state));
  else
    add(o, ",\"state\":null");
  for (int i = 0; i < REPORT_STATS; i++) {
    // A step needs both readings. With one missing, a 0 would claim that nothing happened, so null
    // is written. The step may be negative here, unlike in the metrics.
    if (n.stats_ok && b.stats_ok)
      add(o, ",\"%s\":%" PRId32, REPORT_STAT_NAMES[i], stat_delta(n.stats[i], b.stats[i]));
    else
      add(o, ",\"%s\":null", REPORT_STAT_NAMES[i]);
  }
  add(o, ",\"frames_total\":%" PRIu64 ",\"error_frames_total\":%" PRIu64
         ",\"warning_frames_total\":%" PRIu64,
      n.frames - p.start.frames, n.error_frames - p.start.error_frames,
      n.warning_frames - p.start.warning_frames);
  // These four go in as they stand, not as differences from prev, because they already count from
  // the start.
  if (n.sequence)
    add(o, ",\"lost\":%" PRIu64 ",\"duplicated\":%" PRIu64 ",\"late\":%" PRIu64 ",\"damaged\":%" PRIu64,
        n.lost, n.duplicated, n.late, n.damaged);
}

}  // namespace

// The timeline and the metrics share these words, so a change here reaches the readers of both.
// They go into the JSON unescaped and must stay plain text. A number not listed still gives a
// word, not a null pointer.
const char* can_state_text(uint32_t state) {
  switch (state) {
    case CAN_STATE_ERROR_ACTIVE: return "error-active";
    case CAN_STATE_ERROR_WARNING: return "warning";
    case CAN_STATE_ERROR_PASSIVE: return "passive";
    case CAN_STATE_BUS_OFF: return "bus-off";
    case CAN_STATE_STOPPED: return "stopped";
    case CAN_STATE_SLEEPING: return "sleeping";
    default: return "unknown";
  }
}

void json_escape_into(char* out, size_t size, const char* text) {
  if (size == 0) return;
  size_t len = 0;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++) {
    char piece[8];
    const unsigned char ch = static_cast<unsigned char>(*c);
    if (ch == '"' || ch == '\\')
      snprintf(piece, sizeof(piece), "\\%c", ch);
    else if (ch < 0x20 || ch == 0x7F || ch >= 0x80)
      // Interface names are bytes, not always UTF-8: anything beyond printable ASCII is escaped,
      // so a line always parses.
      snprintf(piece, sizeof(piece), "\\u%04x", ch);
    else
      snprintf(piece, sizeof(piece), "%c", ch);
    const size_t n = strlen(piece);
    // Stops before the first piece that does not fit, so no escape is cut in half, and keeps a
    // byte for the terminator. With size 8, two control characters give only the first escape, as
    // 6 + 6 is not below 8.
    if (len + n >= size) break;
    memcpy(out + len, piece, n);
    len += n;
  }
  out[len] = '\0';
}

// Adds to what counted already holds, so the caller must zero it once at the start and then keep
// it from line to line.
void stats_count(uint64_t counted[REPORT_STATS], const run_figures& before, const run_figures& now) {
  if (!before.stats_ok || !now.stats_ok) return;
  for (int i = 0; i < REPORT_STATS; i++) counted[i] += counter_step(now.stats[i], before.stats[i]);
}

size_t timeline_format_second(char* buf, size_t size, const watch_run& run, const timeline_point& p) {
  // A size of 0 starts out as an overflow, so nothing is written to the buffer and finish returns
  // 0.
  text_out o = {buf, size, 0, size == 0};
  add_common(&o, "second", run, p);
  add(&o, "}\n");
  return finish(&o);
}

size_t timeline_format_end(char* buf, size_t size, const watch_run& run, const timeline_point& p,
                           report_end ended, int exit_status) {
  text_out o = {buf, size, 0, size == 0};
  add_common(&o, "end", run, p);
  // The shared fields give dropped and not_sent for the last interval alone, so the closing line
  // adds their totals since the start.
  add(&o, ",\"dropped_total\":%" PRIu64 ",\"not_sent_total\":%" PRIu64, p.now.dropped - p.start.dropped,
      p.now.not_sent - p.start.not_sent);
  add(&o, ",\"ended\":\"%s\",\"exit_status\":%d}\n", report_end_name(ended), exit_status);
  return finish(&o);
}

// Zeroing p makes each *_ok flag, bus_known and sequence false, so the end line shows null for the
// readings and the metrics leave their families out. run takes over r's interface pointer, so that
// name must outlive run. version and arguments are not set here; the caller must fill them before
// metrics_format.
void timeline_never_began(const burnin_report& r, watch_run* run, timeline_point* p) {
  run->interface = r.interface;
  run->direction = r.mode == 1 ? "rx" : "tx";
  run->start = r.start;
  *p = {};
  p->t_s = r.duration_s;
  p->wall = r.end;
}

size_t metrics_format(char* buf, size_t size, const watch_run& run, const timeline_point& p,
                      const metrics_state& state) {
  metrics_text o = metrics_into(buf, size);
  char started[64];
  iso_utc_into(started, sizeof(started), run.start);
  metrics_labels labels;
  metrics_label(&labels, "interface", run.interface, 2 * 64 + 8);
  metrics_label(&labels, "direction", run.direction);
  const run_figures& n = p.now;
  const run_figures& s = p.start;

  metrics_family(&o, "canburnin_info", "gauge", "The test: version, command line and start time.");
  // Extra labels go on a copy, so the samples that follow carry just interface and direction.
  metrics_labels info = labels;
  metrics_label(&info, "version", run.version, 64);
  metrics_label(&info, "arguments", run.arguments, 1024);
  metrics_label(&info, "start_time", started);
  metrics_sample(&o, "canburnin_info", info, "1");
  metrics_family(&o, "canburnin_start_time_seconds", "gauge", "When the test started, seconds since the epoch.");
  // The nanoseconds are cut to milliseconds and padded to three digits: 5000000 ns gives .005,
  // where an unpadded 5 would read as half a second.
  metrics_sample(&o, "canburnin_start_time_seconds", labels, "%lld.%03ld", static_cast<long long>(run.start.tv_sec),
                 static_cast<long>(run.start.tv_nsec / 1000000));
  metrics_family(&o, "canburnin_elapsed_seconds", "gauge", "Seconds since the test started (monotonic clock).");
  metrics_sample(&o, "canburnin_elapsed_seconds", labels, "%.3f", p.t_s);
  metrics_family(&o, "canburnin_running", "gauge", "1 while the test runs, 0 once it has ended.");
  metrics_sample(&o, "canburnin_running", labels, "%d", state.ended ? 0 : 1);
  metrics_family(&o, "canburnin_frames_total", "counter",
                 "Data frames sent (tx) or received (rx) since the test started.");
  metrics_sample(&o, "canburnin_frames_total", labels, "%" PRIu64, n.frames - s.frames);
  metrics_family(&o, "canburnin_frame_rate", "gauge", "Data frames per second over the last second.");
  // The caller works out this rate and passes it in state, while the load below is computed here
  // from p.prev.
  metrics_sample(&o, "canburnin_frame_rate", labels, "%.1f", state.rate);
  // An unknown figure leaves its whole family out, since a 0 would read as a measured value.
  if (n.bus_known) {
    const double span = p.t_s - p.prev_t_s;
    metrics_family(&o, "canburnin_bus_time_seconds_total", "counter",
                   "Time the test's frames took on the bus, stuff bits included, since the test started.");
    metrics_sample(&o, "canburnin_bus_time_seconds_total", labels, "%.6f",
                   static_cast<double>(n.bus_ns - s.bus_ns) / 1e9);
    metrics_family(&o, "canburnin_bus_load_ratio", "gauge",
                   "Share of the bus's time the test's frames took over the last second.");
    metrics_sample(&o, "canburnin_bus_load_ratio", labels, "%.4f",
                   span > 0 ? static_cast<double>(n.bus_ns - p.prev.bus_ns) / (1e9 * span) : 0.0);
  }
  metrics_family(&o, "canburnin_error_frames_total", "counter",
                 "Received error frames that count as errors (receive test).");
  metrics_sample(&o, "canburnin_error_frames_total", labels, "%" PRIu64, n.error_frames - s.error_frames);
  metrics_family(&o, "canburnin_warning_frames_total", "counter",
                 "Received error frames that count as warnings (receive test).");
  metrics_sample(&o, "canburnin_warning_frames_total", labels, "%" PRIu64, n.warning_frames - s.warning_frames);
  metrics_family(&o, "canburnin_kernel_dropped_frames_total", "counter",
                 "Frames the kernel dropped for the receive test's socket, its queue full.");
  metrics_sample(&o, "canburnin_kernel_dropped_frames_total", labels, "%" PRIu64, n.dropped - s.dropped);
  metrics_family(&o, "canburnin_not_sent_frames_total", "counter",
                 "Frames the kernel accepted from the transmit test but never handed to the driver.");
  metrics_sample(&o, "canburnin_not_sent_frames_total", labels, "%" PRIu64, n.not_sent - s.not_sent);
  if (n.sequence) {
    // A gauge, since this count can fall again when a missing frame turns up, which a Prometheus
    // counter must not do.
    metrics_family(&o, "canburnin_sequence_lost_frames", "gauge",
                   "Frames skipped in their identifier's sequence that have not arrived since (receive test).");
    metrics_sample(&o, "canburnin_sequence_lost_frames", labels, "%" PRIu64, n.lost);
    metrics_family(&o, "canburnin_sequence_duplicated_frames_total", "counter",
                   "Frames whose counter had already arrived (receive test).");
    metrics_sample(&o, "canburnin_sequence_duplicated_frames_total", labels, "%" PRIu64, n.duplicated);
    metrics_family(&o, "canburnin_sequence_late_frames_total", "counter",
                   "Frames that arrived after a later counter of their identifier (receive test).");
    metrics_sample(&o, "canburnin_sequence_late_frames_total", labels, "%" PRIu64, n.late);
    metrics_family(&o, "canburnin_sequence_damaged_frames_total", "counter",
                   "Frames whose payload or length does not match their counter (receive test).");
    metrics_sample(&o, "canburnin_sequence_damaged_frames_total", labels, "%" PRIu64, n.damaged);
  }
  if (n.berr_ok) {
    metrics_family(&o, "canburnin_controller_tx_errors", "gauge", "The controller's transmit error counter.");
    metrics_sample(&o, "canburnin_controller_tx_errors", labels, "%u", n.txerr);
    metrics_family(&o, "canburnin_controller_rx_errors", "gauge", "The controller's receive error counter.");
    metrics_sample(&o, "canburnin_controller_rx_errors", labels, "%u", n.rxerr);
  }
  if (n.state_ok) {
    metrics_family(&o, "canburnin_controller_state", "gauge", "1 for the controller's state, 0 for the others.");
    // Writes one sample per state and relies on the enum running without gaps from 0 to 5. For
    // passive (2) the samples are 0, 0, 1, 0, 0, 0; a number outside the range gives all zeros.
    for (uint32_t st = CAN_STATE_ERROR_ACTIVE; st <= CAN_STATE_SLEEPING; st++) {
      metrics_labels one = labels;
      metrics_label(&one, "state", can_state_text(st));
      metrics_sample(&o, "canburnin_controller_state", one, "%d", st == n.state ? 1 : 0);
    }
  }
  if (n.stats_ok && s.stats_ok) {
    // Both tables must follow the order of stats in run_figures, since one index picks name, help
    // and value. If REPORT_STATS grew without new entries here, the missing ones would be null
    // pointers.
    static const char* const names[REPORT_STATS] = {
        "canburnin_kernel_bus_errors_total", "canburnin_kernel_error_warning_total",
        "canburnin_kernel_error_passive_total", "canburnin_kernel_bus_off_total",
        "canburnin_kernel_arbitration_lost_total", "canburnin_kernel_restarts_total"};
    static const char* const helps[REPORT_STATS] = {
        "Bus errors the kernel counted since the test started.",
        "Changes to error-warning the kernel counted since the test started.",
        "Changes to error-passive the kernel counted since the test started.",
        "Bus-offs the kernel counted since the test started.",
        "Lost arbitrations the kernel counted since the test started.",
        "Controller restarts the kernel counted since the test started."};
    // Counted up to the line before, plus this line's step (from the start when the line before
    // had none read).
    uint64_t counted[REPORT_STATS];
    // The sum is made in a copy, so formatting the same point twice does not count its step twice.
    // With 5 counted so far, 10 at the line before and 12 now, 7 is written.
    memcpy(counted, p.stats_counted, sizeof(counted));
    stats_count(counted, p.prev.stats_ok ? p.prev : s, n);
    for (int i = 0; i < REPORT_STATS; i++) {
      metrics_family(&o, names[i], "counter", helps[i]);
      metrics_sample(&o, names[i], labels, "%" PRIu64, counted[i]);
    }
  }
  // how and exit_status are read only here, so they need no meaning while the test runs. The end
  // time is taken from p.wall, so p must be the point of the end.
  if (state.ended) {
    metrics_family(&o, "canburnin_exit_status", "gauge", "The test's exit status: 0 ended as asked, 1 failed.");
    metrics_sample(&o, "canburnin_exit_status", labels, "%d", state.exit_status);
    metrics_family(&o, "canburnin_ended_info", "gauge", "How the test ended: enter, time, signal or failure.");
    metrics_labels how = labels;
    metrics_label(&how, "ended", report_end_name(state.how));
    metrics_sample(&o, "canburnin_ended_info", how, "1");
    metrics_family(&o, "canburnin_end_time_seconds", "gauge", "When the test ended, seconds since the epoch.");
    metrics_sample(&o, "canburnin_end_time_seconds", labels, "%lld.%03ld", static_cast<long long>(p.wall.tv_sec),
                   static_cast<long>(p.wall.tv_nsec / 1000000));
  }
  return metrics_end(&o);
}
