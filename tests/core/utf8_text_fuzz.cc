// The UTF-8 check on any bytes, against a second reading of them: a sequence is well-formed when
// the code point it spells, written back in its one shortest form, gives the same bytes, and is
// a scalar value (no surrogate, at most U+10FFFF).
// Input: the bytes to check.
#include <cstring>
#include <string>

#include "core/utf8_text.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

std::string encode(unsigned long cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Bytes of the well-formed sequence at s[i], or 0.
size_t sequence_at(const unsigned char* s, size_t len, size_t i) {
  for (size_t n = 1; n <= 4 && i + n <= len; n++) {
    // The bits a lead byte of length n carries, whatever the rest says.
    unsigned long cp = n == 1 ? s[i] : s[i] & (0x7F >> n);
    for (size_t k = 1; k < n; k++) cp = (cp << 6) | (s[i + k] & 0x3F);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    const std::string again = encode(cp);
    if (again.size() == n && memcmp(again.data(), s + i, n) == 0) return n;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const size_t valid = utf8_valid_length(text, size);
  FUZZ_CHECK(valid <= size);
  size_t i = 0;
  while (i < size) {
    const size_t n = sequence_at(data, size, i);
    if (n == 0) break;
    i += n;
  }
  FUZZ_CHECK(valid == i);
  // What is valid stays valid on its own, and a valid start never grows by dropping the tail.
  FUZZ_CHECK(utf8_valid_length(text, valid) == valid);
  if (memchr(data, 0, size) == nullptr) {
    const std::string copy(text, size);
    const long first = utf8_first_invalid(copy.c_str());
    FUZZ_CHECK(first == (valid == size ? -1 : static_cast<long>(valid)));
  }
  return 0;
}
