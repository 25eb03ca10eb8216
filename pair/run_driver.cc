#include "pair/run_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/clocks.h"
#include "core/run_end.h"
#include "core/version.h"
#include "pair/station.h"
#include "pair/test_command.h"
#include "pair/test_report.h"
#include "pair/verdict_files.h"
#include "pair/verdict_metrics.h"
#include "report/junit.h"

namespace {

// "the receive test", "the receive test on can1": the test as the mode's reasons name it.
std::string test_name(const pair_run& r, const planned_test& t) {
  return std::string("the ") + (t.transmit ? "transmit" : "receive") + " test" +
         (r.mode->name_port ? std::string(" on ") + t.port : "");
}

void note(pair_run* r, pair_cause cause, const char* port, const std::string& text) {
  r->mode->note(r, cause, port, text);
}

note_reason noter(pair_run* r, const char* port) {
  return [r, port](pair_cause cause, const std::string& text) { note(r, cause, port, text); };
}

// The plan's files: the station's room for them first, then nothing an earlier run left in a
// kept folder stands in for this run's, then the timelines followed from where they end now.
int prepare_files(pair_run* r) {
  const pair_args& a = *r->args;
  const planned_test* first_rx = nullptr;
  for (const planned_test& t : r->tests)
    if (!t.transmit && first_rx == nullptr) first_rx = &t;
  // A test refuses to start without room for its files: found here, before any port changes.
  const std::string no_room = station_room(first_rx->report, first_rx->metrics, a.timeline);
  if (!no_room.empty()) {
    puts(no_room.c_str());
    return PAIR_STATION;
  }
  if (r->mode->prepare_ports != nullptr && !r->mode->prepare_ports(a)) return PAIR_STATION;
  for (planned_test& t : r->tests) {
    // Beside the test's report: "tx.frames.log", "can0.rx.frames.log".
    if (a.log) t.frames = t.report.substr(0, t.report.rfind(".json")) + ".frames.log";
    for (const std::string* f : {&t.report, &t.metrics, &t.frames})
      if (!f->empty()) unlink(f->c_str());
    if (a.timeline == nullptr) unlink(t.timeline.c_str());
  }
  // Lines already in a timeline file that is appended to belong to earlier runs.
  for (const planned_test& t : r->tests) {
    bool known = false;
    for (const auto& f : r->timelines) known = known || f.path == t.timeline;
    if (known) continue;
    timeline_follower f;
    f.path = t.timeline;
    struct stat before;
    if (stat(f.path.c_str(), &before) == 0) f.offset = before.st_size;
    r->timelines.push_back(f);
  }
  for (planned_test& t : r->tests) {
    long long offset = 0;
    for (const auto& f : r->timelines)
      if (f.path == t.timeline) offset = f.offset;
    t.files = {t.transmit ? "transmit" : "receive", t.port,    t.transmit ? "tx" : "rx", t.report,
               t.log,                               t.timeline, offset,                  t.metrics};
  }
  return PAIR_PASS;
}

test_command command_of(const pair_run& r, const planned_test& t) {
  const pair_args& a = *r.args;
  test_command c;
  c.port = t.port;
  c.transmit = t.transmit;
  // The receive test has no end of its own but a far one, in case this program is killed hard.
  c.time_limit_s = t.transmit ? a.seconds : a.seconds + a.idle_limit_s + 3600;
  c.report = t.report;
  c.timeline = t.timeline;
  c.metrics = t.metrics;
  c.log = t.frames;
  c.tags = a.tags;
  c.tag_count = a.tag_count;
  c.bitrate = t.transmit ? r.mode->transmit_rate(a, t) : a.bitrate;
  c.id = t.id;
  c.id_bits = a.id_bits;
  c.delay = a.delay;
  c.sequence = a.sequence;
  if (t.transmit) c.load = transmit_load_text(a);
  return c;
}

// Every receive test before any transmit test, so the first frame is heard everywhere; each
// brings its port up, and a transmit test then finds it as it wants it. false when one could not
// start or get ready (the reason noted unless a signal ended the run).
bool start_receivers(pair_run* r, const std::string& program) {
  for (planned_test& t : r->tests) {
    if (t.transmit) continue;
    const auto args = test_arguments(command_of(*r, t));
    std::string why;
    if (start_test(&t.process, program, args, t.log, &why) != 0) {
      note(r, pair_cause::rx_start_failed, t.port, why);
      r->station_fault = true;
      return false;
    }
    printf("receive test on %s: pid %d: %s\n", t.port, t.process.pid, command_text(program, args).c_str());
    t.started = wait_ready(&t.process, 120);
    if (!t.started) {
      if (run_end_signal() == 0) {
        note_start_failure(t.files, pair_cause::rx_bringup_failed, noter(r, t.port));
        r->station_fault = true;
      }
      return false;
    }
  }
  return true;
}

// false when no transmit test could start (each noted).
bool start_senders(pair_run* r, const std::string& program) {
  bool any = false;
  for (planned_test& t : r->tests) {
    if (!t.transmit) continue;
    const auto args = test_arguments(command_of(*r, t));
    std::string why;
    if (start_test(&t.process, program, args, t.log, &why) != 0) {
      note(r, pair_cause::tx_start_failed, t.port, why);
      continue;
    }
    any = true;
    printf("transmit test on %s for %lld s: pid %d: %s\n", t.port, static_cast<long long>(r->args->seconds),
           t.process.pid, command_text(program, args).c_str());
  }
  return any;
}

bool sending(pair_run* r) {
  for (planned_test& t : r->tests)
    if (t.transmit && t.process.pid > 0 && !test_ended(&t.process)) return true;
  return false;
}

bool receiver_ended(pair_run* r) {
  for (planned_test& t : r->tests)
    if (!t.transmit && test_ended(&t.process)) return true;
  return false;
}

// Until the transmit tests end. Bring-up, the run and the summary: generous, but never for ever.
// A receive test that ends by itself (its port went down, for one) ends the run: the transmit
// tests are stopped at once instead of sending on to their time limit. A person at a terminal
// sees one progress line, rewritten each second; a log gets none.
void watch(pair_run* r) {
  const pair_args& a = *r->args;
  const double start = monotonic_s();
  const double deadline = start + static_cast<double>(a.seconds) + 120;
  const bool show_progress = isatty(STDERR_FILENO) != 0;
  double next_progress = start + 1;
  while (sending(r) && !receiver_ended(r) && run_end_signal() == 0 && monotonic_s() < deadline) {
    usleep(20000);
    if (show_progress && monotonic_s() >= next_progress) {
      next_progress += 1;
      const long long left = a.seconds - static_cast<long long>(monotonic_s() - start);
      fprintf(stderr, "\r%s\033[K", r->mode->progress_line(r, left).c_str());
    }
  }
  if (show_progress) fprintf(stderr, "\r\033[K");
}

void stop_senders(pair_run* r) {
  const bool for_rx = receiver_ended(r);
  for (planned_test& t : r->tests) {
    if (!t.transmit || t.process.pid <= 0) continue;
    if (!test_ended(&t.process)) {
      if (run_end_signal() == 0 && !for_rx)
        note(r, pair_cause::tx_not_on_time, t.port, test_name(*r, t) + " did not end on time");
      t.stopped_for_rx = for_rx;
      stop_test(&t.process, 30);
    }
    t.started = test_ready(&t.process);
    if (!t.started && run_end_signal() == 0) {
      note_start_failure(t.files, pair_cause::tx_bringup_failed, noter(r, t.port));
      r->station_fault = true;
    }
  }
}

void stop_receivers(pair_run* r) {
  char text[200];
  for (planned_test& t : r->tests) {
    if (t.transmit || t.process.pid <= 0) continue;
    // A test that ends on its own just as it is stopped ended before the stop, not despite it.
    const stop_outcome how = stop_test(&t.process, 30);
    if (how == stop_outcome::had_ended) {
      if (t.started) {
        snprintf(text, sizeof(text), "%s ended before it was stopped (status %d)", test_name(*r, t).c_str(),
                 t.process.status);
        note(r, pair_cause::rx_ended_early, t.port, text);
      }
      continue;
    }
    t.stopped_by_us = how == stop_outcome::on_sigterm;
    if (!t.stopped_by_us) note(r, pair_cause::rx_not_stopped, t.port, test_name(*r, t) + " did not end on SIGTERM");
    if (r->mode->say_receiver_stopped != nullptr) r->mode->say_receiver_stopped(t);
  }
  if (r->mode->receivers_stopped_line != nullptr) puts(r->mode->receivers_stopped_line);
}

// How a test whose report was read ended, against how it was to end: a transmit test by its time
// limit (or by our SIGTERM when a receive test had ended first), a receive test by our SIGTERM.
void check_end(pair_run* r, const planned_test& t) {
  const burnin_report* rep = t.result;
  if (rep == nullptr) return;
  const int status = t.process.status;
  const bool abnormal =
      t.transmit ? (rep->ended != report_end::time || status != 0) &&
                       !(t.stopped_for_rx && rep->ended == report_end::signal && status == 0)
                 : t.stopped_by_us && (rep->ended != report_end::signal || status != 0);
  if (!abnormal) return;
  char text[200];
  snprintf(text, sizeof(text), "%s ended by %s with status %d", test_name(*r, t).c_str(), ended_text(*rep).c_str(),
           status);
  note(r, t.transmit ? pair_cause::tx_ended_abnormally : pair_cause::rx_ended_abnormally, t.port, text);
}

// Reports: what each test left, and how it ended; a failed test's log for people to read.
void read_reports(pair_run* r) {
  const int groups = r->tests.empty() ? 0 : r->tests.back().group + 1;
  for (int g = 0; g < groups; g++) {
    for (planned_test& t : r->tests) {
      if (t.group != g || !t.started) continue;
      r->reports.push_back(std::make_unique<burnin_report>());
      if (load_test_report(t.files, r->reports.back().get(), noter(r, t.port), &r->station_fault))
        t.result = r->reports.back().get();
    }
    for (const planned_test& t : r->tests)
      if (t.group == g) check_end(r, t);
    for (const planned_test& t : r->tests)
      if (t.group == g && t.process.pid > 0 && t.process.status != 0)
        show_log((test_name(*r, t).substr(4)).c_str(), t.log);
  }
}

// The verdict's files, then the verdict itself; the exit status they all say.
int file_verdict(pair_run* r, int status) {
  const pair_args& a = *r->args;
  const run_mode& m = *r->mode;
  std::vector<verdict_file> files;
  if (a.report != nullptr) files.push_back({"report", a.report, [r, &m](int) { return m.json(*r); }});
  if (a.junit != nullptr) {
    // Read now: the logs go with the work folder. Transmit and receive tests each in the plan's
    // order, which is the order of the ports.
    r->junit.hostname = junit_host_name();
    r->junit.classname = junit_class(a.junit_class, a.tags, a.tag_count, "canburnin-pair");
    for (const planned_test& t : r->tests)
      (t.transmit ? r->junit.tx_logs : r->junit.rx_logs).push_back(junit_file_tail(t.log.c_str()));
    files.push_back({"junit", a.junit, [r, &m](int s) { return m.junit(*r, s >= PAIR_STATION); }});
  }
  if (a.metrics != nullptr) {
    const std::string path = m.metrics_path(a);
    // Read before this run's file replaces it: a run that is no PASS keeps the last one's time.
    const double previous_pass = previous_pass_time_of(path, m.metrics_label_text(*r));
    files.push_back({"metrics", path, [r, &m, previous_pass](int s) { return m.metrics(*r, s, previous_pass); }});
  }
  status = write_verdict_files(files, status, [r](const std::string& why) {
    note(r, pair_cause::station_storage, nullptr, why);
  });
  // After the files: a verdict the station could not store says so here as well.
  printf("\n");
  m.print(stdout, *r);
  return status;
}

void clean_up(const pair_run& r) {
  const pair_args& a = *r.args;
  if (a.plot != nullptr) {
    std::vector<std::string> timelines;
    for (const auto& f : r.timelines) timelines.push_back(f.path);
    draw_picture(a.plot, timelines, r.mode->plot_title(r));
  }
  if (a.keep != nullptr) return;
  for (const planned_test& t : r.tests)
    for (const std::string* f : {&t.report, &t.log}) unlink(f->c_str());
  if (a.timeline == nullptr)
    for (const auto& f : r.timelines) unlink(f.path.c_str());
  rmdir(r.dir.c_str());
}

}  // namespace

int run_pair(const pair_args& a, const std::string& program, const run_mode& mode) {
  if (mode.ports_fit != nullptr && !mode.ports_fit(a)) return PAIR_STATION;
  auto run = std::make_unique<pair_run>();
  pair_run* r = run.get();
  r->args = &a;
  r->mode = &mode;
  std::string why;
  if (!make_work_folder(a.keep, &r->dir, &why)) {
    puts(why.c_str());
    return PAIR_STATION;
  }
  mode.plan(r);
  if (prepare_files(r) != PAIR_PASS) {
    if (a.keep == nullptr) rmdir(r->dir.c_str());
    return PAIR_STATION;
  }

  run_end_catch_signals();
  r->info = {kCanburninVersion, a.tx, a.rx, a.bitrate, a.bitrate_bps, a.fd_bitrate_bps,
             a.data_size, a.seconds, {}, {}, a.tags, a.tag_count};
  clock_gettime(CLOCK_REALTIME, &r->info.start);
  if (start_receivers(r, program) && start_senders(r, program)) {
    watch(r);
    stop_senders(r);
    mode.say_senders_ended(*r);
    // Also after a signal: the frames on their way are counted before the receive tests stop.
    std::vector<const char*> ports;
    for (const planned_test& t : r->tests) {
      bool known = false;
      for (const char* p : ports) known = known || p == t.port;
      if (!known) ports.push_back(t.port);
    }
    if (!wait_ports_quiet(ports.data(), static_cast<int>(ports.size()), a.quiet_s,
                          static_cast<double>(a.idle_limit_s)))
      printf("the bus was not idle after %lld s; stopping the %s anyway\n", static_cast<long long>(a.idle_limit_s),
             mode.receivers);
  }
  stop_receivers(r);
  read_reports(r);

  mode.decide(r);
  if (run_end_signal() != 0) mode.set_interrupted(r, run_end_signal());
  clock_gettime(CLOCK_REALTIME, &r->info.end);
  int status = mode.passed(*r) ? PAIR_PASS : r->station_fault ? PAIR_STATION : PAIR_FAIL;
  if (run_end_signal() != 0) status = PAIR_STOPPED;
  status = file_verdict(r, status);
  clean_up(*r);
  return status;
}
