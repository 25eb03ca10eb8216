#include "traffic/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clocks.h"
#include "core/config.h"
#include "report/report_file.h"
#include "report/timeline.h"
#include "traffic/device.h"
#include "traffic/sequence.h"
#include "traffic/tx_confirm.h"

namespace {

double seconds_now(const run_watch& w) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return seconds_between(w.start_mono, now);
}

// A whole line in one write: a reader following the file, or a run killed at any moment, never
// sees part of one. On a full disk the test goes on: a line cut short is taken back to where it
// began, so that no later line is glued onto it, and the end line's turn says what is missing.
void write_line(run_watch& w, size_t len, bool end_line) {
  if (w.timeline_fd < 0 || len == 0) return;
  ssize_t n = w.timeline_stopped ? 0 : write(w.timeline_fd, w.line, len);
  int why = n < 0 ? errno : 0;
  // A reader of a FIFO that has gone away: the test ends as on SIGPIPE.
  if (why == EPIPE) run_end_pipe_closed();
  // Cut short: the rest once more, which ends the line or says why it cannot be.
  if (n > 0 && static_cast<size_t>(n) < len) {
    const ssize_t rest = write(w.timeline_fd, w.line + n, len - static_cast<size_t>(n));
    if (rest < 0) why = errno;
    if (rest > 0) n += rest;
  }
  if (n != static_cast<ssize_t>(len)) {
    if (w.timeline_failure == 0) w.timeline_failure = why != 0 ? why : -1;
    if (n > 0) {
      // Appending leaves the offset at the file's end, just past the part written.
      const off_t end = lseek(w.timeline_fd, 0, SEEK_CUR);
      w.timeline_stopped = end < n || ftruncate(w.timeline_fd, end - n) != 0;
    }
    if (end_line)
      w.timeline_missed_end = true;
    else
      w.timeline_missed_seconds++;
  }
  if (!end_line || w.timeline_failure == 0) return;
  const char* reason = w.timeline_failure > 0 ? strerror(w.timeline_failure) : "cut short";
  if (w.timeline_missed_seconds == 0)
    fprintf(stderr, "timeline: write failed (%s): the end line was not written\n", reason);
  else
    fprintf(stderr, "timeline: write failed (%s): the lines of %u seconds%s were not written\n", reason,
            w.timeline_missed_seconds, w.timeline_missed_end ? " and the end line" : "");
}

// Written beside the file and renamed over it: a collector reads the old text or the new, and a
// write that fails (a full disk) leaves the old text whole. Rewritten every second, it is not
// flushed to the disk each time: that would hold up the test.
void write_metrics(run_watch& w, size_t len) {
  if (w.metrics_path == nullptr || len == 0) return;
  char err[300];
  if (write_file_atomically(w.metrics_path, w.metrics_text, len, err, sizeof(err), false) == 0) {
    w.metrics_failed = false;
    return;
  }
  if (!w.metrics_failed) fprintf(stderr, "metrics: %s\n", err);
  w.metrics_failed = true;
}

// Copies only the parts whose flag is set. Parts that could not be read keep what f already held,
// which for later points is the previous point's values.
void take_status(run_figures* f, const link_status& status) {
  if (status.stats_ok) {
    f->stats_ok = true;
    const struct can_device_stats& s = status.stats;
    const uint32_t values[REPORT_STATS] = {s.bus_error,     s.error_warning,    s.error_passive,
                                           s.bus_off,       s.arbitration_lost, s.restarts};
    memcpy(f->stats, values, sizeof(values));
  }
  if (status.berr_ok) {
    f->berr_ok = true;
    f->txerr = status.berr.txerr;
    f->rxerr = status.berr.rxerr;
  }
  if (status.state_ok) {
    f->state_ok = true;
    f->state = status.state;
  }
}

void begin(run_watch& w, const char* direction, const run_figures& figures) {
  clock_gettime(CLOCK_MONOTONIC, &w.start_mono);
  clock_gettime(CLOCK_REALTIME, &w.run_info.start);
  // As given on the command line, like the report: in "any" mode can_device is only the last
  // interface the bring-up prepared.
  w.run_info.interface = is_any_dev ? "any" : can_device;
  w.run_info.direction = direction;
  w.run_info.version = w.version_text;
  w.run_info.arguments = w.arguments_text;
  w.start_figures = figures;
  w.last_figures = figures;
  memset(w.stats_counted, 0, sizeof(w.stats_counted));
  w.last_t = 0;
}

timeline_point point_now(const run_watch& w, const run_figures& now) {
  timeline_point p = {};
  p.t_s = seconds_now(w);
  p.prev_t_s = w.last_t;
  clock_gettime(CLOCK_REALTIME, &p.wall);
  p.now = now;
  p.prev = w.last_figures;
  p.start = w.start_figures;
  memcpy(p.stats_counted, w.stats_counted, sizeof(w.stats_counted));
  return p;
}

report_end how_ended(end_cause cause) {
  switch (cause) {
    case end_cause::enter: return report_end::enter;
    case end_cause::time: return report_end::time;
    case end_cause::signal: return report_end::signal;
    case end_cause::none: break;
  }
  return report_end::failure;
}

// The timeline's line and the metrics for p: a second's, or the end's with how it ended and the
// exit status.
void write_point(run_watch& w, const timeline_point& p, bool end, report_end how, int exit_status) {
  if (w.timeline_fd >= 0)
    write_line(w, end ? timeline_format_end(w.line, sizeof(w.line), w.run_info, p, how, exit_status)
                   : timeline_format_second(w.line, sizeof(w.line), w.run_info, p),
               end);
  if (w.metrics_path != nullptr) {
    const double span = p.t_s - p.prev_t_s;
    const metrics_state state = {
        end, how, exit_status,
        span > 0 ? static_cast<double>(p.now.frames - p.prev.frames) / span : 0.0};
    write_metrics(w, metrics_format(w.metrics_text, sizeof(w.metrics_text), w.run_info, p, state));
  }
}

// A second's line is written at once. The end's moment is only taken: the exit status is not
// final before the report is written, and watch_finish() writes it then.
void emit(run_watch& w, const run_figures& now, bool end, end_cause cause) {
  const timeline_point p = point_now(w, now);
  if (end) {
    w.end_point = p;
    w.end_how = how_ended(cause);
    w.end_due = true;
  } else {
    write_point(w, p, false, report_end::failure, 0);
  }
  stats_count(w.stats_counted, w.last_figures, now);
  w.last_figures = now;
  w.last_t = p.t_s;
}

run_figures tx_figures(const run_watch& w, const tx_run& run) {
  run_figures f = w.last_figures;
  f.frames = run.tx_count;
  f.queued = run.written - run.tx_count;
  if (!run.confirm) f.queued = 0;
  f.bus_known = run.rates.nominal_bps != 0;
  f.bus_ns = run.load.bus_ns;
  return f;
}

// Sequence mode's four counts, at this moment.
void take_sequence(run_figures* f, const rx_stats& st) {
  if (st.sequence == nullptr) return;
  const sequence_report& s = st.sequence->report;
  f->sequence = true;
  f->lost = s.lost;
  f->duplicated = s.duplicated;
  f->late = s.late;
  f->damaged = s.damaged;
}

run_figures rx_figures(const run_watch& w, const rx_stats& st) {
  run_figures f = w.last_figures;
  f.frames = st.frames;
  f.error_frames = device[ERR_FRAME_RECORD].count;
  f.warning_frames = device[WARN_FRAME_RECORD].count;
  f.dropped = st.dropped;
  take_sequence(&f, st);
  f.bus_known = st.rates.nominal_bps != 0 && !is_any_dev;
  f.bus_ns = st.load.bus_ns;
  return f;
}

void read_rx_status(run_figures* f) {
  if (is_any_dev) return;
  link_status status;
  // A query that fails as a whole may still have read the error counters or the state, and
  // take_status() picks out those parts.
  if (can_get_link_status(can_device, &status, true) == 0 || status.berr_ok || status.state_ok)
    take_status(f, status);
}

}  // namespace

int watch_setup(run_watch& w, const char* timeline_path, const char* metrics, const char* version,
                const char* arguments, char* err, size_t err_size) {
  snprintf(w.version_text, sizeof(w.version_text), "%s", version);
  snprintf(w.arguments_text, sizeof(w.arguments_text), "%s", arguments);
  if (metrics != nullptr) {
    // Replaced every second: refused now when it cannot be, or when its folder has no room for one.
    char why[300];
    if (check_file_writable(metrics, why, sizeof(why), METRICS_TEXT_MAX) != 0) {
      snprintf(err, err_size, "metrics: %s", why);
      return -1;
    }
    w.metrics_path = metrics;
  }
  if (timeline_path != nullptr) {
    // Opened without waiting: a FIFO that no process reads would hold the open for ever.
    w.timeline_fd = open(timeline_path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (w.timeline_fd < 0 && errno == ENXIO && stat(timeline_path, &st) == 0 && S_ISFIFO(st.st_mode)) {
      snprintf(err, err_size, "timeline: %s: no process reads this FIFO", timeline_path);
      return -1;
    }
    if (w.timeline_fd < 0) {
      snprintf(err, err_size, "timeline: cannot open %s: %s", timeline_path, strerror(errno));
      return -1;
    }
    // Written blocking from here on, so that each line goes whole in its one write.
    const int flags = fcntl(w.timeline_fd, F_GETFL);
    if (flags < 0 || fcntl(w.timeline_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      snprintf(err, err_size, "timeline: cannot open %s: %s", timeline_path, strerror(errno));
      return -1;
    }
  }
  return 0;
}

bool watch_active(const run_watch& w) { return w.timeline_fd >= 0 || w.metrics_path != nullptr; }

int64_t watch_next_us(const run_watch& w) {
  const double t = seconds_now(w);
  const double next = static_cast<double>(static_cast<int64_t>(t) + 1);
  return static_cast<int64_t>((next - t) * 1e6) + 1;
}

void watch_tx_start(run_watch& w, const tx_run& run) {
  if (!watch_active(w)) return;
  run_figures f = {};
  f.frames = run.tx_count;
  f.bus_known = run.rates.nominal_bps != 0;
  link_status status = {};
  can_get_link_status(run.settings.device, &status, true);
  // The report's statistics count from the test's own start read: so do the lines.
  status.stats_ok = true;
  status.stats = run.start_stats;
  take_status(&f, status);
  begin(w, "tx", f);
}

void watch_tx_second(run_watch& w, const tx_run& run, const link_status& status) {
  if (!watch_active(w)) return;
  run_figures f = tx_figures(w, run);
  take_status(&f, status);
  emit(w, f, false, end_cause::none);
}

void watch_tx_end(run_watch& w, const tx_run& run, end_cause cause) {
  if (!watch_active(w)) return;
  run_figures f = tx_figures(w, run);
  // The report's statistics are those of the last status line: the end line adds up to them.
  link_status status = {};
  status.stats_ok = true;
  status.stats = run.cur_stats;
  take_status(&f, status);
  f.not_sent = tx_not_sent(&run);
  f.queued = 0;
  emit(w, f, true, cause);
}

void watch_rx_start(run_watch& w, const rx_stats& st) {
  if (!watch_active(w)) return;
  run_figures f = {};
  f.frames = st.frames;
  f.error_frames = device[ERR_FRAME_RECORD].count;
  f.warning_frames = device[WARN_FRAME_RECORD].count;
  f.dropped = st.dropped;
  take_sequence(&f, st);
  f.bus_known = st.rates.nominal_bps != 0 && !is_any_dev;
  read_rx_status(&f);
  begin(w, "rx", f);
}

void watch_rx_second(run_watch& w, const rx_stats& st) {
  if (!watch_active(w)) return;
  run_figures f = rx_figures(w, st);
  read_rx_status(&f);
  emit(w, f, false, end_cause::none);
}

void watch_rx_end(run_watch& w, const rx_stats& st, end_cause cause) {
  if (!watch_active(w)) return;
  run_figures f = rx_figures(w, st);
  read_rx_status(&f);
  emit(w, f, true, cause);
}

void watch_finish(run_watch& w, const burnin_report& report, int exit_status) {
  if (!watch_active(w)) return;
  if (!w.end_due) {
    timeline_never_began(report, &w.run_info, &w.end_point);
    w.run_info.version = w.version_text;
    w.run_info.arguments = w.arguments_text;
    w.end_how = report.ended;
  }
  write_point(w, w.end_point, true, w.end_how, exit_status);
}
