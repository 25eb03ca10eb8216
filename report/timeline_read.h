// A timeline line read back (timeline.h gives its format): the fields that the ones who follow a
// running test's timeline use. The line is outside input (any file the command line names): a
// line that is not a timeline line is refused, a field missing or of another type reads as unknown.
#pragma once

#include <cstdint>
#include <string>

struct timeline_line {
  bool end = false;            // "type":"end": the test's last line
  double time_s = -1;          // "time" in seconds since the epoch; -1 when missing or no such time
  bool has_interface = false;  // "interface" is a string
  std::string interface;
  std::string direction;       // "tx" or "rx"
  uint64_t frames_total = 0;   // 0 where missing or not a count
  uint64_t error_frames_total = 0;
  uint64_t warning_frames_total = 0;
  double rate = 0;
  std::string state;           // "" when null or missing
};

// false when line is not a JSON object with "direction" "tx" or "rx".
bool timeline_read_line(const std::string& line, timeline_line* out);
