// The timeline reader on any bytes (a follower reads whatever file the command line names): no
// exception, no read past the text, and what it accepts is a line of one of the two directions.
// Input: one line's text.
#include <string>

#include "report/timeline_read.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  timeline_line l;
  if (!timeline_read_line(std::string(reinterpret_cast<const char*>(data), size), &l)) return 0;
  FUZZ_CHECK(l.direction == "tx" || l.direction == "rx");
  FUZZ_CHECK(l.time_s == -1 || l.time_s >= 0);
  FUZZ_CHECK(l.has_interface || l.interface.empty());
  return 0;
}
