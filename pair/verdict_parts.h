// What the two-port and the all-ports verdicts share: the run as the command line gave it, frame
// comparison, and the pieces of their JSON and JUnit documents that are the same.
#pragma once

#include <time.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/report.h"

// The run as the verdict documents describe it.
struct pair_run_info {
  const char* version;
  const char* tx;
  const char* rx;
  const char* bitrate;      // as given on the command line
  uint32_t bitrate_bps;     // what it says as numbers
  uint32_t fd_bitrate_bps;
  int64_t data_size;
  int64_t seconds;
  struct timespec start;
  struct timespec end;
  const char* const* tags;  // "KEY=VALUE", tag_count of them
  int tag_count;
};

// The same frame: identifier, its kind, length and (for a data frame) the payload.
bool same_frame(const report_frame& a, const report_frame& b);

// A fixed-size text field up to its NUL (or its size when it has none).
std::string fixed_text(const char* text, size_t size);

// Text for an XML attribute or element: markup characters escaped, control characters XML 1.0
// cannot carry dropped.
std::string xml_text(const std::string& in);

// The fields every verdict document starts with: program, schema_version, tags, version, the
// bit rate as given and as numbers, data_size, seconds, start and end.
nlohmann::json verdict_run_json(const pair_run_info& info);

// A verdict's JUnit document up to and including its properties: the given ones, then the tags.
// time_text: the run's seconds as the test cases carry them.
std::string junit_head(const pair_run_info& info, int tests, int failures, int errors,
                       const char* time_text,
                       const std::vector<std::pair<const char*, std::string>>& properties);
// One test case named name (plain text): passed when lines is empty, else a failure (an error
// when station_error) whose message is the first line and whose text is all of them.
std::string junit_case(const std::string& name, const std::string& time_text,
                       const std::vector<std::string>& lines, bool station_error);
constexpr const char* JUNIT_TAIL = "  </testsuite>\n</testsuites>\n";

// "3.500": the run's seconds for the JUnit documents.
std::string junit_seconds(const pair_run_info& info);
