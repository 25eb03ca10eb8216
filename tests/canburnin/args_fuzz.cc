// The command-line checks on any argument vector: a refusal is a return value, never an exit,
// and whatever is accepted is a configuration the tests can run with.
// Input: the arguments after the program name, separated by NUL bytes (at most 12).
#include <linux/can.h>

#include <string>
#include <vector>

#include "canburnin/args.h"
#include "core/config.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  std::vector<std::string> args = fuzz_args(in, "canburnin", 12);
  std::vector<char*> argv = fuzz_argv(args);
  const int argc = static_cast<int>(args.size());

  const int refused = parse_command_line(argc, argv.data());
  FUZZ_CHECK(refused == 0 || refused == 1);
  if (argc < 9) FUZZ_CHECK(refused == 1);
  if (refused) return 0;
  FUZZ_CHECK(can_tx_rx_mode == 1 || can_tx_rx_mode == 2);
  FUZZ_CHECK(can_tx_diff_id_nums >= 1);
  if (can_sender_type == CAN_EFF_FLAG)
    FUZZ_CHECK((can_sender_id & ~CAN_EFF_MASK) == 0);
  else
    FUZZ_CHECK(can_sender_type == 0 && (can_sender_id & ~CAN_SFF_MASK) == 0);
  return 0;
}
