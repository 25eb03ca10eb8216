/*
 * Turns a test_command into the argument list that start_test passes on, options first and
 * positional arguments last, and joins such a list into one line for printing.
 */
#include "pair/test_command.h"

#include "pair/test_process.h"

std::vector<std::string> test_arguments(const test_command& c) {
  // The number given here has to be the descriptor that start_test sets up in the child.
  std::vector<std::string> args = {"--time", std::to_string(c.time_limit_s), "--report", c.report,
                                   "--ready-fd", std::to_string(TEST_READY_FD)};
  for (int i = 0; i < c.tag_count; i++) args.insert(args.end(), {"--tag", c.tags[i]});
  args.insert(args.end(), {"--timeline", c.timeline});
  if (!c.metrics.empty()) args.insert(args.end(), {"--metrics", c.metrics});
  if (!c.log.empty()) args.insert(args.end(), {"--log", c.log});
  if (c.sequence) args.push_back("--sequence");
  if (!c.load.empty()) args.insert(args.end(), {"--load", c.load});
  // The test reads these by position, so their order is fixed.
  args.insert(args.end(), {"--", c.port, c.bitrate, c.id, c.id_bits, c.delay, std::to_string(c.diff_ids),
                           std::to_string(c.wait_time), c.transmit ? "2" : "1"});
  return args;
}

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  // Nothing is quoted: this is for display, and an argument with a space looks like two.
  for (const auto& x : args) s += " " + x;
  return s;
}
