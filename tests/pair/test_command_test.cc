// The command line canburnin-pair gives each test: every option before "--", the positional
// arguments after it in canburnin's order, the mode last.
#include "pair/test_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts one space between arguments and none before the first. The joined text hides where an
// argument ends: one holding a space would look like two.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(TestCommand, OptionsThenPositionalArgumentsInOrder) {
  const char* const tags[] = {"serial=A1", "station=7"};
  // The initialisers follow the order of the struct's fields, so a field moved there shifts values
  // here. The second one, false for receive, becomes the closing mode 1; true gives 2.
  test_command rx = {"can1", false, 3625, "/w/rx.json", "/w/rx.timeline", "/m/canburnin-can1-rx.prom", tags, 2,
                     "500/2000", "0x123", "11", "0"};
  // A port name starting with a dash shows why "--" is needed: before it, the name would read as
  // an option. The empty metrics path and the zero tag count leave out --metrics and --tag
  // altogether.
  test_command tx = {"-odd", true, 20, "/w/tx.json", "/t/both.jsonl", "", nullptr, 0, "0//8", "0x104", "29", "100"};
  // A copy differing in one field, so the expected line can differ only by --log, which comes
  // after --metrics.
  test_command logged = rx;
  logged.log = "/w/rx.frames.log";
  test_command paced = {"can0", true, 20, "/w/tx.json", "/w/tx.timeline", "", nullptr, 0, "500", "0x123", "11", "0"};
  // The load is passed on as text, so 16.66 arrives with the same digits.
  paced.load = "16.66";
  // The cases hold references, so the commands above must stay alive until the loop ends. Every
  // expected line has --ready-fd 3, though no command sets it.
  const struct {
    const test_command& command;
    const char* line;
  } cases[] = {
      {rx, "--time 3625 --report /w/rx.json --ready-fd 3 --tag serial=A1 --tag station=7 --timeline /w/rx.timeline "
           "--metrics /m/canburnin-can1-rx.prom -- can1 500/2000 0x123 11 0 1 0 1"},
      {logged, "--time 3625 --report /w/rx.json --ready-fd 3 --tag serial=A1 --tag station=7 --timeline "
               "/w/rx.timeline --metrics /m/canburnin-can1-rx.prom --log /w/rx.frames.log -- can1 500/2000 0x123 11 0 1 0 1"},
      {tx, "--time 20 --report /w/tx.json --ready-fd 3 --timeline /t/both.jsonl -- -odd 0//8 0x104 29 100 1 0 2"},
      {paced, "--time 20 --report /w/tx.json --ready-fd 3 --timeline /w/tx.timeline --load 16.66 -- can0 500 0x123 11 0 1 0 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(test_arguments(c.command)), c.line);
  // --sequence goes with the other options, before "--", to either test.
  test_command seq_rx = rx;
  seq_rx.sequence = true;
  EXPECT_EQ(joined(test_arguments(seq_rx)),
            "--time 3625 --report /w/rx.json --ready-fd 3 --tag serial=A1 --tag station=7 --timeline /w/rx.timeline "
            "--metrics /m/canburnin-can1-rx.prom --sequence -- can1 500/2000 0x123 11 0 1 0 1");
  // With no metrics path, --sequence directly follows --timeline.
  test_command seq_tx = tx;
  seq_tx.sequence = true;
  EXPECT_EQ(joined(test_arguments(seq_tx)),
            "--time 20 --report /w/tx.json --ready-fd 3 --timeline /t/both.jsonl --sequence -- -odd 0//8 0x104 29 100 1 0 2");
  EXPECT_EQ(command_text("/usr/bin/canburnin", {"--time", "5"}), "/usr/bin/canburnin --time 5");
}

}  // namespace
