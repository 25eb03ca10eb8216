// The JUnit text on any bytes: what the escaping gives is UTF-8 that XML 1.0 can hold, with no
// markup character left bare, and a log's tail is an end of the log within its bounds.
// Input: a flag byte (bit 0: the bytes are the whole log), then the bytes.
#include <string>

#include "core/utf8_text.h"
#include "report/junit.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  const bool whole = (in.byte() & 1) != 0;
  const std::string bytes(reinterpret_cast<const char*>(in.data), in.size);
  for (const bool attribute : {false, true}) {
    const std::string text = junit_escape(bytes, attribute);
    FUZZ_CHECK(utf8_valid_length(text.data(), text.size()) == text.size());
    for (size_t i = 0; i < text.size(); i++) {
      const auto c = static_cast<unsigned char>(text[i]);
      FUZZ_CHECK(c >= 0x20 || c == '\n' || c == '\t');
      FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'');
      FUZZ_CHECK(!(attribute && (c == '\n' || c == '\t')));
      FUZZ_CHECK(!(c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE));
    }
  }
  const std::string tail = junit_log_tail(bytes, whole);
  FUZZ_CHECK(tail.size() <= JUNIT_TAIL_BYTES && tail.size() <= bytes.size());
  FUZZ_CHECK(bytes.compare(bytes.size() - tail.size(), tail.size(), tail) == 0);
  size_t lines = 0;
  for (size_t i = 0; i + 1 < tail.size(); i++) lines += tail[i] == '\n' ? 1 : 0;
  FUZZ_CHECK(lines < static_cast<size_t>(JUNIT_TAIL_LINES));
  return 0;
}
