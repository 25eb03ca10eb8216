// Transmit burn-in: a fixed pattern of frames sent over and over, one at a time with a pause or
// in non-blocking batches, with a status line once a second and per-frame counts on Enter.
#include "traffic/tx.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "canlink/canlink.h"
#include "canlink/link_query.h"
#include "core/clocks.h"
#include "core/config.h"
#include "core/console.h"
#include "core/run_end.h"
#include "traffic/bus_load.h"
#include "traffic/device.h"
#include "traffic/frame_line.h"
#include "traffic/frame_log.h"
#include "traffic/report_fill.h"
#include "traffic/status_line.h"
#include "traffic/tx_confirm.h"
#include "traffic/tx_link.h"
#include "traffic/tx_sequence.h"
#include "traffic/tests_entry.h"
#include "traffic/watch.h"

static const char* const FUNC = "do_tx";
static constexpr uint64_t REPORT_PERIOD_US = 999999;
static constexpr float MIN_RATE_FLOOR = 10.0f;

tx_settings tx_settings_now() {
  tx_settings s;
  s.device = can_device;
  s.sender_id = can_sender_id;
  s.sender_type = can_sender_type;
  s.bitrate_bps = can_bitrate_bps;
  s.fd_bitrate_bps = can_fd_bitrate_bps;
  s.tx_len = can_tx_len;
  s.groups = can_tx_diff_id_nums;
  s.cycle_delay = can_tx_cycle_delay;
  return s;
}

uint8_t tx_frame_len(const tx_settings& s) {
  // Only the low 8 bits count: 256 gives a length of 0.
  return can_dlc2len(can_len2dlc(static_cast<uint8_t>(s.tx_len & 0xFF)));
}

int tx_check_length(FILE* out, const tx_settings& s, tx_run* run) {
  if (s.fd_bitrate_bps != 0 || tx_frame_len(s) <= CAN_MAX_DLEN) return 0;
  // The kernel refuses such a frame on every send; say why before anything is sent.
  char line[sizeof(tx_run::failure)];
  snprintf(line, sizeof(line), "%s: data size %lld does not fit a classic CAN frame: at most %d bytes",
           FUNC, static_cast<long long>(s.tx_len), CAN_MAX_DLEN);
  fprintf(out, "%s\n", line);
  if (run != nullptr) memcpy(run->failure, line, sizeof(line));
  return -1;
}

int tx_build_pattern(FILE* out, const tx_settings& s, tx_run* run) {
  for (int g = 0; g < s.groups; g++) {
    for (int f = 0; f < MAX_SET; f++) {
      int index = g * MAX_SET + f;
      if (index > MAX_RX_DEVICE - 1) {
        char line[sizeof(tx_run::failure)];
        snprintf(line, sizeof(line), "%s: index %d >= MAX_RX_DEVICE %d", FUNC, index, MAX_RX_DEVICE);
        fprintf(out, "%s\n", line);
        if (run != nullptr) memcpy(run->failure, line, sizeof(line));
        return -1;
      }
      struct canfd_frame* frame = &device[index].tx_frame;
      memset(frame, 0, sizeof(*frame));

      uint32_t id = s.sender_id + static_cast<uint32_t>(index);
      if (s.sender_type == CAN_EFF_FLAG)
        id = (id & CAN_EFF_MASK) | CAN_EFF_FLAG;
      else
        id &= CAN_SFF_MASK;

      if (s.fd_bitrate_bps != 0 && s.fd_bitrate_bps != s.bitrate_bps) frame->flags |= CANFD_BRS;

      if (s.tx_len != 0) {
        uint8_t len = tx_frame_len(s);
        frame->len = len;
        memset(frame->data, f * 16, len);
      } else if (s.fd_bitrate_bps == 0) {
        // Nothing to carry in classic mode: send remote requests. CAN FD has none.
        id |= CAN_RTR_FLAG;
      }
      frame->can_id = id;
    }
  }
  return 0;
}

// Prints a failure line to stdout and keeps it for the report.
__attribute__((format(printf, 2, 3))) static void fail(tx_run* run, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(run->failure, sizeof(run->failure), fmt, ap);
  va_end(ap);
  end_unfinished_line(stdout, &run->mid_line);
  printf("%s\n", run->failure);
  fflush(stdout);
}

int tx_prepare_send(tx_run* run, const tx_settings& s) {
  run->settings = s;
  run->frame_size = s.fd_bitrate_bps != 0 ? CANFD_MTU : CAN_MTU;
  run->groups = s.groups;
  if (s.groups * MAX_SET > MAX_MMSG_WRITE_SIZE) {
    fail(run, "MAX_MMSG_WRITE_SIZE < can_tx_diff_id_nums * MAX_SET");
    return -1;
  }
  memset(run->batch, 0, sizeof(run->batch));
  memset(run->batch_iov, 0, sizeof(run->batch_iov));
  for (int k = 0; k < run->groups * MAX_SET; k++) {
    run->batch_iov[k].iov_base = &device[k].tx_frame;
    run->batch_iov[k].iov_len = static_cast<size_t>(run->frame_size);
    run->batch[k].msg_hdr.msg_iov = &run->batch_iov[k];
    run->batch[k].msg_hdr.msg_iovlen = 1;
  }
  run->group = 0;
  run->pos = 0;
  return 0;
}

void tx_update_rates(tx_run* run, uint64_t elapsed_us) {
  // Integer quotient on purpose: rates are whole frames per second.
  run->rate = static_cast<float>((run->tx_count - run->count_at_last_report) * 1000000 / elapsed_us);
  run->count_at_last_report = run->tx_count;
  if (run->rate > run->max_rate) run->max_rate = run->rate;
  // A min rate below the floor (a start-up or stalled period) is replaced by the next one.
  if (run->min_rate > run->rate || run->min_rate < MIN_RATE_FLOOR) run->min_rate = run->rate;
}

void tx_note_berr(tx_run* run, const struct can_berr_counter* bc) {
  run->cur_berr = *bc;
  if (bc->txerr > run->te_max) run->te_max = bc->txerr;
  if (bc->rxerr > run->re_max) run->re_max = bc->rxerr;
}

// Counters may run backwards (a restarted controller): differences wrap in 32 bits.
static uint32_t delta_u32(uint32_t cur, uint32_t start) { return cur - start; }
static int32_t delta_s32(uint32_t cur, uint32_t start) { return static_cast<int32_t>(cur - start); }

void tx_print_status(FILE* out, tx_run* run) {
  const struct can_device_stats& s0 = run->start_stats;
  const struct can_device_stats& s1 = run->cur_stats;
  begin_status_line(out, run->status_in_place, &run->mid_line);
  // Counts are 64-bit on every target: %ld would cut them to 32 bits where long is (armhf).
  fprintf(out, "tx cnt: %" PRId64 ", rate: %0.2f f/s, te: %u(%u), re: %u(%u), %d %d %d %d %d %d",
          static_cast<int64_t>(run->tx_count), static_cast<double>(run->rate),
          delta_u32(run->cur_berr.txerr, run->start_berr.txerr), run->te_max,
          delta_u32(run->cur_berr.rxerr, run->start_berr.rxerr), run->re_max,
          delta_s32(s1.bus_error, s0.bus_error), delta_s32(s1.error_warning, s0.error_warning),
          delta_s32(s1.error_passive, s0.error_passive), delta_s32(s1.bus_off, s0.bus_off),
          delta_s32(s1.arbitration_lost, s0.arbitration_lost), delta_s32(s1.restarts, s0.restarts));
  if (run->rates.nominal_bps != 0) {
    char load[64];
    bus_load_text(run->load, load, sizeof(load));
    fputs(load, out);
  }
  finish_status_line(out, run->status_in_place, &run->mid_line);
  fflush(out);
}

void tx_print_summary(FILE* out, tx_run* run, const char* closing) {
  char text[FRAME_TEXT_SIZE];
  end_unfinished_line(out, &run->mid_line);
  for (int k = 0; k < run->groups * MAX_SET; k++) {
    if (run->settings.sequence)
      tx_sequence_frame_text(device[k].tx_frame, text);
    else
      dump_frame_fd(&device[k].tx_frame, text);
    fprintf(out, "[%s]: %s: %" PRIu64 "\n", run->settings.device, text, device[k].count);
  }
  fprintf(out, "tx cnt: %" PRId64 ", rate: %0.2f, max: %0.2f, min: %0.2f frame/sec\n",
          static_cast<int64_t>(run->tx_count), static_cast<double>(run->rate),
          static_cast<double>(run->max_rate), static_cast<double>(run->min_rate));
  tx_print_not_sent(out, run);
  fprintf(out, "%s\n", closing);
  fflush(out);
}

void tx_count_sent(tx_run* run, int sent) {
  int first = run->group * MAX_SET + run->pos;
  run->written += static_cast<uint64_t>(sent);
  if (run->settings.sequence) tx_sequence_advance(run, first, sent);
  if (!run->confirm) {
    for (int i = 0; i < sent; i++) device[first + i].count++;
    for (int i = 0; run->log != nullptr && i < sent; i++)
      frame_log_add_now(*run->log, run->settings.device, device[first + i].tx_frame, run->frame_size == CANFD_MTU);
    run->tx_count += static_cast<uint64_t>(sent);
  }
  run->pos += sent;
  if (run->pos >= MAX_SET) {
    run->pos = 0;
    run->group = (run->group + 1) % run->groups;
  }
}

// A full device queue is retried: the same frames go again on a later pass, as does a send cut
// short by a signal that ends the test. Anything else (the interface down or gone, a frame the
// kernel refuses) would fail again on every pass.
static tx_write_result send_failed(tx_run* run, ssize_t result, int err) {
  if (err == ENOBUFS || err == EAGAIN || err == EINTR) return tx_write_result::retry;
  run->failed_result = result;
  run->failed_errno = err;
  return tx_write_result::fatal;
}

tx_write_result tx_after_write(tx_run* run, ssize_t result, int err) {
  if (result == run->frame_size) {
    tx_count_sent(run, 1);
    return tx_write_result::sent;
  }
  return send_failed(run, result, err);
}

tx_write_result tx_after_batch(tx_run* run, int sent, int err) {
  if (sent >= 0) {
    tx_count_sent(run, sent);
    return tx_write_result::sent;
  }
  return send_failed(run, sent, err);
}

void tx_print_send_failure(FILE* out, tx_run* run) {
  snprintf(run->failure, sizeof(run->failure), "%s: error: %d %d (%s)", FUNC,
           static_cast<int>(run->failed_result), run->failed_errno, strerror(run->failed_errno));
  end_unfinished_line(out, &run->mid_line);
  fprintf(out, "%s\n", run->failure);
  fflush(out);
}

// The timing estimates work in whole kbit/s: a decimal rate is rounded, never to 0 (unknown).
static int32_t rate_kbps(uint32_t bps) {
  if (bps == 0) return 0;
  return static_cast<int32_t>(bps < 1000 ? 1 : (uint64_t{bps} + 500) / 1000);
}

uint32_t tx_room_wait_us(const tx_run& run) {
  constexpr uint64_t UNKNOWN_FRAME_NS = 1000000;
  constexpr uint64_t MIN_WAIT_NS = 50000;
  const int pattern = run.groups * MAX_SET;
  const bool pattern_known = pattern > 0 && pattern <= MAX_RX_DEVICE;
  const int frames = run.settings.cycle_delay != 0 ? 1 : MAX_SET;
  uint64_t ns = 0;
  for (int k = 0, i = run.group * MAX_SET + run.pos; k < frames; k++, i++) {
    const uint64_t wire_ns = pattern_known ? device[i % pattern].wire_ns : 0;
    ns += wire_ns != 0 ? wire_ns : UNKNOWN_FRAME_NS;
  }
  if (ns < MIN_WAIT_NS) ns = MIN_WAIT_NS;
  return static_cast<uint32_t>((ns + 999) / 1000);
}

static void wait_for_queue_room(const tx_run& run) { usleep_custom(static_cast<int32_t>(tx_room_wait_us(run))); }

tx_write_result tx_send_once(int sock, tx_run* run, run_end& end) {
  int first = run->group * MAX_SET + run->pos;
  tx_write_result outcome;
  int err;
  const int32_t delay = run->settings.cycle_delay;
  if (run->settings.sequence) tx_sequence_fill(run, first, delay != 0 ? 1 : MAX_SET - run->pos);
  if (delay != 0) {
    // Never blocks: a socket that cannot take the frame (EAGAIN) is waited on by the caller.
    ssize_t result = send(sock, &device[first].tx_frame, static_cast<size_t>(run->frame_size), MSG_DONTWAIT);
    err = errno;
    outcome = tx_after_write(run, result, err);
    // The delay is an unsigned count (-1 is 4294967295 us), and the pause gives way to the end.
    if (outcome == tx_write_result::sent) run_end_pause(end, static_cast<uint32_t>(delay));
  } else {
    // Never past the end of the group: after a partial batch the next pass sends the rest.
    int sent = sendmmsg(sock, &run->batch[first], static_cast<unsigned>(MAX_SET - run->pos), MSG_DONTWAIT);
    err = errno;
    outcome = tx_after_batch(run, sent, err);
  }
  if (outcome == tx_write_result::retry && err == ENOBUFS) wait_for_queue_room(*run);
  run->socket_full = outcome == tx_write_result::retry && err == EAGAIN;
  return outcome;
}

tx_write_result tx_send_burst(int sock, tx_run* run, uint64_t max_frames, run_end& end) {
  if (run->settings.cycle_delay != 0) return tx_send_once(sock, run, end);
  const uint64_t start = run->written;
  for (;;) {
    const uint64_t before = run->written;
    const tx_write_result outcome = tx_send_once(sock, run, end);
    const bool socket_took_none = run->written == before;
    if (outcome != tx_write_result::sent || socket_took_none || run->written - start >= max_frames)
      return outcome;
  }
}

// Returns false when the statistics could not be read: the run must end.
static bool report(tx_run* run, uint64_t elapsed_us, struct timeval* report_timer, run_watch& watch) {
  tx_update_rates(run, elapsed_us);
  bus_load_update(run->load, records_bus_ns(0, run->groups * MAX_SET), elapsed_us);
  time_start(report_timer);

  // One request for the one interface: a dump of every interface per attribute would cost the
  // kernel and this loop more with each interface the board has.
  // Quiet: error counters the driver does not have were said once, by the read at the start, on
  // a line of their own; said here they would come every second, glued to the status line.
  link_status status;
  const int ret = can_get_link_status(run->settings.device, &status, true);
  if (ret != 0) {
    fail(run, "%s: can_get_device_stats error: %d ", FUNC, ret);
    return false;
  }
  run->cur_stats = status.stats;
  if (status.berr_ok) tx_note_berr(run, &status.berr);
  tx_note_link(run, status);
  run->looked_early = false;

  tx_print_status(stdout, run);
  watch_tx_second(watch, *run, status);
  if (run->log != nullptr) frame_log_flush(*run->log);
  return true;
}

// With --load, before a send pass: false after sleeping towards the next batch (the loop looks at
// the clock, the keys and the end again), else true with the frames this pass may send.
static bool paced_batch(tx_run& run, run_end& end, int64_t until_report, uint64_t* max_frames) {
  *max_frames = TX_BURST_FRAMES;
  if (run.pace.pct == 0) return true;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t wait = tx_pace_wait_us(run.pace, now);
  if (wait > 0) {
    run_end_sleep(end, wait_bound_us(until_report, wait));
    return false;
  }
  const uint64_t batch = tx_pace_batch(run.pace, run.group * MAX_SET + run.pos, now);
  if (batch < *max_frames) *max_frames = batch;
  return true;
}

static void paced_sent(tx_run& run, int first, uint64_t sent) {
  if (run.pace.pct == 0 || sent == 0) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  tx_pace_sent(run.pace, first, sent, now);
}

// Out of turn, between status lines: the frames the socket takes seem to go nowhere.
static void look_at_link(tx_run* run) {
  run->looked_early = true;
  link_status status;
  if (can_get_link_status(run->settings.device, &status, true) == 0) tx_note_link(run, status);
}

int do_tx(int sock, const test_settings& settings, run_end& end, report_fill& rep, run_watch& watch) {
  tx_run run = {};
  run.status_in_place = settings.status_in_place;
  report_test_begins(rep);
  tx_settings sending = tx_settings_now();
  sending.sequence = settings.sequence;
  sending.stamp_times = frame_log_active(settings.log);  // the log's lines carry the driver's times
  if (tx_check_length(stdout, sending, &run) != 0) {
    report_finish(rep, end_cause::none, run.failure, 1);
    return 1;
  }

  int ret = can_get_device_stats(sending.device, &run.start_stats);
  if (ret != 0) {
    fail(&run, "%s: can_get_device_stats old error: %d ", FUNC, ret);
    report_finish(rep, end_cause::none, run.failure, 1);
    return 1;
  }
  // Until a read succeeds both records stay zero; a successful start read is also the current
  // value until a report reads a newer one.
  struct can_berr_counter bc = {};
  ret = can_get_berr_counter(sending.device, &bc);
  if (ret != 0) {
    printf("%s: can_get_berr_counter old error: %d \n", FUNC, ret);
  } else {
    run.start_berr = bc;
    run.cur_berr = bc;
  }

  printf("\nPress Enter to quit TX test\n");
  run_end_announce_ready(end);
  struct timeval report_timer;
  time_start(&report_timer);

  // A pattern that does not fit ends the run before anything is sent: no summary.
  if (tx_build_pattern(stdout, sending, &run) != 0) {
    report_finish(rep, end_cause::none, run.failure, 1);
    return 1;
  }
  if (tx_prepare_send(&run, sending) != 0) {
    report_finish(rep, end_cause::none, run.failure, 1);
    return 1;
  }

  if (frame_log_active(settings.log)) run.log = settings.log;
  run.rates = bus_rates_in_force();
  tx_pattern_wire_times(run.groups * MAX_SET, sending.fd_bitrate_bps != 0, run.rates);
  if (settings.load_pct != 0 && run.rates.nominal_bps == 0) {
    fail(&run, "--load: the interface's bit rate is unknown: nothing to pace the frames by");
    report_finish(rep, end_cause::none, run.failure, 1);
    return 1;
  }
  run.confirm = tx_confirm_enable(sock, sending);
  const uint32_t min_frame_ns = tx_min_frame_ns(device[0].tx_frame, sending.fd_bitrate_bps != 0,
                                                rate_kbps(sending.bitrate_bps), rate_kbps(sending.fd_bitrate_bps));

  run_end_start(end);
  bus_load_begin(run.load);
  tx_pace_begin(run.pace, settings.load_pct, run.groups * MAX_SET);
  watch_tx_start(watch, run);
  run_end_hold_signals(end);
  end_cause cause;
  while ((cause = run_end_check(end)) == end_cause::none) {
    // Unsigned: a clock set back brings the report at once rather than after the jump.
    uint64_t elapsed = static_cast<uint64_t>(time_stop(&report_timer));
    if (elapsed > REPORT_PERIOD_US) {
      if (tx_confirm_due(&run, true)) tx_confirm_drain(sock, &run);
      if (!report(&run, elapsed, &report_timer, watch)) break;
      elapsed = 0;
    }
    // Without confirmations a socket that cannot take a frame is waited on until it can, or until
    // the next status line, a key, a signal or the time limit is due.
    const int64_t until_report = static_cast<int64_t>(REPORT_PERIOD_US + 1 - elapsed);
    // Frames sent now would be thrown away (a bus-off): nothing is sent until a status line
    // finds the link taking frames again, or a key, a signal or the time limit ends the wait.
    if (run.link_held) {
      run_end_sleep(end, until_report);
      continue;
    }
    uint64_t max_frames;
    if (!paced_batch(run, end, until_report, &max_frames)) continue;
    if (!run.confirm && !run_end_wait_writable(end, sock, until_report)) continue;
    // The socket is filled in one pass: every look at the clock or the keys costs a system call.
    const int first = run.group * MAX_SET + run.pos;
    const uint64_t written_before = run.written;
    const tx_write_result outcome = tx_send_burst(sock, &run, max_frames, end);
    paced_sent(run, first, run.written - written_before);
    if (outcome == tx_write_result::fatal) {
      tx_print_send_failure(stdout, &run);
      break;
    }
    if (outcome == tx_write_result::retry) tx_note_refusal(&run);
    if (run.confirm) {
      if (run.socket_full) {
        // The stamps would end a wait on the socket at every frame: a full socket gets a timed
        // sleep, cut short by a key, a signal or the time limit, then what went out meanwhile is
        // read. The clock read before the burst still bounds it by the next status line.
        run_end_sleep(end, wait_bound_us(until_report, tx_confirm_full_wait_us(&run, min_frame_ns)));
        run.socket_full = false;
        tx_confirm_drain(sock, &run);
      } else if (tx_confirm_due(&run, false)) {
        // Keys and signals are taken in waits: a socket that keeps taking frames is looked away
        // from now and then, without sleeping.
        tx_confirm_drain(sock, &run);
        run_end_sleep(end, 0);
      }
    }
    if (tx_look_due(&run)) look_at_link(&run);
  }
  run_end_release_signals(end);
  // What the kernel still holds goes out after the last write; count it before the summary.
  if (run.confirm) tx_confirm_settle(sock, &run);
  bus_load_update(run.load, records_bus_ns(0, run.groups * MAX_SET), static_cast<uint64_t>(time_stop(&report_timer)));

  if (cause == end_cause::enter) note_enter_echo(stdout, &run.mid_line);
  // cause is none only when a failure ended the loop; its line is already printed.
  const int status = cause == end_cause::none ? 1 : 0;
  tx_print_summary(stdout, &run, status == 0 ? SUMMARY_CLOSING_USER : SUMMARY_CLOSING_FAILURE);
  close(sock);
  watch_tx_end(watch, run, cause);
  report_fill_tx(rep.report, run);
  report_fill_controller(rep.report, sending.device, true, run.start_stats);
  report_finish(rep, cause, run.failure, status);
  return status;
}
