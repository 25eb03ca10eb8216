// Whether the station stored what a test was to leave: its report, its log, its timeline's end
// and its metrics. A file missing because the folder it goes in is full is the station's fault,
// not the board's (status 3).
#pragma once

#include <functional>
#include <string>

#include "pair/verdict.h"
#include "report/report.h"

// One test's files as the run gave them.
struct test_files {
  const char* which;          // "transmit" or "receive", for the reason's text
  const char* port;
  const char* direction;      // its timeline lines' direction: "tx" or "rx"
  std::string report, log, timeline;
  long long timeline_offset;  // where this run's lines begin in the timeline
  std::string metrics;        // "" when there are none
};

// Decisions on what was read, for the functions below and their tests.
// The test's end line ("type":"end", its port and direction) among whole timeline lines.
bool timeline_has_end(const std::string& lines, const char* port, const char* direction);
// The last line of a test's log that says it could not write one of its files, the one whose
// lines begin with what ("report: ", "timeline: ", "metrics: "), or "".
std::string storage_complaint(const std::string& log, const char* what);
// A metrics file the test finished: it holds the exit status.
bool metrics_finished(const std::string& text);

// "no room left in its folder" when the file system of path's folder has no block or no file
// left for us, else "".
std::string no_room_for(const std::string& path);

// Why the station did not store the test's report, when it is missing because of the station
// (its log says so, or the folder is full): "the station could not store the transmit test's
// report: ...". "" when the station is not to blame, and the report is just missing.
std::string report_not_stored(const test_files& t);

// A reason for the verdict: its cause and text; the port is the test's.
using note_reason = std::function<void(pair_cause, const std::string&)>;

// The test's report into r: true when it was read. Else note gets why, the station's
// (station_storage, *station set) when it could not store it, else report_missing or
// report_unreadable. For a report read, note gets the first other file the station did not
// store, if any.
bool load_test_report(const test_files& t, burnin_report* r, const note_reason& note, bool* station);

// Whether the station has the room each test makes sure of before it starts: the largest report
// beside report (the first test's), one metrics text beside metrics ("" when there are none) and
// a folder not full for a timeline that is a file (timeline nullptr when each test has its own in
// the folder of report). "" when it has, else the line that names the folder without it:
// "the tests' reports: no room for N bytes beside DIR/rx.json: No space left on device".
std::string station_room(const std::string& report, const std::string& metrics, const char* timeline);

// The station's reason for a test that refused one of its files at its start, decided on its log
// (log_text): "the station could not store the receive test's metrics (PATH): No space left on
// device", or "" when its log refuses none of them.
std::string refused_at_start(const test_files& t, const std::string& log_text);

// The reason for a test that never got past its start: cause (the bring-up's) with the line its
// report gives, else a pointer to its log; the station's when it could not store the test's
// files (its report missing for that, or a file the test refused at its start).
void note_start_failure(const test_files& t, pair_cause cause, const note_reason& note);

// For a test that left its report: the first of its other files the station did not store, as a
// reason ("the station could not store the receive test's timeline (PATH): No space left on
// device"),
// or "" when all are there. A timeline or metrics file without the test's last word is the
// station's only where the test's log or a full folder says so; an empty log always is (the test
// writes its banner first).
std::string file_not_stored(const test_files& t);
