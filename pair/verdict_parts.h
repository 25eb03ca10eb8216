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

#include "report/junit.h"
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

// The fields every verdict document starts with: program, schema_version, tags, version, the
// bit rate as given and as numbers, data_size, seconds, start and end.
nlohmann::json verdict_run_json(const pair_run_info& info);

// What the JUnit documents take beyond the verdict: this machine's name, the cases' classname,
// and the end of each test's output (junit_file_tail), tx_logs[i] and rx_logs[i] those of the
// i-th port (the two-port verdict: index 0); missing ones are empty.
struct pair_junit_run {
  std::string hostname;
  std::string classname;
  std::vector<std::string> tx_logs;
  std::vector<std::string> rx_logs;
};

// A verdict's suite with its properties (the given ones, then the tags as "tag:KEY") and no cases.
junit_suite verdict_junit_suite(const pair_run_info& info, const pair_junit_run& run,
                                std::vector<std::pair<std::string, std::string>> properties);
// A case named name: passed when lines is empty, else a failure (an error when station_error),
// the lines its text; its output the two tests' logs, each under a line naming it.
junit_case verdict_junit_case(const std::string& name, const std::vector<std::string>& lines, bool station_error,
                              const std::string& tx_what, const std::string& tx_log, const std::string& rx_what,
                              const std::string& rx_log);
