#include "pair/all_run.h"

#include <linux/can.h>
#include <linux/can/netlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bringup/reconcile.h"
#include "canlink/canlink.h"
#include "core/clocks.h"
#include "core/rate_text.h"
#include "core/run_end.h"
#include "core/version.h"
#include "pair/all_verdict.h"
#include "pair/line_rate.h"
#include "pair/progress.h"
#include "pair/run.h"
#include "pair/session.h"
#include "pair/stored.h"
#include "pair/test_rates.h"
#include "report/report_file.h"
#include "report/timeline.h"

namespace {

struct port_run {
  const char* name;
  uint32_t first_id;
  std::string tx_report, rx_report, tx_log, rx_log, tx_timeline, rx_timeline, tx_metrics, rx_metrics;
  test_files tx_files, rx_files;  // the same, with where this run's timeline lines begin
  test_process tx = {};
  test_process rx = {};
  bool rx_started = false;
  bool tx_started = false;
  bool rx_stopped_by_us = false;
};

// Every port is looked at before the first is touched: one that the bring-up would refuse stops
// the run with nothing changed. Classic-only controllers asked for CAN FD are named together, as
// a board with some of them can still be tested in classic mode.
bool ports_fit(const pair_args& a) {
  bool fit = true;
  std::string classic_only;
  for (int i = 0; i < a.port_count; i++) {
    const char* name = a.ports[i];
    struct link_identity id = {};
    const bool found = can_get_link_identity(name, &id) == 0;
    struct can_ctrlmode_info modes = {};
    const bool settable = found && id.type == ARPHRD_CAN && strcmp(id.kind, "can") == 0;
    if (settable && a.fd_bitrate_bps != 0) can_get_ctrlmode_info(name, &modes);
    if (settable && a.fd_bitrate_bps != 0 && modes.supported_known &&
        !(modes.supported & CAN_CTRLMODE_FD)) {
      classic_only += (classic_only.empty() ? "" : ", ") + std::string(name);
      continue;
    }
    char line[192];
    interface_refusal(name, found, id, modes, a.bitrate_bps, a.fd_bitrate_bps, line, sizeof(line));
    if (line[0] != '\0') {
      puts(line);
      fit = false;
    }
  }
  if (!classic_only.empty()) {
    char data[16];
    kbit_text(a.fd_bitrate_bps, data, sizeof(data));
    printf("CAN FD asked for (data bit rate %s kbit/s), but these ports' controllers have no CAN FD: "
           "%s; test the board in classic mode, or leave them out\n",
           data, classic_only.c_str());
    fit = false;
  }
  return fit;
}

// A classic run on a port that an earlier CAN FD run left in CAN FD mode: the bring-up keeps that
// mode for a classic rate, and a transmit test that keeps the port's rates would take its data bit
// rate and send CAN FD frames that no classic receive test takes. The mode goes off first, with a
// line that says so; false when the kernel refuses.
bool leave_can_fd(const char* name) {
  struct can_ctrlmode_info modes = {};
  if (can_get_ctrlmode_info(name, &modes) != 0 || !(modes.cm.flags & CAN_CTRLMODE_FD)) return true;
  struct link_identity id = {};
  const bool was_up = can_get_link_identity(name, &id) == 0 && (id.flags & IFF_UP) != 0;
  struct can_ctrlmode off = {CAN_CTRLMODE_FD, 0};
  if (can_do_stop(name) != 0 || can_set_ctrlmode(name, &off) != 0 || (was_up && can_do_start(name) != 0)) {
    printf("%s: cannot turn CAN FD mode off for a classic run: %s\n", name, strerror(errno));
    return false;
  }
  printf("%s: CAN FD mode off for a classic run (an earlier run left it on)\n", name);
  return true;
}

// The rates a transmit test that keeps them finds on the port, 0 where there is none. A
// controller without CAN FD has no data bit rate and is not asked: it would only say so on
// standard error.
void port_rates(const char* name, uint32_t* bps, uint32_t* data_bps) {
  struct can_bittiming bt = {}, dbt = {};
  can_get_bittiming(name, &bt);
  struct can_ctrlmode_info modes = {};
  const bool may_have_fd = can_get_ctrlmode_info(name, &modes) == 0 &&
                           (!modes.supported_known || (modes.supported & CAN_CTRLMODE_FD));
  if (may_have_fd) can_get_fd_bittiming(name, &dbt);
  *bps = bt.bitrate;
  *data_bps = dbt.bitrate;
}

// The frames per second the bus carries of the pattern at the rates the kernel set (those asked
// for where it told none), from the frames one transmit test sent.
double line_fps(const burnin_report& tx, const pair_args& a) {
  const bool fd = a.fd_bitrate_bps != 0;
  return pattern_line_fps(tx, fd, fd && a.fd_bitrate_bps != a.bitrate_bps,
                          tx.bitrate_set != 0 ? tx.bitrate_set : a.bitrate_bps,
                          tx.fd_bitrate_set != 0 ? tx.fd_bitrate_set : a.fd_bitrate_bps);
}

// The verdict for the metrics collector: the verdict, the exit status, and each pair's frames.
// A port's name may hold any byte but "/": the labels are escaped as the tests' own.
std::string all_ports_label(const all_verdict& v) {
  char name[2 * sizeof(v.ports[0]) + 1];
  std::string ports;
  for (int i = 0; i < v.port_count; i++) {
    label_escape_into(name, sizeof(name), v.ports[i]);
    ports += (i > 0 ? "," : "") + std::string(name);
  }
  return ports;
}

// previous_pass as run_time_metrics takes it.
std::string all_metrics_text(const all_verdict& v, int status, const timespec& end, double previous_pass) {
  char names[ALL_MAX_PORTS][2 * sizeof(v.ports[0]) + 1];
  for (int i = 0; i < v.port_count; i++) label_escape_into(names[i], sizeof(names[i]), v.ports[i]);
  const std::string ports = all_ports_label(v);
  std::string text =
      "# HELP canburnin_pair_all_verdict 1 when the all-ports verdict is PASS, 0 for FAIL.\n"
      "# TYPE canburnin_pair_all_verdict gauge\n"
      "canburnin_pair_all_verdict{ports=\"" + ports + "\"} " + (v.pass ? "1" : "0") + "\n"
      "# HELP canburnin_pair_all_exit_status canburnin-pair's exit status.\n"
      "# TYPE canburnin_pair_all_exit_status gauge\n"
      "canburnin_pair_all_exit_status{ports=\"" + ports + "\"} " + std::to_string(status) + "\n";
  const struct { const char* name; const char* help; uint64_t all_cell::*field; } series[] = {
      {"canburnin_pair_all_expected_frames", "Frames the sender sent, expected at the receiver.",
       &all_cell::expected},
      {"canburnin_pair_all_missing_frames", "Frames the sender sent that the receiver missed.",
       &all_cell::missing},
      {"canburnin_pair_all_extra_frames", "Frames the receiver got beyond those the sender sent.",
       &all_cell::extra}};
  for (const auto& s : series) {
    text += std::string("# HELP ") + s.name + " " + s.help + "\n# TYPE " + s.name + " gauge\n";
    for (int i = 0; i < v.port_count; i++)
      for (int k = 0; k < v.port_count; k++)
        if (i != k)
          text += std::string(s.name) + "{sender=\"" + names[i] + "\",receiver=\"" + names[k] +
                  "\"} " + std::to_string(v.cells[i][k].*s.field) + "\n";
  }
  return text + run_time_metrics("ports=\"" + ports + "\"", end, status == PAIR_PASS, previous_pass);
}

// rate: the test's <bitrate>: the run's for a receive test, transmit_rate_argument's for a
// transmit test.
std::vector<std::string> test_args(const pair_args& a, const port_run& p, bool transmit,
                                   const std::string& limit, const std::string& rate) {
  std::vector<std::string> args = {"--time", limit, "--report", transmit ? p.tx_report : p.rx_report,
                                   "--ready-fd", std::to_string(TEST_READY_FD)};
  for (int i = 0; i < a.tag_count; i++) args.insert(args.end(), {"--tag", a.tags[i]});
  args.insert(args.end(), {"--timeline", transmit ? p.tx_timeline : p.rx_timeline});
  if (a.metrics != nullptr) args.insert(args.end(), {"--metrics", transmit ? p.tx_metrics : p.rx_metrics});
  char id[16];
  snprintf(id, sizeof(id), "0x%X", p.first_id);
  // "--": an interface name may begin with "-" and must never be read as an option.
  args.insert(args.end(), {"--", p.name, rate, id, a.id_bits, a.delay, "1", "0", transmit ? "2" : "1"});
  return args;
}

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& x : args) s += " " + x;
  return s;
}

}  // namespace

int run_all_ports(const pair_args& a, const std::string& program) {
  if (!ports_fit(a)) return PAIR_STATION;
  std::string dir, why;
  if (!make_work_folder(a.keep, &dir, &why)) {
    puts(why.c_str());
    return PAIR_STATION;
  }
  // A test refuses to start without room for its files: found here, before any port changes.
  const std::string first = a.ports[0];
  const std::string no_room =
      station_room(dir + "/" + first + ".rx.json",
                   a.metrics != nullptr ? std::string(a.metrics) + "/canburnin-" + first + "-rx.prom" : "", a.timeline);
  if (!no_room.empty()) {
    puts(no_room.c_str());
    if (a.keep == nullptr) rmdir(dir.c_str());
    return PAIR_STATION;
  }
  if (a.fd_bitrate_bps == 0)
    for (int i = 0; i < a.port_count; i++)
      if (!leave_can_fd(a.ports[i])) return PAIR_STATION;
  const int n = a.port_count;
  std::vector<port_run> ports(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    port_run& p = ports[static_cast<size_t>(i)];
    p.name = a.ports[i];
    p.first_id = a.id_value + 4u * static_cast<uint32_t>(i);
    const std::string base = dir + "/" + p.name;
    p.tx_report = base + ".tx.json";
    p.rx_report = base + ".rx.json";
    p.tx_log = base + ".tx.log";
    p.rx_log = base + ".rx.log";
    p.tx_timeline = a.timeline != nullptr ? a.timeline : base + ".tx.timeline";
    p.rx_timeline = a.timeline != nullptr ? a.timeline : base + ".rx.timeline";
    if (a.metrics != nullptr) {
      p.tx_metrics = std::string(a.metrics) + "/canburnin-" + p.name + "-tx.prom";
      p.rx_metrics = std::string(a.metrics) + "/canburnin-" + p.name + "-rx.prom";
    }
    // What an earlier run left in a kept folder must not stand in for this run's.
    for (const std::string* f : {&p.tx_report, &p.rx_report, &p.tx_metrics, &p.rx_metrics})
      if (!f->empty()) unlink(f->c_str());
    if (a.timeline == nullptr)
      for (const std::string* f : {&p.tx_timeline, &p.rx_timeline}) unlink(f->c_str());
  }

  run_end_catch_signals();
  auto verdict = std::make_unique<all_verdict>();
  all_verdict* v = verdict.get();
  pair_run_info info = {kCanburninVersion, a.tx, a.rx, a.bitrate, a.bitrate_bps, a.fd_bitrate_bps,
                        a.data_size, a.seconds, {}, {}, a.tags, a.tag_count};
  clock_gettime(CLOCK_REALTIME, &info.start);

  // Lines already in the timelines belong to earlier runs.
  std::vector<timeline_follower> follow;
  for (const port_run& p : ports)
    for (const std::string* path : {&p.tx_timeline, &p.rx_timeline}) {
      bool known = false;
      for (const auto& f : follow) known = known || f.path == *path;
      if (known) continue;
      timeline_follower f;
      f.path = *path;
      struct stat before;
      if (stat(path->c_str(), &before) == 0) f.offset = before.st_size;
      follow.push_back(f);
    }
  auto offset_of = [&](const std::string& path) {
    for (const auto& f : follow)
      if (f.path == path) return f.offset;
    return 0LL;
  };
  for (port_run& p : ports) {
    p.tx_files = {"transmit", p.name, "tx", p.tx_report, p.tx_log, p.tx_timeline, offset_of(p.tx_timeline), p.tx_metrics};
    p.rx_files = {"receive", p.name, "rx", p.rx_report, p.rx_log, p.rx_timeline, offset_of(p.rx_timeline), p.rx_metrics};
  }
  auto noter = [v](const char* port) {
    return [v, port](pair_cause cause, const std::string& text) { all_add_reason(v, cause, port, "%s", text.c_str()); };
  };

  // Every port receives before any sends, so the first frame is heard everywhere; each receive
  // test brings its port up, and the transmit test then finds it as it wants it.
  const std::string rx_limit = std::to_string(a.seconds + a.idle_limit_s + 3600);
  const std::string seconds = std::to_string(a.seconds);
  bool station_fault = false, all_listening = true;
  for (port_run& p : ports) {
    const auto args = test_args(a, p, false, rx_limit, a.bitrate);
    if (start_test(&p.rx, program, args, p.rx_log, &why) != 0) {
      all_add_reason(v, pair_cause::rx_start_failed, p.name, "%s", why.c_str());
      station_fault = true;
      all_listening = false;
      break;
    }
    printf("receive test on %s: pid %d: %s\n", p.name, p.rx.pid, command_text(program, args).c_str());
    p.rx_started = wait_ready(&p.rx, 120);
    if (!p.rx_started) {
      if (run_end_signal() == 0) {
        note_start_failure(p.rx_files, pair_cause::rx_bringup_failed, noter(p.name));
        station_fault = true;
      }
      all_listening = false;
      break;
    }
  }

  bool tx_stopped_for_rx = false;
  if (all_listening) {
    for (port_run& p : ports) {
      uint32_t bps = 0, data_bps = 0;
      port_rates(p.name, &bps, &data_bps);
      const auto args = test_args(a, p, true, seconds, transmit_rate_argument(a, bps, data_bps));
      if (start_test(&p.tx, program, args, p.tx_log, &why) != 0) {
        all_add_reason(v, pair_cause::tx_start_failed, p.name, "%s", why.c_str());
        continue;
      }
      printf("transmit test on %s for %s s: pid %d: %s\n", p.name, seconds.c_str(), p.tx.pid,
             command_text(program, args).c_str());
    }
    // Bring-up, the run and the summary: generous, but never for ever. A receive test that ends
    // by itself (its port went down, for one) ends the run: the transmit tests are stopped at
    // once instead of sending on to their time limit.
    const double start = monotonic_s();
    const double deadline = start + static_cast<double>(a.seconds) + 120;
    const bool show_progress = isatty(STDERR_FILENO) != 0;
    double next_progress = start + 1;
    ports_progress shown;
    shown.ports = a.ports;
    shown.port_count = n;
    auto sending = [&] {
      for (port_run& p : ports)
        if (p.tx.pid > 0 && !test_ended(&p.tx)) return true;
      return false;
    };
    auto receiver_ended = [&] {
      for (port_run& p : ports)
        if (test_ended(&p.rx)) return true;
      return false;
    };
    while (sending() && !receiver_ended() && run_end_signal() == 0 && monotonic_s() < deadline) {
      usleep(20000);
      if (show_progress && monotonic_s() >= next_progress) {
        next_progress += 1;
        for (auto& f : follow) follow_ports_timeline(&f, &shown);
        const long long left = a.seconds - static_cast<long long>(monotonic_s() - start);
        fprintf(stderr, "\r%s\033[K", ports_progress_text(shown, left).c_str());
      }
    }
    if (show_progress) fprintf(stderr, "\r\033[K");
    tx_stopped_for_rx = receiver_ended();
    for (port_run& p : ports) {
      if (p.tx.pid <= 0) continue;
      if (!test_ended(&p.tx)) {
        if (run_end_signal() == 0 && !tx_stopped_for_rx)
          all_add_reason(v, pair_cause::tx_not_on_time, p.name, "the transmit test on %s did not end on time",
                         p.name);
        stop_test(&p.tx, 30);
      }
      p.tx_started = test_ready(&p.tx);
      if (!p.tx_started && run_end_signal() == 0) {
        note_start_failure(p.tx_files, pair_cause::tx_bringup_failed, noter(p.name));
        station_fault = true;
      }
    }
    printf("transmit tests ended; waiting for the bus to be idle\n");
    // Also after a signal: the frames on their way are counted before the receive tests stop.
    if (!wait_ports_quiet(a.ports, n, a.quiet_s, static_cast<double>(a.idle_limit_s)))
      printf("the bus was not idle after %lld s; stopping the receive tests anyway\n",
             static_cast<long long>(a.idle_limit_s));
  }
  for (port_run& p : ports) {
    if (p.rx.pid <= 0) continue;
    if (test_ended(&p.rx)) {
      if (p.rx_started)
        all_add_reason(v, pair_cause::rx_ended_early, p.name,
                       "the receive test on %s ended before it was stopped (status %d)", p.name, p.rx.status);
      continue;
    }
    p.rx_stopped_by_us = stop_test(&p.rx, 30);
    if (!p.rx_stopped_by_us)
      all_add_reason(v, pair_cause::rx_not_stopped, p.name, "the receive test on %s did not end on SIGTERM",
                     p.name);
  }
  printf("receive tests stopped\n");

  // Reports: what each test left, and how it ended.
  std::vector<std::unique_ptr<burnin_report>> data;
  std::vector<all_port> input(static_cast<size_t>(n));
  auto load = [&](const port_run& p, bool transmit) -> const burnin_report* {
    data.push_back(std::make_unique<burnin_report>());
    return load_test_report(transmit ? p.tx_files : p.rx_files, data.back().get(), noter(p.name), &station_fault)
               ? data.back().get()
               : nullptr;
  };
  for (int i = 0; i < n; i++) {
    port_run& p = ports[static_cast<size_t>(i)];
    all_port& in = input[static_cast<size_t>(i)];
    in.name = p.name;
    in.first_id = p.first_id;
    in.extended = strcmp(a.id_bits, "29") == 0;
    in.tx = p.tx_started ? load(p, true) : nullptr;
    in.rx = p.rx_started ? load(p, false) : nullptr;
    if (in.tx != nullptr && (in.tx->ended != report_end::time || p.tx.status != 0) &&
        !(tx_stopped_for_rx && in.tx->ended == report_end::signal && p.tx.status == 0))
      all_add_reason(v, pair_cause::tx_ended_abnormally, p.name, "the transmit test on %s ended by %s with status %d",
                     p.name, ended_text(*in.tx).c_str(), p.tx.status);
    if (in.rx != nullptr && p.rx_stopped_by_us && (in.rx->ended != report_end::signal || p.rx.status != 0))
      all_add_reason(v, pair_cause::rx_ended_abnormally, p.name, "the receive test on %s ended by %s with status %d",
                     p.name, ended_text(*in.rx).c_str(), p.rx.status);
    if (p.tx.pid > 0 && p.tx.status != 0) show_log(("transmit test on " + std::string(p.name)).c_str(), p.tx_log);
    if (p.rx.pid > 0 && p.rx.status != 0) show_log(("receive test on " + std::string(p.name)).c_str(), p.rx_log);
  }
  double fps = 0;
  for (const all_port& in : input)
    if (fps == 0 && in.tx != nullptr) fps = line_fps(*in.tx, a);

  all_decide(input.data(), n, fps, v);
  if (run_end_signal() != 0) all_set_interrupted(v, run_end_signal());
  clock_gettime(CLOCK_REALTIME, &info.end);

  int status = v->pass ? PAIR_PASS : station_fault ? PAIR_STATION : PAIR_FAIL;
  if (run_end_signal() != 0) status = PAIR_STOPPED;
  std::vector<verdict_file> files;
  if (a.report != nullptr) files.push_back({"report", a.report, [&](int) { return all_verdict_json(*v, info); }});
  if (a.junit != nullptr)
    files.push_back({"junit", a.junit, [&](int s) { return all_verdict_junit(*v, info, s >= PAIR_STATION); }});
  // One file for every port set: the last PASS kept is that of the same ports only (its labels).
  const std::string verdict_metrics = a.metrics != nullptr ? std::string(a.metrics) + "/canburnin-pair-all.prom" : "";
  const double previous_pass =
      a.metrics != nullptr ? previous_pass_time_of(verdict_metrics, "ports=\"" + all_ports_label(*v) + "\"") : -1;
  if (a.metrics != nullptr)
    files.push_back({"metrics", verdict_metrics,
                     [&](int s) { return all_metrics_text(*v, s, info.end, previous_pass); }});
  status = write_verdict_files(files, status, [&](const std::string& why) {
    all_add_reason(v, pair_cause::station_storage, nullptr, "%s", why.c_str());
  });
  // After the files: a verdict the station could not store says so here as well.
  printf("\n");
  all_print(stdout, *v, a.bitrate_bps);
  if (a.plot != nullptr) {
    std::vector<std::string> timelines;
    for (const auto& f : follow) timelines.push_back(f.path);
    draw_picture(a.plot, timelines,
                 "canburnin-pair --all: " + std::to_string(n) + " ports: " + (v->pass ? "PASS" : "FAIL"));
  }
  if (a.keep == nullptr) {
    for (const port_run& p : ports)
      for (const std::string* f : {&p.tx_report, &p.rx_report, &p.tx_log, &p.rx_log}) unlink(f->c_str());
    if (a.timeline == nullptr)
      for (const auto& f : follow) unlink(f.path.c_str());
    rmdir(dir.c_str());
  }
  return status;
}
