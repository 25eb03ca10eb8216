#include "traffic/rx.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "canlink/link_query.h"
#include "core/clocks.h"
#include "core/config.h"
#include "core/console.h"
#include "core/run_end.h"
#include "traffic/bus_load.h"
#include "traffic/device.h"
#include "traffic/frame_log.h"
#include "traffic/frame_line.h"
#include "traffic/namecache.h"
#include "traffic/report_fill.h"
#include "traffic/rx_drops.h"
#include "traffic/rx_sequence.h"
#include "traffic/status_line.h"
#include "traffic/tests_entry.h"
#include "traffic/watch.h"

// The name cache's overflow: said on standard error as ever, kept as the failure that ends the
// test.
static void note_names_full(char* failure, size_t failure_size) {
  snprintf(failure, failure_size, "Interface index cache only supports %d interfaces.", MAX_DEV_NAMES);
  fprintf(stderr, "%s\n", failure);
}

static rx_frame_result handle_error_frame(rx_stats& st, struct canfd_frame* frame, int ifindex,
                                          int sock, FILE* out) {
  const bool counts_as_error = is_err_frame(frame);
  int rec = counts_as_error ? ERR_FRAME_RECORD : WARN_FRAME_RECORD;
  bool names_full = false;
  char uncached[IFNAMSIZ];
  const char* name = rx_ifname(ifindex, sock, uncached, &names_full);
  device[rec].count++;
  const canid_t error_class = frame->can_id & CAN_ERR_MASK;
  char text[FRAME_TEXT_SIZE];
  dump_frame(frame, text);
  fprintf(out, "\n[%s]: %s\n", name, text);
  fflush(out);
  if (st.report != nullptr)
    report_add_error_frame(*st.report, name, counts_as_error, error_class, frame->data, text);
  return names_full ? rx_frame_result::names_full : rx_frame_result::error_frame;
}

static bool pattern_matches(const device_entry& rec, const struct canfd_frame* frame, int ifindex) {
  return rec.can_id == frame->can_id && rec.ifindex == ifindex &&
         memcmp(rec.data, frame->data, frame->len) == 0;
}

static void claim_pattern(device_entry& rec, const struct canfd_frame* frame, int ifindex, uint64_t wire_ns) {
  rec.in_use = 1;
  rec.wire_ns = wire_ns;
  rec.can_id = frame->can_id;
  rec.count = 1;
  rec.data_len = frame->len;
  rec.ifindex = ifindex;
  memcpy(rec.data, frame->data, frame->len);
}

static rx_frame_result handle_data_frame(rx_stats& st, struct canfd_frame* frame, int ifindex,
                                         int sock, bool fd, FILE* out) {
  st.frames++;
  if (st.sequence != nullptr) {
    // No pattern records to sum the frames' time from: each frame adds its own.
    if (st.rates.nominal_bps != 0) st.sequence_bus_ns += frame_bus_ns(*frame, fd, st.rates);
    return rx_sequence_frame(st, frame, ifindex, sock, out) ? rx_frame_result::data_frame
                                                            : rx_frame_result::names_full;
  }
  for (int i = 0; i < MAX_RX_DEVICE; i++) {
    device_entry& rec = device[i];
    if (!rec.in_use) {
      // Worked out once per record: the status line sums count x wire time over the records.
      claim_pattern(rec, frame, ifindex, st.rates.nominal_bps != 0 ? frame_bus_ns(*frame, fd, st.rates) : 0);
      return rx_frame_result::data_frame;
    }
    if (pattern_matches(rec, frame, ifindex)) {
      rec.count++;
      return rx_frame_result::data_frame;
    }
  }
  // Counted in frames, as received, but in no pattern.
  st.unrecorded++;
  char text[FRAME_TEXT_SIZE];
  dump_frame(frame, text);
  fprintf(out, "111 not recorded\n%s\n222 not recorded\n\nerror max device reached\n", text);
  st.mid_line = false;
  fflush(out);
  return rx_frame_result::table_full;
}

rx_frame_result rx_handle_frame(rx_stats& st, struct canfd_frame* frame, int nbytes, int ifindex,
                                int sock, FILE* out) {
  if (nbytes != CAN_MTU && nbytes != CANFD_MTU) {
    fprintf(out, "%s pending: %d\n", "do_rx", nbytes);
    st.mid_line = false;
    return rx_frame_result::pending;
  }
  if (st.frames == 0) time_start(&st.rate_timer);

  // A classic frame fills only 8 data bytes of the buffer; the rest is left from earlier frames.
  uint8_t data_area = nbytes == CAN_MTU ? CAN_MAX_DLEN : CANFD_MAX_DLEN;
  if (frame->len > data_area) frame->len = data_area;

  if (frame->can_id & CAN_ERR_FLAG) {
    st.mid_line = false;
    return handle_error_frame(st, frame, ifindex, sock, out);
  }
  return handle_data_frame(st, frame, ifindex, sock, nbytes == CANFD_MTU, out);
}

// The frame as counted, on the interface it came from, at the kernel's receive stamp.
static void log_received(rx_stats& st, const struct msghdr* msg, const struct canfd_frame* frame, ssize_t n,
                         const struct sockaddr_can& addr, int sock) {
  char uncached[IFNAMSIZ];
  frame_log_add_stamped(*st.log, msg, rx_ifname(addr.can_ifindex, sock, uncached), *frame, n == CANFD_MTU);
}

int rx_sets() {
  int sets = 0;
  while (sets < DEVICE_TABLE_SIZE && device[sets].count != 0) sets++;
  return sets;
}

// One bus's load, interval_us after the last update: false, and nothing changed, where it has
// none to tell (rate unknown; in all-interfaces mode the frames of several buses would add up to
// nonsense).
static bool update_load(rx_stats& st, uint64_t interval_us) {
  if (st.rates.nominal_bps == 0 || is_any_dev) return false;
  bus_load_update(st.load, records_bus_ns(0, rx_sets()) + st.sequence_bus_ns, interval_us);
  return true;
}

void rx_report(rx_stats& st, uint64_t elapsed_us, FILE* out) {
  st.rate = static_cast<float>((st.frames - st.last_reported) * 1000000 / elapsed_us);
  st.last_reported = st.frames;
  time_start(&st.rate_timer);
  rx_sequence_erase_tail(st, out);
  begin_status_line(out, st.status_in_place, &st.mid_line);
  fprintf(out,
          "RX: %" PRIu64 ", ERR: %" PRIu64 ", WARN: %" PRIu64
          ", rate: %0.2f f/sec, sets: %d, max_rx_set: %d",
          st.frames, device[ERR_FRAME_RECORD].count, device[WARN_FRAME_RECORD].count,
          static_cast<double>(st.rate), rx_sets(), st.max_rx_set);
  rx_sequence_status(st, out);
  if (update_load(st, elapsed_us)) {
    char load[64];
    bus_load_text(st.load, load, sizeof(load));
    fputs(load, out);
  }
  finish_status_line(out, st.status_in_place, &st.mid_line);
  fflush(out);
}

bool rx_patterns_named(rx_stats& st, int sock, char* failure, size_t failure_size, FILE* out) {
  if (!is_any_dev) return true;
  // The records in use are 0 to k-1 until the summary: looked up in that order, the interfaces
  // take their slots in the order the summary names them.
  for (int i = 0; i < MAX_RX_DEVICE && device[i].in_use; i++) {
    if (idx2dindex(device[i].ifindex, sock) >= 0) continue;
    end_unfinished_line(out, &st.mid_line);
    fflush(out);
    note_names_full(failure, failure_size);
    return false;
  }
  return true;
}

void rx_summary(rx_stats& st, int sock, FILE* out, const char* closing, burnin_report* report) {
  // The report takes the records before the summary frees them.
  if (report != nullptr) report_fill_rx(report, st, sock);
  end_unfinished_line(out, &st.mid_line);
  char uncached[IFNAMSIZ];
  int patterns = 0;
  if (st.sequence != nullptr) {
    rx_sequence_summary(st, out);
    patterns = st.sequence->report.stream_count;
  }
  for (int pass = 0; pass < MAX_RX_DEVICE; pass++) {
    bool found = false;
    uint64_t group_sum = 0;
    int group_ifindex = 0;
    for (int i = 0; i < MAX_RX_DEVICE; i++) {
      device_entry& rec = device[i];
      if (!rec.in_use) continue;
      if (!found)
        group_ifindex = rec.ifindex;
      else if (rec.ifindex != group_ifindex)
        continue;
      rec.in_use = 0;  // printed once only
      found = true;

      struct canfd_frame frame;
      memset(&frame, 0, sizeof(frame));
      frame.can_id = static_cast<canid_t>(rec.can_id);
      frame.len = rec.data_len;
      memcpy(frame.data, rec.data, rec.data_len);
      char text[FRAME_TEXT_SIZE];
      const char* name = rx_ifname(rec.ifindex, sock, uncached);
      fprintf(out, "[%s]: ", name);
      dump_frame(&frame, text);
      fprintf(out, "%s: RX count: %" PRIu64 "\n", text, rec.count);

      group_sum += rec.count;
      patterns++;
    }
    if (!found) break;
    fprintf(out, "[%s]: total cnt: %" PRIu64 "\n", rx_ifname(group_ifindex, sock, uncached), group_sum);
    fprintf(out, "===================================================\n");
  }
  fprintf(out, st.sequence != nullptr ? "%s, stream count: %d\n" : "%s, pattern count: %d\n", closing, patterns);
  fprintf(out,
          "Total RX: %" PRIu64 ", ERR_FRAME: %" PRIu64 ", WARN_FRAME: %" PRIu64
          ", max_rx_set: %d\n",
          st.frames, device[ERR_FRAME_RECORD].count, device[WARN_FRAME_RECORD].count,
          st.max_rx_set);
  if (st.dropped != 0)
    fprintf(out,
            "RX dropped: %" PRIu32
            " frames arrived but were dropped by the kernel, the socket's receive queue full\n",
            st.dropped);
  if (st.unrecorded != 0 && st.sequence != nullptr)
    fprintf(out,
            "RX unrecorded: %" PRIu64
            " frames in Total RX found the stream table full and are in no stream's count\n",
            st.unrecorded);
  else if (st.unrecorded != 0)
    fprintf(out,
            "RX unrecorded: %" PRIu64
            " frames in Total RX found the pattern table full and are in no pattern's count\n",
            st.unrecorded);
  fflush(out);
}

int rx_drain(rx_stats& st, int sock, rx_receive_fn receive, size_t rx_size, int max_frames,
             char* failure, size_t failure_size, FILE* out) {
  struct canfd_frame frame;
  struct sockaddr_can addr;
  struct iovec iov = {&frame, rx_size};
  // The drop count and, with a log, the receive stamp.
  alignas(struct cmsghdr) char control[128];
  int taken = 0;
  if (st.sequence != nullptr && st.report != nullptr) st.sequence_t_s = report_elapsed_s(*st.report);
  for (; taken < max_frames; taken++) {
    memset(&addr, 0, sizeof(addr));
    struct msghdr msg = {};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof(addr);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = receive(sock, &msg, MSG_DONTWAIT);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR) return taken;
      // The interface went down or away, or the socket broke: the counts so far are summed up
      // and the run fails.
      snprintf(failure, failure_size, "%s: error: %d %d", "do_rx", static_cast<int>(n), err);
      end_unfinished_line(out, &st.mid_line);
      fprintf(out, "%s\n", failure);
      fflush(out);
      errno = err;
      perror("recvfrom");
      return -1;
    }
    rx_drops_from_control(&msg, &st.dropped);
    // Logged as it came: the counting changes the buffer.
    if (st.log != nullptr && (n == CAN_MTU || n == CANFD_MTU)) log_received(st, &msg, &frame, n, addr, sock);
    const rx_frame_result result =
        rx_handle_frame(st, &frame, static_cast<int>(n), addr.can_ifindex, sock, out);
    if (result == rx_frame_result::table_full) {
      snprintf(failure, failure_size, "error max device reached");
      return -1;
    }
    if (result == rx_frame_result::names_full) {
      note_names_full(failure, failure_size);
      return -1;
    }
  }
  return taken;
}

int64_t rx_pace_gather_us(const rx_pace& pace) { return pace.gather ? RX_GATHER_US : 0; }

void rx_pace_note(rx_pace& pace, int taken) {
  // A drain that took none was woken for an error or a signal, which tells nothing of the traffic.
  if (taken > 0) pace.gather = taken < RX_GATHER_BELOW;
}

// Frames the kernel already holds for the socket when a time limit or a signal ends the test:
// they crossed the bus before the end, so they are counted (a sender stopped just before, as
// canburnin-pair does, must find each of its frames). Bounded, so a bus that never falls
// silent cannot keep the test from ending.
static constexpr int END_DRAIN_MAX_FRAMES = 100000;

int do_rx(int sock, const test_settings& settings, run_end& end, report_fill& rep, run_watch& watch) {
  // The controller's statistics before the first frame, for the bus-off events of the run; with
  // "any" there is no one controller.
  link_status start = {};
  const bool start_ok = !is_any_dev && can_get_link_status(can_device, &start, true) == 0;
  printf("\nPress Enter to quit RX test\n");
  run_end_announce_ready(end);
  device_setup_rx();
  const size_t rx_size = can_fd_bitrate_bps != 0 ? CANFD_MTU : CAN_MTU;

  rx_stats st;
  st.status_in_place = settings.status_in_place;
  st.sequence = settings.sequence_streams;
  if (st.sequence != nullptr) sequence_clear(st.sequence);
  st.report = &rep;
  if (frame_log_active(settings.log)) {
    st.log = settings.log;
    frame_log_stamp_receives(sock);
  }
  st.rates = bus_rates_in_force();
  report_test_begins(rep);
  time_start(&st.rate_timer);
  char failure[128] = "";
  // Should the kernel refuse, the count read at the end still covers every drop.
  rx_drops_enable(sock);

  run_end_start(end);
  bus_load_begin(st.load);
  // With a timeline or metrics, a line is due every second from the start, and the status line
  // comes with it once frames arrive.
  const bool watching = watch_active(watch);
  if (watching) {
    watch_rx_start(watch, st);
    run_end_due_in(end, watch_next_us(watch));
  }
  // The log is written once a second too, error frames before any data frame included.
  const bool ticking = watching || st.log != nullptr;
  if (ticking && !watching) run_end_due_in(end, 1000000);
  run_end_hold_signals(end);
  rx_pace pace;
  end_cause cause;
  while ((cause = run_end_check(end)) == end_cause::none) {
    // The status line is due once a second after the first data frame; the wait notes when, so
    // that a wake-up for each frame costs no clock read.
    if (run_end_due(end)) {
      if (st.frames != 0 || !ticking)
        rx_report(st, static_cast<uint64_t>(time_stop(&st.rate_timer)), stdout);
      if (watching) watch_rx_second(watch, st);
      if (st.log != nullptr) frame_log_flush(*st.log);
      run_end_due_in(end, watching ? watch_next_us(watch) : 1000000);
    }
    if (!run_end_wait(end, sock, -1)) continue;
    // Cut short by a key, a signal or the time limit, as any wait.
    const int64_t gather_us = rx_pace_gather_us(pace);
    if (gather_us > 0) run_end_sleep(end, gather_us);
    const uint64_t frames_before = st.frames;
    const int taken =
        rx_drain(st, sock, recvmsg, rx_size, RX_DRAIN_MAX, failure, sizeof(failure), stdout);
    if (taken < 0) break;
    rx_pace_note(pace, taken);
    if (frames_before == 0 && st.frames != 0 && !ticking) run_end_due_in(end, 1000000);
  }
  run_end_release_signals(end);
  if ((cause == end_cause::time || cause == end_cause::signal) &&
      rx_drain(st, sock, recvmsg, rx_size, END_DRAIN_MAX_FRAMES, failure, sizeof(failure),
               stdout) < 0)
    cause = end_cause::none;

  if (cause == end_cause::enter) note_enter_echo(stdout, &st.mid_line);
  // The summary names every pattern's interface: one the name cache has no room for fails the
  // run before the summary, so that its closing line, the report and the end line all say so.
  if (cause != end_cause::none && !rx_patterns_named(st, sock, failure, sizeof(failure), stdout))
    cause = end_cause::none;
  // cause is none only when a failure ended the test.
  const int status = cause == end_cause::none ? 1 : 0;
  rx_drops_now(sock, &st.dropped);
  update_load(st, static_cast<uint64_t>(time_stop(&st.rate_timer)));
  watch_rx_end(watch, st, cause);
  rx_summary(st, sock, stdout, status == 0 ? SUMMARY_CLOSING_USER : SUMMARY_CLOSING_FAILURE,
             rep.report);
  close(sock);
  if (!is_any_dev) report_fill_controller(rep.report, can_device, start_ok, start.stats);
  report_finish(rep, cause, failure, status);
  return status;
}
