// What both of canburnin-pair's modes share around the tests they run: the exit statuses, the
// programs installed beside it, the working folder, and reading what a test left behind.
#pragma once

#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "pair/verdict.h"
#include "report/report.h"

// What a station script acts on: the board failed, the command line was wrong, the station could
// not run the test (privileges, a missing or non-CAN interface, a setting the driver refused, a
// report it cannot store), or the operator stopped it.
enum pair_status { PAIR_PASS = 0, PAIR_FAIL = 1, PAIR_USAGE = 2, PAIR_STATION = 3, PAIR_STOPPED = 4 };

// The path of the program `name` installed beside this one (canburnin, canburnin-plot).
std::string sibling_program(const char* name);

// The working folder: keep, made if missing, or a private temporary one (keep nullptr). false,
// with why in err, when it cannot be had.
bool make_work_folder(const char* keep, std::string* dir, std::string* err);

// A test's report read into r: true; false with the cause and the reason's text (which names the
// test as `which`, "transmit" or "receive") when it is missing or unreadable.
bool load_report(const std::string& path, const char* which, burnin_report* r, pair_cause* cause,
                 std::string* why);

// The reason for a test that could not start: the line its report gives, else a pointer to its
// log. "the transmit test on can0 could not start: can0 is not a CAN interface"
std::string start_failure_text(const char* which, const char* port, const std::string& report);

// "its time limit", "SIGTERM", "failure \"...\"": how the test ended, for a reason's text.
std::string ended_text(const burnin_report& r);

// The last lines of a test's log, framed by a title, on standard output.
void show_log(const char* title, const std::string& path);

// One of the verdict's own files: its name in messages ("report", "junit", "metrics"), its path,
// and its text for an exit status, made from the verdict as it stands when it is written.
struct verdict_file {
  const char* what;
  std::string path;
  std::function<std::string(int status)> text;
};
// Stores text at path: "" when stored, else why not.
using file_store = std::function<std::string(const std::string& path, const std::string& text)>;
// Atomically (write_file_atomically).
std::string store_file_atomically(const std::string& path, const std::string& text);

// Writes the verdict's files in order and returns the exit status they all say. One that cannot
// be stored is said on standard error, prefixed with its name, and makes a PASS or a FAIL the
// station's (PAIR_STATION: a verdict the station cannot store is no pass, and a failure it cannot
// file is the station's to mend first): lost gets the reason for the verdict, and the files
// already written are written again, so that each file stored says what the exit status says.
// A failure after that, or under a status already the station's or the operator's, changes
// nothing further.
int write_verdict_files(const std::vector<verdict_file>& files, int status,
                        const std::function<void(const std::string& reason)>& lost,
                        const file_store& store = store_file_atomically);

// Draws the timelines into picture with canburnin-plot; says where, or why there is none. The
// picture is for people: a missing plotting tool does not change the verdict.
void draw_picture(const char* picture, std::vector<std::string> timelines, const std::string& title);

// A verdict's run times for the metrics collector, under labels (the file's other series' labels,
// `tx="can0",rx="can1"`): when this run ended, and when the last PASS of the same ports ended
// (this run's when pass, else previous_pass; no series when that is below 0, as there never was
// one).
std::string run_time_metrics(const std::string& labels, const timespec& end, bool pass, double previous_pass);
// The last PASS's time that the previous verdict metrics file (its text) holds for the same
// labels, or -1 when it holds none that reads as a time.
double previous_pass_time(const std::string& text, const std::string& labels);
// The same from the file at path: -1 when there is none or it cannot be read.
double previous_pass_time_of(const std::string& path, const std::string& labels);
