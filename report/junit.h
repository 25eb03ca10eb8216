// The JUnit XML file test stations and CI dashboards read: one writer for every program, from
// plain records. The host name and the start time come in with the records, so the text is the
// same bytes for the same run.
#pragma once

#include <time.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "report/report.h"

enum class junit_outcome { passed, failure, error };

struct junit_case {
  std::string name;
  junit_outcome outcome;
  std::vector<std::string> lines;  // why it did not pass: the first is the message, all the text
  std::string type;                // the failure's or error's type ("FAIL", "station", ...)
  std::string system_out;          // what the test printed (bytes as read); none when empty
};

struct junit_suite {
  std::string name;       // the program
  std::string classname;  // every case's
  std::string hostname;
  struct timespec start;  // the run's start: the suite's timestamp
  double seconds;         // the run's length: the suite's time and every case's
  std::vector<std::pair<std::string, std::string>> properties;  // name, value (plain text)
  std::vector<junit_case> cases;
};

// The document: <testsuites> holding one <testsuite> whose tests, failures, errors and skipped
// counts are those of its cases. All text is escaped here.
std::string junit_document(const junit_suite& suite);

// Bytes as XML 1.0 text: markup characters escaped (in an attribute also the tab and the line
// ends, which a reader would turn into spaces), bytes that are not UTF-8 replaced by U+FFFD,
// and the characters XML 1.0 cannot hold (C0 controls but tab and line ends, U+FFFE, U+FFFF)
// dropped.
std::string junit_escape(const std::string& bytes, bool attribute);

// "2027-01-02T06:01:02+00:00": the time in UTC, with its zone, as JUnit readers take it.
std::string junit_timestamp(const struct timespec& t);

// What the JUnit file keeps of a test's output: the last JUNIT_TAIL_BYTES and at most
// JUNIT_TAIL_LINES lines of it, beginning at a line start (a line longer than all of it is kept
// from a character start instead). bytes are the end of the output; starts_output says whether
// they are all of it, and when they are not, the first byte is the one before the part that
// may be kept (so that whether that part begins a line is known).
constexpr size_t JUNIT_TAIL_BYTES = 4096;
constexpr int JUNIT_TAIL_LINES = 40;
std::string junit_log_tail(const std::string& bytes, bool starts_output);
// The same read from a file: "" when it cannot be read.
std::string junit_file_tail(const char* path);

// The test cases' classname: the one given (--junit-class), else the first tag's value (tags
// as "KEY=VALUE"), else the program's name. A tag with an empty value is passed over.
std::string junit_class(const char* given, const char* const* tags, int tag_count, const char* program);
// Whether a --junit-class value can stand in the file: 1 to MAX_TAG_VALUE bytes of UTF-8 text
// without control characters or U+FFFE/U+FFFF; false with the refusal in error.
bool junit_class_is_valid(const char* value, char* error, size_t size);

// This machine's name; "" when it has none.
std::string junit_host_name();

// A single test's case and suite, from its report and the status it exits with. It passes only
// when the test ended as it should: not by a failure, every frame it was given sent, status 0.
// A port that could not be brought up is an error (the test never ran), anything else a failure.
junit_suite test_junit_suite(const burnin_report& r, int exit_status, const std::string& classname,
                             const std::string& hostname);
// The most a single test's document holds: its room is checked before the test begins.
constexpr size_t TEST_JUNIT_SIZE_BOUND = 64 * 1024;
