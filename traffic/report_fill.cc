/*
 * Copies a test's counters, patterns and end state into the report. The calls follow the run:
 * report_begin before the bring-up, report_test_begins when the test starts,
 * report_add_error_frame as error frames arrive, then the fill functions and report_finish. A
 * report_fill ties these together with the report pointer and the monotonic start that offsets and
 * duration are measured from. The transmit and receive fills both read the shared device table, so
 * they need its records still in place.
 */
#include "traffic/report_fill.h"

#include <time.h>

#include <cstring>

#include "canlink/link_query.h"
#include "core/clocks.h"
#include "core/config.h"
#include "traffic/device.h"
#include "traffic/namecache.h"
#include "traffic/rx_sequence.h"
#include "traffic/tx_confirm.h"
#include "traffic/tx_sequence.h"

namespace {

// Interface names fit the report's field; a longer one is cut, never overrun.
void copy_name(char* out, size_t size, const char* name) {
  if (size == 0) return;
  // One byte is kept for the NUL: a field of 16 takes 15 characters of a longer name. A null name
  // gives an empty string.
  const size_t n = name != nullptr ? strnlen(name, size - 1) : 0;
  if (n > 0) memcpy(out, name, n);
  out[n] = '\0';
}

// A frame as the report has it: the identifier without its flags, the flags apart.
void set_frame(report_frame* f, uint64_t can_id, uint8_t len, const uint8_t* data,
               const char* ifname) {
  *f = report_frame{};
  copy_name(f->interface, sizeof(f->interface), ifname);
  f->extended = (can_id & CAN_EFF_FLAG) != 0;
  f->remote = (can_id & CAN_RTR_FLAG) != 0;
  // The extended flag chooses the mask, so it must be set first: 0x98DAF110 is extended and
  // becomes 0x18DAF110, while a standard identifier keeps its low 11 bits.
  f->id = static_cast<uint32_t>(can_id) & (f->extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  f->len = len > CANFD_MAX_DLEN ? CANFD_MAX_DLEN : len;
  // A remote frame keeps its length, but its data stays zero from the reset above.
  if (!f->remote) memcpy(f->data, data, f->len);
}

}  // namespace

// The start time and the run configuration, as of now.
static void stamp_start(report_fill& f) {
  burnin_report* r = f.report;
  clock_gettime(CLOCK_REALTIME, &r->start);
  // The wall clock is for showing the start; durations come from the monotonic clock, which
  // setting the system time does not disturb.
  clock_gettime(CLOCK_MONOTONIC, &f.started_mono);
  // A report that is never finished then shows an end equal to its start, not a leftover value.
  r->end = r->start;
  r->bitrate_bps = can_bitrate_bps;
  r->fd_bitrate_bps = can_fd_bitrate_bps;
  r->bitrate_set = can_bitrate_set;
  r->fd_bitrate_set = can_fd_bitrate_set;
  r->data_size = can_tx_len;
}

report_fill report_begin(burnin_report* r, int mode) {
  report_fill f = {r, {}};
  stamp_start(f);
  r->mode = mode;
  r->frame_count = 0;
  r->total = 0;
  r->unrecorded = 0;
  r->error_frames = 0;
  r->warning_frames = 0;
  r->error_log_count = 0;
  r->error_log_dropped = 0;
  return f;
}

// Takes the time and the rates again, so the bring-up is not counted in the duration. The counters
// are left as they are.
void report_test_begins(report_fill& f) { stamp_start(f); }

double report_elapsed_s(const report_fill& f) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return seconds_between(f.started_mono, now);
}

void report_add_error_frame(report_fill& f, const char* ifname, bool counts_as_error,
                            canid_t error_class, const uint8_t* data, const char* printed_text) {
  burnin_report* r = f.report;
  // When the log is full the frame is only counted, so the first errors are the ones kept.
  if (r->error_log_count >= REPORT_MAX_ERROR_LOG) {
    r->error_log_dropped++;
    return;
  }
  report_error_frame& e = r->error_log[r->error_log_count++];
  e.offset_s = report_elapsed_s(f);
  copy_name(e.interface, sizeof(e.interface), ifname);
  e.counts_as_error = counts_as_error;
  e.error_class = error_class;
  // Copies the full size of the report's field, so data must have at least that many bytes
  // whatever the frame's length.
  memcpy(e.data, data, sizeof(e.data));
  // The printed text starts with the seconds stamp "[12]: "; the report has its own offset.
  const char* causes = strstr(printed_text, "]: ");
  // The 3 skips "]: " itself, so "[12]: BUS-OFF(err*) " is kept from "BUS-OFF" on. A text without
  // a stamp is kept whole.
  copy_name(e.text, sizeof(e.text), causes != nullptr ? causes + 3 : printed_text);
}

// The bus time of the test's frames and its share of the test's time, from the last figures.
static void fill_bus(burnin_report* r, bool known, const bus_load& load) {
  r->bus_known = known;
  // Nanoseconds become seconds and the percentage a fraction, so 42 percent is stored as 0.42.
  // Both are 0 when the bus time is unknown.
  r->bus_time_s = known ? static_cast<double>(load.bus_ns) / 1e9 : 0;
  r->bus_load = known ? load.run_pct / 100.0 : 0;
}

void report_fill_tx(burnin_report* r, const tx_run& run) {
  fill_bus(r, run.rates.nominal_bps != 0, run.load);
  r->frame_count = 0;
  // Each group holds MAX_SET records, so 3 groups fill 12 entries; those past REPORT_MAX_FRAMES
  // are left out of the list, though the total still counts them.
  for (int k = 0; k < run.groups * MAX_SET && k < REPORT_MAX_FRAMES; k++) {
    const struct canfd_frame f = run.settings.sequence ? tx_sequence_first_frame(device[k].tx_frame)
                                                       : device[k].tx_frame;
    set_frame(&r->frames[r->frame_count], f.can_id, f.len, f.data, run.settings.device);
    r->frames[r->frame_count].count = device[k].count;
    r->frame_count++;
  }
  r->total = run.tx_count;
  r->not_sent = tx_not_sent(&run);
  r->rate = run.rate;
  r->max_rate = run.max_rate;
  r->min_rate = run.min_rate;
  // Counters may run backwards (a restarted controller): differences wrap as on the status line.
  r->txerr_delta = run.cur_berr.txerr - run.start_berr.txerr;
  r->txerr_max = run.te_max;
  r->rxerr_delta = run.cur_berr.rxerr - run.start_berr.rxerr;
  r->rxerr_max = run.re_max;
  const struct can_device_stats& s0 = run.start_stats;
  const struct can_device_stats& s1 = run.cur_stats;
  // Subtracted unsigned, then stored signed: a counter that went from 5 to 2 wraps and comes out
  // as -3. The order here decides which statistic each index of stats_delta holds.
  const uint32_t deltas[REPORT_STATS] = {
      s1.bus_error - s0.bus_error,         s1.error_warning - s0.error_warning,
      s1.error_passive - s0.error_passive, s1.bus_off - s0.bus_off,
      s1.arbitration_lost - s0.arbitration_lost, s1.restarts - s0.restarts};
  for (int i = 0; i < REPORT_STATS; i++) r->stats_delta[i] = static_cast<int32_t>(deltas[i]);
}

// With "any": one pattern's bus time added to its interface's.
static void add_interface_bus(burnin_report* r, const char* name, uint64_t ns, double run_s) {
  int i = 0;
  while (i < r->bus_interface_count && strcmp(r->bus_interface[i], name) != 0) i++;
  if (i == r->bus_interface_count) {
    // With the interface list full, a new interface's bus time is left out; those already listed
    // still add up.
    if (i >= REPORT_BUS_INTERFACES) return;
    copy_name(r->bus_interface[i], sizeof(r->bus_interface[i]), name);
    r->bus_interface_time_s[i] = 0;
    r->bus_interface_count++;
  }
  r->bus_interface_time_s[i] += static_cast<double>(ns) / 1e9;
  // Worked out again after each addition, so the last pattern leaves the right share: 0.3 s and
  // then 0.2 s in a 10 s run end at 0.05.
  r->bus_interface_load[i] = run_s > 0 ? r->bus_interface_time_s[i] / run_s : 0;
}

void report_fill_rx(burnin_report* r, const rx_stats& st, int sock) {
  // With all interfaces there is no single bus to give a load for, so this figure is marked
  // unknown and the loop below sums per interface instead.
  fill_bus(r, st.rates.nominal_bps != 0 && !is_any_dev, st.load);
  r->bus_interface_count = 0;
  r->frame_count = 0;
  // Patterns past REPORT_MAX_FRAMES are missing from the list and from the interface sums, but not
  // from the total. The two reserved records lie beyond MAX_RX_DEVICE and are read separately
  // below.
  for (int i = 0; i < MAX_RX_DEVICE && r->frame_count < REPORT_MAX_FRAMES; i++) {
    const device_entry& rec = device[i];
    if (!rec.in_use) continue;
    report_frame& f = r->frames[r->frame_count++];
    char uncached[IFNAMSIZ];
    set_frame(&f, rec.can_id, rec.data_len, rec.data, rx_ifname(rec.ifindex, sock, uncached));
    f.count = rec.count;
    // The record holds one frame's wire time, so 1,000 frames of 130,000 ns add 0.13 s.
    if (is_any_dev && st.rates.nominal_bps != 0) add_interface_bus(r, f.interface, rec.count * rec.wire_ns, st.load.run_s);
  }
  r->total = st.frames;
  r->error_frames = device[ERR_FRAME_RECORD].count;
  r->warning_frames = device[WARN_FRAME_RECORD].count;
  r->kernel_dropped = st.dropped;
  r->unrecorded = st.unrecorded;
  if (st.sequence != nullptr) rx_sequence_fill(r, st);
}

void report_fill_controller(burnin_report* r, const char* name, bool start_ok,
                            const struct can_device_stats& start) {
  link_status st;
  // The result is not checked, because the ok flags in st say which parts could be read.
  can_get_link_status(name, &st, true);
  r->controller_known = true;
  r->state_known = st.state_ok;
  r->state = st.state;
  r->berr_known = st.berr_ok;
  r->txerr_end = st.berr.txerr;
  r->rxerr_end = st.berr.rxerr;
  // The count is a difference, so it is known only if the statistics were read both at the start
  // and now.
  r->bus_off_known = start_ok && st.stats_ok;
  r->bus_off_count = st.stats.bus_off - start.bus_off;
}

// The cause decides which text is filled in: the signal's name for a signal, the failure line for
// none. Call it last, since it fixes the end time and the duration.
void report_finish(report_fill& f, end_cause cause, const char* failure, int status) {
  burnin_report* r = f.report;
  clock_gettime(CLOCK_REALTIME, &r->end);
  r->duration_s = report_elapsed_s(f);
  switch (cause) {
    case end_cause::enter: r->ended = report_end::enter; break;
    case end_cause::time: r->ended = report_end::time; break;
    case end_cause::signal:
      r->ended = report_end::signal;
      copy_name(r->signal, sizeof(r->signal), signal_name(run_end_signal()));
      break;
    case end_cause::none:
      r->ended = report_end::failure;
      copy_name(r->failure, sizeof(r->failure), failure);
      break;
  }
  r->exit_status = status;
}
