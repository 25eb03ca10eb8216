// canburnin: burn-in test for CAN and CAN FD controllers.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bringup/bringup.h"
#include "bringup/privilege.h"
#include "canburnin/args.h"
#include "canburnin/options.h"
#include "core/clocks.h"
#include "core/config.h"
#include "core/console.h"
#include "core/output.h"
#include "core/run_end.h"
#include "core/version.h"
#include "report/junit.h"
#include "report/report.h"
#include "report/report_file.h"
#include "report/report_size.h"
#include "traffic/report_fill.h"
#include "traffic/sequence.h"
#include "traffic/sequence_payload.h"
#include "traffic/tests_entry.h"
#include "traffic/tx.h"
#include "traffic/watch.h"

namespace {

// What lives for the run: made here, passed down.
struct canburnin_run {
  run_end end;
  output_targets outputs;  // standard output and standard error write through them
  run_watch watch;
  burnin_report report;
  bringup_failure_line bringup_why;
  frame_log log;
  std::unique_ptr<sequence_state> sequence;  // the receive test's streams, with --sequence only
};

const char* program_name(int argc, char* argv[]) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "";
}

// Writes the report when one was asked for (path not null): false, said on standard error, when
// it cannot be written.
bool write_report(const char* path, const burnin_report* r) {
  if (path == nullptr) return true;
  const std::string text = report_to_json(*r);
  char error[512];
  if (write_file_atomically(path, text.data(), text.size(), error, sizeof(error)) == 0) return true;
  std::fflush(stdout);
  std::fprintf(stderr, "report: %s\n", error);
  return false;
}

// Writes the test's JUnit file when one was asked for, with the status the process exits with:
// false, said on standard error, when it cannot be written.
bool write_junit(const run_options& opts, const burnin_report* r, int status) {
  if (opts.junit == nullptr) return true;
  const std::string text = junit_document(test_junit_suite(
      *r, status, junit_class(opts.junit_class, opts.tags, opts.tag_count, "canburnin"), junit_host_name()));
  char error[512];
  if (write_file_atomically(opts.junit, text.data(), text.size(), error, sizeof(error)) == 0) return true;
  std::fflush(stdout);
  std::fprintf(stderr, "junit: %s\n", error);
  return false;
}

// The report, then the JUnit file with the status that leaves. A JUnit file that cannot be
// written fails the run too, and the report written before it is written again to say so.
int write_end_files(const run_options& opts, burnin_report* r, int status) {
  const bool reported = opts.report != nullptr && write_report(opts.report, r);
  if (opts.report != nullptr && !reported) status = 1;
  if (!write_junit(opts, r, status) && status == 0) {
    status = 1;
    r->exit_status = 1;
    if (reported) write_report(opts.report, r);
  }
  return status;
}

int run_canburnin(canburnin_run& run, int argc, char* argv[]) {
  // Line buffering keeps our lines and the perror lines on standard error in the order they were
  // written, also when both streams go to one file or pipe.
  keep_output_complete(run.outputs, run.end);
  std::printf("Quorin CANBUS Burnin version v%s\n", kCanburninVersion);

  run_options opts;
  if (parse_options(argc, argv, &opts) != 0) {
    std::puts(opts.error);
    print_usage(program_name(argc, argv), true);
    return 1;
  }
  if (opts.help) {
    print_usage(program_name(argc, argv), true);
    return 0;
  }
  if (opts.version) return 0;  // the banner is the version line

  // As given, for the metrics: the positional arguments are moved in argv below.
  std::string command_line;
  for (int i = 0; i < argc; i++) command_line += (i > 0 ? " " : "") + std::string(argv[i]);

  // With a time limit the test can end without anyone at the console: standard input that is not
  // a terminal is then left alone and not read.
  const bool key_test = opts.time_seconds == 0 || isatty(STDIN_FILENO);
  if (key_test && isatty(STDIN_FILENO) == 0) {
    // The console preparation's own refusal, and what a station script can do about it.
    std::fflush(stdout);
    std::fputs("tcgetattr() failed\n"
               "standard input is not a terminal: give --time SECONDS to run without one\n",
               stderr);
    return 1;
  }
  if (key_test) set_termios_nonblock();

  // The positional arguments as if they came first: the program name, then the eight.
  char** args = argv + opts.first_positional - 1;
  const int arg_count = argc - opts.first_positional + 1;
  args[0] = argv[0];
  if (parse_command_line(arg_count, args) != 0) return 1;
  if (check_options_against_arguments(&opts, can_tx_rx_mode, can_tx_cycle_delay) != 0) {
    std::puts(opts.error);
    return 1;
  }
  // The counter takes the payload's first four bytes: shorter frames cannot carry it.
  if (opts.sequence && can_tx_rx_mode == 2 && tx_frame_len(tx_settings_now()) < SEQUENCE_MIN_LEN) {
    std::printf("--sequence needs a <data size> of at least %d: the frames would carry %d bytes\n",
                SEQUENCE_MIN_LEN, tx_frame_len(tx_settings_now()));
    return 1;
  }
  // Refused before anything is changed, rather than failing half-way through the bring-up.
  if (!may_change_interfaces()) {
    std::puts("canburnin needs root or CAP_NET_ADMIN: it changes the settings of CAN interfaces");
    return 1;
  }

  // Hours of testing must not end in a report that cannot be stored: refuse before anything
  // changes, also when the disk has no room for the largest report this test can write.
  char report_error[512];
  if (opts.report != nullptr &&
      check_file_writable(opts.report, report_error, sizeof(report_error), report_json_size_bound(opts.sequence)) != 0) {
    std::fprintf(stderr, "report: %s\n", report_error);
    return 1;
  }
  if (opts.junit != nullptr &&
      check_file_writable(opts.junit, report_error, sizeof(report_error), TEST_JUNIT_SIZE_BOUND) != 0) {
    std::fprintf(stderr, "junit: %s\n", report_error);
    return 1;
  }

  // The timeline and the metrics file, like the report, are refused before anything changes.
  if (opts.timeline != nullptr || opts.metrics != nullptr) {
    if (watch_setup(run.watch, opts.timeline, opts.metrics, kCanburninVersion, command_line.c_str(),
                    report_error, sizeof(report_error)) != 0) {
      std::fprintf(stderr, "%s\n", report_error);
      return 1;
    }
  }

  // The descriptor a calling program passed must be one: refused before anything changes. Programs
  // the bring-up runs do not inherit it, so its reader sees the end of it when this process ends.
  if (opts.ready_fd >= 0) {
    if (fcntl(opts.ready_fd, F_SETFD, FD_CLOEXEC) != 0) {
      std::printf("bad value for --ready-fd: descriptor %d is not open\n", opts.ready_fd);
      return 1;
    }
    run_end_ready_fd(run.end, opts.ready_fd);
  }

  // The log, refused like the other files; opened last of them, as it replaces an earlier run's.
  if (opts.log != nullptr && frame_log_open(run.log, opts.log, report_error, sizeof(report_error)) != 0) {
    std::fprintf(stderr, "%s\n", report_error);
    return 1;
  }

  burnin_report& report_data = run.report;
  std::snprintf(report_data.version, sizeof(report_data.version), "%s", kCanburninVersion);
  std::snprintf(report_data.interface, sizeof(report_data.interface), "%s", args[1]);
  for (int i = 0; i < opts.tag_count; i++) {
    const char* eq = std::strchr(opts.tags[i], '=');
    std::snprintf(report_data.tag_key[i], sizeof(report_data.tag_key[i]), "%.*s",
                  static_cast<int>(eq - opts.tags[i]), opts.tags[i]);
    std::snprintf(report_data.tag_value[i], sizeof(report_data.tag_value[i]), "%s", eq + 1);
  }
  report_data.tag_count = opts.tag_count;
  report_data.sequence_mode = opts.sequence;

  time_start(&m_total_timer);
  // A bring-up that fails still leaves its report, with the line that said why: the rates asked
  // for, nothing counted; the timeline's end line and the metrics say the same. It is begun here
  // only: the test marks its own start in it (report_test_begins).
  report_fill report = report_begin(&report_data, can_tx_rx_mode);
  const int sock = init_canbus_all(args[1], run.bringup_why);
  if (sock < 0) {
    std::puts("init fd failed");
    const char* why = run.bringup_why.text;
    report_finish(report, end_cause::none, why[0] != '\0' ? why : "init fd failed", 1);
    report_data.bringup_failed = true;
    if (opts.log != nullptr) frame_log_fill_report(run.log, &report_data);
    write_end_files(opts, &report_data, 1);
    watch_finish(run.watch, report_data, 1);
    return 1;
  }

  test_settings settings;
  settings.status_in_place = isatty(STDOUT_FILENO) != 0;
  if (opts.log != nullptr) settings.log = &run.log;
  settings.sequence = opts.sequence;
  if (opts.sequence && can_tx_rx_mode == 1) {
    run.sequence = std::make_unique<sequence_state>();
    settings.sequence_streams = run.sequence.get();
  }
  settings.load_pct = opts.load_pct;
  run_end_setup(run.end, key_test, opts.time_seconds);
  run_end_catch_signals();

  int status;
  if (can_tx_rx_mode == 1) {
    std::puts("Do RX test mode");
    status = do_rx(sock, settings, run.end, report, run.watch);
  } else {
    std::puts("Do TX test mode");
    status = do_tx(sock, settings, run.end, report, run.watch);
  }
  frame_log_close(run.log);
  if (opts.log != nullptr) frame_log_fill_report(run.log, &report_data);

  // The one way out of a test that ran, however it ended: the report and the JUnit file, then
  // the timeline's end line and the metrics, with the status the process exits with. The report
  // and the JUnit file go first: theirs are the writes whose failure changes that status, and
  // they can fail at their very last step (the rename), so the status is final only once they
  // are done. A file that was written holds the same status; one that was not cannot contradict it.
  status = write_end_files(opts, &report_data, status);
  watch_finish(run.watch, report_data, status);
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Large (the report's pattern table and error log, the timeline's buffers): kept out of the
  // stack. Never freed: standard output and standard error write through it until the process
  // has exited.
  return run_canburnin(*new canburnin_run(), argc, argv);
}
