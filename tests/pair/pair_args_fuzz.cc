// canburnin-pair's command line on any argument vector: a refusal is a return value with its
// line; what is accepted is passed on to canburnin as arguments, so the interface names must be
// plain names and every value inside argv; with --all, each port's identifiers must fit.
// Input: the arguments after the program name, separated by NUL bytes (at most 16).
#include <cstring>
#include <string>
#include <vector>

#include "pair/pair_args.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// A name the kernel could give an interface, and one that cannot climb out of /sys/class/net.
bool plain_name(const char* s) {
  if (s == nullptr || *s == '\0' || strlen(s) > 15) return false;
  if (strcmp(s, ".") == 0 || strcmp(s, "..") == 0) return false;
  for (; *s; s++)
    if (*s == '/' || *s == ':' || *s <= ' ' || *s == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  std::vector<std::string> args = fuzz_args(in, "canburnin-pair", 16);
  std::vector<char*> argv = fuzz_argv(args);
  const int argc = static_cast<int>(args.size());

  pair_args a;
  memset(&a, 0, sizeof(a));
  const int refused = parse_pair_args(argc, argv.data(), &a);
  FUZZ_CHECK(refused == 0 || refused == 1);
  if (refused) {
    FUZZ_CHECK(memchr(a.error, '\0', sizeof(a.error)) != nullptr && a.error[0] != '\0');
    return 0;
  }
  if (a.help || a.version) return 0;
  FUZZ_CHECK(plain_name(a.tx) && plain_name(a.rx));
  FUZZ_CHECK(a.bitrate != nullptr && a.seconds >= 1);
  FUZZ_CHECK(a.idle_limit_s >= 0 && a.quiet_s >= 0);
  // --all: distinct plain names, and every port's four identifiers within the identifier width.
  FUZZ_CHECK(a.port_count >= 2 && a.port_count <= PAIR_MAX_PORTS);
  if (a.all) {
    for (int i = 0; i < a.port_count; i++) {
      FUZZ_CHECK(plain_name(a.ports[i]));
      for (int k = 0; k < i; k++) FUZZ_CHECK(strcmp(a.ports[i], a.ports[k]) != 0);
    }
    const uint64_t highest = strcmp(a.id_bits, "29") == 0 ? 0x1FFFFFFF : 0x7FF;
    FUZZ_CHECK(uint64_t{a.id_value} + 4u * static_cast<uint64_t>(a.port_count) - 1 <= highest);
  }
  return 0;
}
