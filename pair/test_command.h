// The command line of one canburnin test that canburnin-pair runs, from named fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct test_command {
  const char* port;
  bool transmit;             // the transmit test (<tx/rx mode> 2), else the receive test (1)
  int64_t time_limit_s;      // --time
  std::string report;        // --report
  std::string timeline;      // --timeline
  std::string metrics;       // --metrics, "" for none
  const char* const* tags;   // --tag KEY=VALUE, tag_count of them
  int tag_count;
  std::string bitrate;       // <bitrate>[/<fd rate>][/<data size>]
  std::string id;            // <id>: the first identifier of the pattern
  const char* id_bits;       // <id_bits>
  const char* delay;         // <tx cycle delay>
  int diff_ids = 1;          // <tx diff id num>
  int wait_time = 0;         // <tx wait time>
  std::string log = {};      // --log, "" for none
  bool sequence = false;     // --sequence
  std::string load = "";     // --load, "" for none
};

// The arguments after the program's name. The test says "ready" on TEST_READY_FD; "--" before the
// positional arguments, as an interface name may begin with "-" and must never be read as an option.
std::vector<std::string> test_arguments(const test_command& c);

// "PROGRAM ARG ARG...": the command line as the run prints it.
std::string command_text(const std::string& program, const std::vector<std::string>& args);
