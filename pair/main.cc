// canburnin-pair: the two-port burn-in verdict. A receive test on RX and a transmit test on TX
// (both canburnin), the transmit test stopped after SECONDS, the receive test once the bus is
// idle; then both reports compared frame by frame. With --all, every port of a list does both at
// once (all_run.h). Status 0 PASS, 1 FAIL, 2 a refused command line, 3 the station cannot run the
// test, 4 stopped by a signal.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/clocks.h"
#include "core/run_end.h"
#include "core/version.h"
#include "pair/all_run.h"
#include "pair/pair_args.h"
#include "pair/progress.h"
#include "pair/run.h"
#include "pair/session.h"
#include "pair/stored.h"
#include "pair/verdict.h"
#include "report/junit.h"
#include "report/report.h"
#include "report/report_file.h"
#include "report/timeline.h"

namespace {

const char* program_name(int argc, char* argv[]) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "canburnin-pair";
}

// A port's name may hold any byte but "/": the labels are escaped as the tests' own.
std::string verdict_labels(const pair_args& a) {
  char tx[2 * 16 + 1], rx[2 * 16 + 1];
  label_escape_into(tx, sizeof(tx), a.tx);
  label_escape_into(rx, sizeof(rx), a.rx);
  return std::string("tx=\"") + tx + "\",rx=\"" + rx + "\"";
}

// The verdict for the metrics collector, beside the tests' own files; previous_pass as
// run_time_metrics takes it.
std::string verdict_metrics_text(const pair_args& a, bool pass, int status, const timespec& end,
                                 double previous_pass) {
  char tx[2 * 16 + 1], rx[2 * 16 + 1];
  label_escape_into(tx, sizeof(tx), a.tx);
  label_escape_into(rx, sizeof(rx), a.rx);
  char text[1024];
  snprintf(text, sizeof(text),
           "# HELP canburnin_pair_verdict 1 when the pair's verdict is PASS, 0 for FAIL.\n"
           "# TYPE canburnin_pair_verdict gauge\n"
           "canburnin_pair_verdict{tx=\"%s\",rx=\"%s\"} %d\n"
           "# HELP canburnin_pair_exit_status canburnin-pair's exit status.\n"
           "# TYPE canburnin_pair_exit_status gauge\n"
           "canburnin_pair_exit_status{tx=\"%s\",rx=\"%s\"} %d\n",
           tx, rx, pass ? 1 : 0, tx, rx, status);
  return text + run_time_metrics(verdict_labels(a), end, status == PAIR_PASS, previous_pass);
}

// Reasons about one test's port into the verdict.
note_reason noter(pair_verdict* v, const char* port) {
  return [v, port](pair_cause cause, const std::string& text) { pair_add_reason(v, cause, port, "%s", text.c_str()); };
}

// The report of one test, or nullptr with the reason noted (load_test_report).
burnin_report* load(const test_files& t, burnin_report* r, pair_verdict* v, bool* station) {
  return load_test_report(t, r, noter(v, t.port), station) ? r : nullptr;
}

// The one reason for a test that could not start.
void add_start_failure(pair_verdict* v, pair_cause cause, const test_files& t) {
  note_start_failure(t, cause, noter(v, t.port));
}

}  // namespace

int main(int argc, char* argv[]) {
  // A reader of our output that goes away (| head) must not end the run: its files and its exit
  // status are what a station acts on. Writes to it then fail, and nothing else changes.
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("canburnin-pair version v%s\n", kCanburninVersion);
  pair_args a;
  if (parse_pair_args(argc, argv, &a) != 0) {
    puts(a.error);
    print_pair_usage(program_name(argc, argv));
    return PAIR_USAGE;
  }
  if (a.help) {
    print_pair_usage(program_name(argc, argv));
    return 0;
  }
  if (a.version) return 0;

  const std::string program = sibling_program("canburnin");
  if (access(program.c_str(), X_OK) != 0) {
    printf("cannot run %s: %s\n", program.c_str(), strerror(errno));
    return PAIR_STATION;
  }
  char err[512];
  if (a.report != nullptr && check_file_writable(a.report, err, sizeof(err)) != 0) {
    printf("report: %s\n", err);
    return PAIR_STATION;
  }
  if (a.junit != nullptr && check_file_writable(a.junit, err, sizeof(err)) != 0) {
    printf("junit: %s\n", err);
    return PAIR_STATION;
  }
  if (a.plot != nullptr && check_file_writable(a.plot, err, sizeof(err)) != 0) {
    printf("plot: %s\n", err);
    return PAIR_STATION;
  }
  if (a.metrics != nullptr && mkdir(a.metrics, 0755) != 0 && errno != EEXIST) {
    printf("metrics: cannot create %s: %s\n", a.metrics, strerror(errno));
    return PAIR_STATION;
  }
  if (a.all) return run_all_ports(a, program);

  std::string dir, why;
  if (!make_work_folder(a.keep, &dir, &why)) {
    puts(why.c_str());
    return PAIR_STATION;
  }
  const std::string tx_report = dir + "/tx.json", rx_report = dir + "/rx.json";
  const std::string tx_log = dir + "/tx.log", rx_log = dir + "/rx.log";
  const std::string metrics_base = a.metrics != nullptr ? std::string(a.metrics) + "/canburnin-" : "";
  const std::string tx_metrics = a.metrics != nullptr ? metrics_base + a.tx + "-tx.prom" : "";
  const std::string rx_metrics = a.metrics != nullptr ? metrics_base + a.rx + "-rx.prom" : "";
  // A test refuses to start without room for its files: found here, before either touches a port.
  const std::string no_room = station_room(rx_report, rx_metrics, a.timeline);
  if (!no_room.empty()) {
    puts(no_room.c_str());
    if (a.keep == nullptr) rmdir(dir.c_str());
    return PAIR_STATION;
  }
  // Each test appends its timeline: one file for both when asked, else one each in the folder.
  const std::string tx_timeline = a.timeline != nullptr ? a.timeline : dir + "/tx.timeline";
  const std::string rx_timeline = a.timeline != nullptr ? a.timeline : dir + "/rx.timeline";
  // Reports and timelines of an earlier run in a kept folder must not stand in for this run's.
  unlink(tx_report.c_str());
  unlink(rx_report.c_str());
  if (a.timeline == nullptr) {
    unlink(tx_timeline.c_str());
    unlink(rx_timeline.c_str());
  }

  run_end_catch_signals();

  auto verdict = std::make_unique<pair_verdict>();
  pair_verdict* v = verdict.get();
  pair_run_info info = {kCanburninVersion, a.tx, a.rx, a.bitrate, a.bitrate_bps, a.fd_bitrate_bps,
                        a.data_size, a.seconds, {}, {}, a.tags, a.tag_count};
  clock_gettime(CLOCK_REALTIME, &info.start);

  // The receive test has no end of its own but a far one, in case this program is killed hard.
  const std::string seconds = std::to_string(a.seconds);
  const std::string rx_limit = std::to_string(a.seconds + a.idle_limit_s + 3600);
  // "--": an interface name may begin with "-" and must never be read as an option.
  std::vector<std::string> tag_args;
  for (int i = 0; i < a.tag_count; i++) {
    tag_args.push_back("--tag");
    tag_args.push_back(a.tags[i]);
  }
  const std::string ready_fd = std::to_string(TEST_READY_FD);
  std::vector<std::string> rx_args = {"--time",     rx_limit, "--report", rx_report,
                                      "--ready-fd", ready_fd};
  std::vector<std::string> tx_args = {"--time",     seconds,  "--report", tx_report,
                                      "--ready-fd", ready_fd};
  rx_args.insert(rx_args.end(), tag_args.begin(), tag_args.end());
  tx_args.insert(tx_args.end(), tag_args.begin(), tag_args.end());
  rx_args.insert(rx_args.end(), {"--timeline", rx_timeline});
  tx_args.insert(tx_args.end(), {"--timeline", tx_timeline});
  if (a.metrics != nullptr) {
    // An earlier run's must not stand in for this run's either.
    unlink(tx_metrics.c_str());
    unlink(rx_metrics.c_str());
    rx_args.insert(rx_args.end(), {"--metrics", rx_metrics});
    tx_args.insert(tx_args.end(), {"--metrics", tx_metrics});
  }
  for (const std::string& x : {std::string("--"), std::string(a.rx), std::string(a.bitrate),
                               std::string(a.id), std::string(a.id_bits), std::string(a.delay),
                               std::string("1"), std::string("0"), std::string("1")})
    rx_args.push_back(x);
  for (const std::string& x : {std::string("--"), std::string(a.tx), std::string(a.bitrate),
                               std::string(a.id), std::string(a.id_bits), std::string(a.delay),
                               std::string("1"), std::string("0"), std::string("2")})
    tx_args.push_back(x);
  auto command = [&](const std::vector<std::string>& args) {
    std::string s = program;
    for (const auto& x : args) s += " " + x;
    return s;
  };

  // Lines already in a timeline file that is appended to belong to earlier runs.
  progress shown;
  timeline_follower tx_follow, rx_follow;
  struct stat before;
  tx_follow.path = tx_timeline;
  rx_follow.path = rx_timeline;
  if (stat(tx_timeline.c_str(), &before) == 0) tx_follow.offset = before.st_size;
  if (stat(rx_timeline.c_str(), &before) == 0) rx_follow.offset = before.st_size;
  if (rx_timeline == tx_timeline) rx_follow = tx_follow;
  const test_files tx_files = {"transmit", a.tx, "tx", tx_report, tx_log, tx_timeline, tx_follow.offset, tx_metrics};
  const test_files rx_files = {"receive", a.rx, "rx", rx_report, rx_log, rx_timeline, rx_follow.offset, rx_metrics};
  test_process rx = {}, tx = {};
  bool rx_stopped_by_us = false;
  // A test that never got past its bring-up is the one cause to name: what follows from it
  // (it ended early, it left no report) is not said again.
  bool rx_started = false, tx_started = false, station_fault = false;
  bool tx_stopped_for_rx = false;  // the receive test ended first: the transmit test's end follows
  if (start_test(&rx, program, rx_args, rx_log, &why) != 0) {
    pair_add_reason(v, pair_cause::rx_start_failed, a.rx, "%s", why.c_str());
    station_fault = true;
  } else {
    printf("receive test on %s: pid %d: %s\n", a.rx, rx.pid, command(rx_args).c_str());
    rx_started = wait_ready(&rx, 120);
    if (!rx_started) {
      if (run_end_signal() == 0) {
        add_start_failure(v, pair_cause::rx_bringup_failed, rx_files);
        station_fault = true;
      }
    } else if (start_test(&tx, program, tx_args, tx_log, &why) != 0) {
      pair_add_reason(v, pair_cause::tx_start_failed, a.tx, "%s", why.c_str());
    } else {
      printf("transmit test on %s for %s s: pid %d: %s\n", a.tx, seconds.c_str(), tx.pid,
             command(tx_args).c_str());
      // Bring-up, the run and the summary: generous, but never for ever.
      const double deadline = monotonic_s() + static_cast<double>(a.seconds) + 120;
      // A receive test that ended by itself (its port went down, for one) ends the run: the
      // transmit test is stopped at once instead of sending on to its time limit.
      // A person at a terminal sees one progress line, rewritten each second; a log gets none.
      const bool show_progress = isatty(STDERR_FILENO) != 0;
      const double tx_start = monotonic_s();
      double next_progress = tx_start + 1;
      while (!test_ended(&tx) && !test_ended(&rx) && run_end_signal() == 0 && monotonic_s() < deadline) {
        usleep(20000);
        if (show_progress && monotonic_s() >= next_progress) {
          next_progress += 1;
          follow_timeline(&tx_follow, &shown);
          if (rx_timeline != tx_timeline) follow_timeline(&rx_follow, &shown);
          const long long left = a.seconds - static_cast<long long>(monotonic_s() - tx_start);
          fprintf(stderr, "\r%s\033[K", progress_text(shown, a.tx, a.rx, left).c_str());
        }
      }
      if (show_progress) fprintf(stderr, "\r\033[K");
      if (!test_ended(&tx)) {
        if (run_end_signal() == 0 && !test_ended(&rx))
          pair_add_reason(v, pair_cause::tx_not_on_time, a.tx, "the transmit test did not end on time");
        tx_stopped_for_rx = test_ended(&rx);
        stop_test(&tx, 30);
      }
      tx_started = test_ready(&tx);
      if (!tx_started && run_end_signal() == 0) {
        add_start_failure(v, pair_cause::tx_bringup_failed, tx_files);
        station_fault = true;
      }
      printf("transmit test ended (status %d); waiting for the bus to be idle\n", tx.status);
      // Also after a signal: the frames on their way are counted before the receive test stops.
      if (!wait_bus_quiet(a.tx, a.rx, a.quiet_s, static_cast<double>(a.idle_limit_s)))
        printf("the bus was not idle after %lld s; stopping the receive test anyway\n",
               static_cast<long long>(a.idle_limit_s));
    }
    if (test_ended(&rx)) {
      if (rx_started)
        pair_add_reason(v, pair_cause::rx_ended_early, a.rx,
                        "the receive test ended before it was stopped (status %d)", rx.status);
    } else {
      rx_stopped_by_us = stop_test(&rx, 30);
      if (!rx_stopped_by_us)
        pair_add_reason(v, pair_cause::rx_not_stopped, a.rx, "the receive test did not end on SIGTERM");
      printf("receive test stopped (status %d)\n", rx.status);
    }
  }

  auto tx_data = std::make_unique<burnin_report>();
  auto rx_data = std::make_unique<burnin_report>();
  const burnin_report* txr = tx_started ? load(tx_files, tx_data.get(), v, &station_fault) : nullptr;
  const burnin_report* rxr = rx_started ? load(rx_files, rx_data.get(), v, &station_fault) : nullptr;
  if (txr != nullptr && (txr->ended != report_end::time || tx.status != 0) &&
      !(tx_stopped_for_rx && txr->ended == report_end::signal && tx.status == 0))
    pair_add_reason(v, pair_cause::tx_ended_abnormally, a.tx, "the transmit test ended by %s with status %d",
                    ended_text(*txr).c_str(), tx.status);
  if (rxr != nullptr && rx_stopped_by_us && (rxr->ended != report_end::signal || rx.status != 0))
    pair_add_reason(v, pair_cause::rx_ended_abnormally, a.rx, "the receive test ended by %s with status %d",
                    ended_text(*rxr).c_str(), rx.status);
  if (tx.pid > 0 && tx.status != 0) show_log("transmit test", tx_log);
  if (rx.pid > 0 && rx.status != 0) show_log("receive test", rx_log);

  pair_decide(txr, rxr, v);
  if (run_end_signal() != 0) pair_set_interrupted(v, run_end_signal());
  clock_gettime(CLOCK_REALTIME, &info.end);

  int status = v->pass ? PAIR_PASS : station_fault ? PAIR_STATION : PAIR_FAIL;
  if (run_end_signal() != 0) status = PAIR_STOPPED;
  std::vector<verdict_file> files;
  if (a.report != nullptr) files.push_back({"report", a.report, [&](int) { return pair_verdict_json(*v, info); }});
  // Read now: the logs go with the work folder.
  const pair_junit_run junit_run = {junit_host_name(), junit_class(a.junit_class, a.tags, a.tag_count, "canburnin-pair"),
                                    {a.junit != nullptr ? junit_file_tail(tx_log.c_str()) : ""},
                                    {a.junit != nullptr ? junit_file_tail(rx_log.c_str()) : ""}};
  if (a.junit != nullptr)
    files.push_back(
        {"junit", a.junit, [&](int s) { return pair_verdict_junit(*v, info, s >= PAIR_STATION, junit_run); }});
  const std::string verdict_metrics =
      a.metrics != nullptr ? std::string(a.metrics) + "/canburnin-pair-" + a.tx + "-" + a.rx + ".prom" : "";
  // Read before this run's file replaces it: a run that is no PASS keeps the last one's time.
  const double previous_pass = a.metrics != nullptr ? previous_pass_time_of(verdict_metrics, verdict_labels(a)) : -1;
  if (a.metrics != nullptr)
    files.push_back({"metrics", verdict_metrics,
                     [&](int s) { return verdict_metrics_text(a, v->pass, s, info.end, previous_pass); }});
  status = write_verdict_files(files, status, [&](const std::string& why) {
    pair_add_reason(v, pair_cause::station_storage, nullptr, "%s", why.c_str());
  });
  // After the files: a verdict the station could not store says so here as well.
  printf("\n");
  pair_print(stdout, *v, a.tx, a.rx);
  if (a.plot != nullptr) {
    std::vector<std::string> timelines = {tx_timeline};
    if (rx_timeline != tx_timeline) timelines.push_back(rx_timeline);
    draw_picture(a.plot, timelines,
                 std::string("canburnin-pair ") + a.tx + " -> " + a.rx + ": " + (v->pass ? "PASS" : "FAIL"));
  }
  if (a.keep == nullptr) {
    for (const auto& f : {tx_report, rx_report, tx_log, rx_log}) unlink(f.c_str());
    if (a.timeline == nullptr)
      for (const auto& f : {tx_timeline, rx_timeline}) unlink(f.c_str());
    rmdir(dir.c_str());
  }
  return status;
}
