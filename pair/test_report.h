// Reading what a test left behind: its report, how it ended, and its log.
#pragma once

#include <string>

#include "pair/verdict.h"
#include "report/report.h"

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
