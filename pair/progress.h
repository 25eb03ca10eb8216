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

// The same for an all-ports run: the last line of each port and direction.
struct ports_progress {
  const char* const* ports = nullptr;  // port_count names
  int port_count = 0;
  side_progress tx[16];
  side_progress rx[16];
};
bool ports_progress_take_line(const std::string& line, ports_progress* p);
void follow_ports_timeline(timeline_follower* f, ports_progress* p);
// "4 ports: 37 s left, sent 86980, received 260940, error frames 0, can2 error-passive"
std::string ports_progress_text(const ports_progress& p, long long seconds_left);

// "can0 -> can1: 37 s left, sent 86980, received 86975, 2350 f/s, error frames 0, can0 warning"
std::string progress_text(const progress& p, const char* tx, const char* rx, long long seconds_left);
