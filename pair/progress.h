// The progress line canburnin-pair shows on a terminal while the tests run, from the last lines
// of their timelines.
#pragma once

#include <cstdint>
#include <string>

// What the last line of one test's timeline says.
struct side_progress {
  bool seen = false;
  uint64_t frames_total = 0;
  uint64_t errors_total = 0;  // error and warning frames (receive test)
  double rate = 0;
  std::string state;  // "" when unknown
};

struct progress {
  side_progress tx;
  side_progress rx;
};

// Takes one timeline line into p (by its direction); false when it is not one.
bool progress_take_line(const std::string& line, progress* p);

// Follows a timeline file as it grows: whole lines since the last call go into p.
struct timeline_follower {
  std::string path;
  long long offset = 0;
  std::string partial;
};
void follow_timeline(timeline_follower* f, progress* p);

// "can0 -> can1: 37 s left, sent 86980, received 86975, 2350 f/s, error frames 0, can0 warning"
std::string progress_text(const progress& p, const char* tx, const char* rx, long long seconds_left);
