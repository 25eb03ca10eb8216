#include "traffic/watch.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clocks.h"
#include "core/config.h"
#include "report/timeline.h"
#include "traffic/device.h"
#include "traffic/tx_confirm.h"

namespace {

// Process-wide, like the run configuration: one test runs per process.
int timeline_fd = -1;
const char* metrics_path = nullptr;
char metrics_temp[4096 + 8];
char version_text[32];
char arguments_text[1024];
bool timeline_failed, metrics_failed;

watch_run run_info;
struct timespec start_mono;
run_figures start_figures, last_figures;
uint64_t stats_counted[REPORT_STATS];  // the metrics' kernel counters up to last_figures
double last_t;

char line[TIMELINE_LINE_MAX];
char metrics_text[METRICS_TEXT_MAX];

double seconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return seconds_between(start_mono, now);
}

// A whole line in one write: a reader following the file, or a run killed at any moment, never
// sees part of one. A full disk is said once; the test goes on.
void write_line(size_t len) {
  if (timeline_fd < 0 || len == 0) return;
  const ssize_t n = write(timeline_fd, line, len);
  if (n == static_cast<ssize_t>(len) || timeline_failed) return;
  timeline_failed = true;
  fprintf(stderr, "timeline: write failed: %s\n", n < 0 ? strerror(errno) : "cut short");
}

// Written beside the file and renamed over it: a collector reads the old text or the new.
void write_metrics(size_t len) {
  if (metrics_path == nullptr || len == 0) return;
  const int fd = open(metrics_temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, metrics_text, len) == static_cast<ssize_t>(len);
  const int err = errno;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok && rename(metrics_temp, metrics_path) == 0) {
    metrics_failed = false;
    return;
  }
  if (fd >= 0) unlink(metrics_temp);
  if (!metrics_failed) fprintf(stderr, "metrics: %s: %s\n", metrics_path, strerror(ok ? errno : err));
  metrics_failed = true;
}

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

void begin(const char* direction, const run_figures& figures) {
  clock_gettime(CLOCK_MONOTONIC, &start_mono);
  clock_gettime(CLOCK_REALTIME, &run_info.start);
  run_info.interface = can_device;
  run_info.direction = direction;
  run_info.version = version_text;
  run_info.arguments = arguments_text;
  start_figures = figures;
  last_figures = figures;
  memset(stats_counted, 0, sizeof(stats_counted));
  last_t = 0;
}

timeline_point point_now(const run_figures& now) {
  timeline_point p = {};
  p.t_s = seconds_now();
  p.prev_t_s = last_t;
  clock_gettime(CLOCK_REALTIME, &p.wall);
  p.now = now;
  p.prev = last_figures;
  p.start = start_figures;
  memcpy(p.stats_counted, stats_counted, sizeof(stats_counted));
  return p;
}

void emit(const run_figures& now, bool end, end_cause cause, int exit_status) {
  const timeline_point p = point_now(now);
  report_end how = report_end::failure;
  if (cause == end_cause::enter) how = report_end::enter;
  if (cause == end_cause::time) how = report_end::time;
  if (cause == end_cause::signal) how = report_end::signal;
  if (timeline_fd >= 0)
    write_line(end ? timeline_format_end(line, sizeof(line), run_info, p, how, exit_status)
                   : timeline_format_second(line, sizeof(line), run_info, p));
  if (metrics_path != nullptr) {
    const double span = p.t_s - p.prev_t_s;
    const metrics_state state = {end, how, exit_status,
                                 span > 0 ? static_cast<double>(now.frames - last_figures.frames) / span : 0.0};
    write_metrics(metrics_format(metrics_text, sizeof(metrics_text), run_info, p, state));
  }
  stats_count(stats_counted, last_figures, now);
  last_figures = now;
  last_t = p.t_s;
}

run_figures tx_figures(const tx_run& run) {
  run_figures f = last_figures;
  f.frames = run.tx_count;
  f.queued = run.written - run.tx_count;
  if (!run.confirm) f.queued = 0;
  return f;
}

run_figures rx_figures(const rx_stats& st) {
  run_figures f = last_figures;
  f.frames = st.frames;
  f.error_frames = device[ERR_FRAME_RECORD].count;
  f.warning_frames = device[WARN_FRAME_RECORD].count;
  f.dropped = st.dropped;
  return f;
}

void read_rx_status(run_figures* f) {
  if (is_any_dev) return;
  link_status status;
  if (can_get_link_status(can_device, &status, true) == 0 || status.berr_ok || status.state_ok)
    take_status(f, status);
}

}  // namespace

int watch_setup(const char* timeline_path, const char* metrics, const char* version,
                const char* arguments, char* err, size_t err_size) {
  snprintf(version_text, sizeof(version_text), "%s", version);
  snprintf(arguments_text, sizeof(arguments_text), "%s", arguments);
  if (metrics != nullptr) {
    if (strlen(metrics) + 5 > sizeof(metrics_temp)) {
      snprintf(err, err_size, "metrics: %s: name too long", metrics);
      return -1;
    }
    snprintf(metrics_temp, sizeof(metrics_temp), "%s.tmp", metrics);
    const int fd = open(metrics_temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      snprintf(err, err_size, "metrics: cannot create %s: %s", metrics_temp, strerror(errno));
      return -1;
    }
    close(fd);
    unlink(metrics_temp);
    metrics_path = metrics;
  }
  if (timeline_path != nullptr) {
    timeline_fd = open(timeline_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (timeline_fd < 0) {
      snprintf(err, err_size, "timeline: cannot open %s: %s", timeline_path, strerror(errno));
      return -1;
    }
  }
  return 0;
}

bool watch_active() { return timeline_fd >= 0 || metrics_path != nullptr; }

int64_t watch_next_us() {
  const double t = seconds_now();
  const double next = static_cast<double>(static_cast<int64_t>(t) + 1);
  return static_cast<int64_t>((next - t) * 1e6) + 1;
}

void watch_tx_start(const tx_run& run) {
  if (!watch_active()) return;
  run_figures f = {};
  f.frames = run.tx_count;
  link_status status = {};
  can_get_link_status(can_device, &status, true);
  // The report's statistics count from the test's own start read: so do the lines.
  status.stats_ok = true;
  status.stats = run.start_stats;
  take_status(&f, status);
  begin("tx", f);
}

void watch_tx_second(const tx_run& run, const link_status& status) {
  if (!watch_active()) return;
  run_figures f = tx_figures(run);
  take_status(&f, status);
  emit(f, false, end_cause::none, 0);
}

void watch_tx_end(const tx_run& run, end_cause cause, int exit_status) {
  if (!watch_active()) return;
  run_figures f = tx_figures(run);
  // The report's statistics are those of the last status line: the end line adds up to them.
  link_status status = {};
  status.stats_ok = true;
  status.stats = run.cur_stats;
  take_status(&f, status);
  f.not_sent = tx_not_sent(&run);
  f.queued = 0;
  emit(f, true, cause, exit_status);
}

void watch_rx_start(const rx_stats& st) {
  if (!watch_active()) return;
  run_figures f = {};
  f.frames = st.frames;
  f.error_frames = device[ERR_FRAME_RECORD].count;
  f.warning_frames = device[WARN_FRAME_RECORD].count;
  f.dropped = st.dropped;
  read_rx_status(&f);
  begin("rx", f);
}

void watch_rx_second(const rx_stats& st) {
  if (!watch_active()) return;
  run_figures f = rx_figures(st);
  read_rx_status(&f);
  emit(f, false, end_cause::none, 0);
}

void watch_rx_end(const rx_stats& st, end_cause cause, int exit_status) {
  if (!watch_active()) return;
  run_figures f = rx_figures(st);
  read_rx_status(&f);
  emit(f, true, cause, exit_status);
}
