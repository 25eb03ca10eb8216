// One run of canburnin-pair, for either mode: a plan of tests (port, role, identifiers, files)
// drives it (receive tests started and ready, transmit tests started, watched, stopped, the bus
// quiet, the receive tests stopped, the reports read), and a mode supplies what differs through a
// table of plain functions: the plan, the verdict (decide, print, JSON, JUnit, metrics) and the
// words of the run's lines.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pair/all_verdict.h"
#include "pair/pair_args.h"
#include "pair/progress.h"
#include "pair/stored.h"
#include "pair/test_process.h"
#include "pair/verdict.h"

// One test of the plan. Tests of one group are read back together: their reports, then how they
// ended, then their logs.
struct planned_test {
  const char* port;
  bool transmit;
  int group;
  std::string id;         // the first identifier of its pattern, as its command line gives it
  std::string report, log, timeline, metrics;  // metrics "" when there are none
  std::string frames;     // the test's frame log (--log), "" when there is none
  // As the run goes.
  test_files files;       // the above, with where this run's timeline lines begin
  test_process process = {};
  bool started = false;   // past its bring-up
  bool stopped_by_us = false;    // a receive test that ended on our SIGTERM
  bool stopped_for_rx = false;   // a transmit test stopped because a receive test had ended
  const burnin_report* result = nullptr;  // its report, once read; nullptr when there is none
};

struct run_mode;

// A run as it goes: the plan, the timelines followed, the mode's verdict and what was read.
struct pair_run {
  const pair_args* args;
  const run_mode* mode;
  std::string dir;                           // the work folder
  std::vector<planned_test> tests;           // receive tests start in this order, then transmit tests
  std::vector<timeline_follower> timelines;  // each file once, in the order of the tests
  progress pair_shown;                       // the two-port mode's progress line
  ports_progress ports_shown;                // the all-ports mode's
  std::unique_ptr<pair_verdict> pair_v;      // the mode's verdict: one of the two
  std::unique_ptr<all_verdict> all_v;
  std::vector<std::unique_ptr<burnin_report>> reports;
  bool station_fault = false;
  pair_run_info info;
  pair_junit_run junit;  // filled before the verdict's files are written, when there is a JUnit file
};

// What a mode supplies. A nullptr check or preparation is none.
struct run_mode {
  // Before the work folder is made: false ends the run, the station's (the lines said why).
  bool (*ports_fit)(const pair_args& a);
  // The tests, their files in dir, and the verdict (empty).
  void (*plan)(pair_run* r);
  // Once the station has room, before a stale file is removed: false ends the run as above.
  bool (*prepare_ports)(const pair_args& a);
  // The <bitrate> of a transmit test, as it starts.
  std::string (*transmit_rate)(const pair_args& a, const planned_test& t);
  // Reasons and log titles name the test's port ("the receive test on can1").
  bool name_port;
  // A reason for the verdict; port nullptr for the run as a whole.
  void (*note)(pair_run* r, pair_cause cause, const char* port, const std::string& text);
  // The progress line from the timelines followed (followed here first).
  std::string (*progress_line)(pair_run* r, long long seconds_left);
  // The line once the transmit tests ended ("waiting for the bus to be idle"); the receive
  // tests in the line that the bus was not idle ("receive test", "receive tests"); the line after
  // one receive test was stopped (nullptr: none) and after all were (nullptr: none).
  void (*say_senders_ended)(const pair_run& r);
  const char* receivers;
  void (*say_receiver_stopped)(const planned_test& t);
  const char* receivers_stopped_line;
  // Decides from the reports read; the verdict then says pass, is stopped by a signal, and makes
  // its files and its print.
  void (*decide)(pair_run* r);
  bool (*passed)(const pair_run& r);
  void (*set_interrupted)(pair_run* r, int signal);
  std::string (*json)(const pair_run& r);
  std::string (*junit)(const pair_run& r, bool station_error);  // from r.junit as well
  std::string (*metrics_path)(const pair_args& a);  // in the metrics folder
  std::string (*metrics_label_text)(const pair_run& r);  // its labels, as the file holds them
  std::string (*metrics)(const pair_run& r, int status, double previous_pass);
  void (*print)(FILE* out, const pair_run& r);
  std::string (*plot_title)(const pair_run& r);
};

// The two modes.
extern const run_mode TWO_PORTS_MODE;
extern const run_mode ALL_PORTS_MODE;

// Runs the plan of mode with program (canburnin) and returns the exit status (pair_status).
int run_pair(const pair_args& a, const std::string& program, const run_mode& mode);
