// The option reader on any argument vector: a refusal is a return value with its line, never an
// exit, and what it accepts stays inside argv and the limits it promises.
// Input: the arguments after the program name, separated by NUL bytes (at most 12).
#include <cstring>
#include <string>
#include <vector>

#include "canburnin/options.h"
#include "core/utf8_text.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  std::vector<std::string> args = fuzz_args(in, "canburnin", 12);
  std::vector<char*> argv = fuzz_argv(args);
  const std::vector<char*> before = argv;
  const int argc = static_cast<int>(args.size());

  run_options opts;
  memset(&opts, 0xA5, sizeof(opts));  // whatever the caller had there must not leak through
  const int refused = parse_options(argc, argv.data(), &opts);
  FUZZ_CHECK(refused == 0 || refused == 1);
  FUZZ_CHECK(argv == before);  // argv is only read: the positional arguments keep their places
  if (refused) {
    FUZZ_CHECK(memchr(opts.error, '\0', sizeof(opts.error)) != nullptr);
    FUZZ_CHECK(opts.error[0] != '\0');
    return 0;
  }
  FUZZ_CHECK(opts.first_positional >= 1 && opts.first_positional <= argc);
  FUZZ_CHECK(opts.time_seconds >= 0 && opts.time_seconds <= MAX_TIME_SECONDS);
  // Accepted: no option after the eight arguments, and the files asked for can hold what they
  // name.
  for (int i = opts.first_positional + 8; i < argc; i++)
    FUZZ_CHECK(args[i].rfind("--", 0) != 0 || args[i] == "--" || opts.help || opts.version);
  if (opts.metrics != nullptr && !opts.help && !opts.version)
    for (int i = 0; i < argc; i++) FUZZ_CHECK(utf8_first_invalid(argv[i]) < 0);
  if (opts.report != nullptr) {
    bool inside = false;
    for (int i = 1; i < argc; i++) inside |= opts.report >= argv[i] && opts.report <= argv[i] + args[i].size();
    FUZZ_CHECK(inside);
  }
  return 0;
}
