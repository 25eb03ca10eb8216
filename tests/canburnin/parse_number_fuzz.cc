// The number conversion on any text, against the C library's strtoll.
// Input: one byte choosing the base (bit 0: base 0, else 10), then the text up to a NUL.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "canburnin/args.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtoll gives the same answer except for the binary prefix, which it does not know: there the
// digits after the prefix are converted in base 2 with the sign put back in front.
int64_t expected(const std::string& text, int base) {
  if (base == 0) {
    size_t p = 0;
    while (p < text.size() && is_space(text[p])) p++;
    std::string sign;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) sign = text[p++];
    if (text.compare(p, 1, "0") == 0 && p + 2 < text.size() &&
        (text[p + 1] == 'b' || text[p + 1] == 'B') && (text[p + 2] == '0' || text[p + 2] == '1'))
      return strtoll((sign + text.substr(p + 2)).c_str(), nullptr, 2);
  }
  return strtoll(text.c_str(), nullptr, base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  const int base = (in.byte() & 1) ? 0 : 10;
  std::string text;
  for (uint8_t c; in.size > 0 && (c = in.byte()) != 0;) text += static_cast<char>(c);
  const int64_t got = parse_number(text.c_str(), base);
  const int64_t want = expected(text, base);
  if (got != want) {
    fprintf(stderr, "parse_number(\"%s\", %d) = %lld, strtoll says %lld\n", text.c_str(), base,
            static_cast<long long>(got), static_cast<long long>(want));
    abort();
  }
  return 0;
}
