// The progress line canburnin-pair shows on a terminal while the tests run, from the last lines
// of their timelines.
#pragma once

#include <cstdint>
#include <string>

// The counts of one timeline line, and the wall-clock second it was written in
// ("2027-01-02T03:11:51", "" when the line gives none).
struct progress_point {
  char second[20] = "";
  uint64_t frames_total = 0;
  uint64_t errors_total = 0;  // error and warning frames (receive test)
  double rate = 0;
};

// What the last line of one test's timeline says, and the counts of the lines before it: the
// two tests' files are read a moment apart, so the line shows each as of the same second.
struct side_progress {
  bool seen = false;
  uint64_t frames_total = 0;
  uint64_t errors_total = 0;
  double rate = 0;
  std::string state;  // "" when unknown
  progress_point recent[16];  // the last lines, recent[(taken - 1) % 16] the latest
  uint64_t taken = 0;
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
// Sums as of the latest second every port's timelines have reached.
// "4 ports: 37 s left, sent 86980, received 260940, error frames 0, can2 error-passive"
std::string ports_progress_text(const ports_progress& p, long long seconds_left);

// Both figures as of the latest second both timelines have reached; the state the latest.
// "can0 -> can1: 37 s left, sent 86980, received 86975, 2350 f/s, error frames 0, can0 warning"
std::string progress_text(const progress& p, const char* tx, const char* rx, long long seconds_left);
