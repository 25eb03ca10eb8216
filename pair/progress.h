// The progress line canburnin-pair shows on a terminal while the tests run, from the last lines
// of their timelines.
#pragma once

#include <cstdint>
#include <string>

// The counts of one timeline line, and when it was written (seconds since the epoch, from its
// "time"; -1 when the line gives none).
struct progress_point {
  double at = -1;
  uint64_t frames_total = 0;
  uint64_t errors_total = 0;  // error and warning frames (receive test)
  double rate = 0;
};

// What the last line of one test's timeline says, and the counts of the lines before it: the
// two tests write their lines at different moments of each second, and their files are read a
// moment apart, so the line shows both as of the same moment.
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
// A side's counts at the moment at: its frames between the lines around it, in proportion (the
// side behind gives the moment, so its own figure is the count it wrote); its error frames and
// rate those of the line before. The oldest line kept when all are later; the latest when at is
// below 0 or a line gives no time.
progress_point side_progress_at(const side_progress& s, double at);

bool ports_progress_take_line(const std::string& line, ports_progress* p);
void follow_ports_timeline(timeline_follower* f, ports_progress* p);
// Sums as of the latest moment every port's timelines have reached (side_progress_at).
// "4 ports: 37 s left, sent 86980, received 260940, error frames 0, can2 error-passive"
std::string ports_progress_text(const ports_progress& p, long long seconds_left);

// Both figures as of the latest moment both timelines have reached (side_progress_at); the
// state the latest.
// "can0 -> can1: 37 s left, sent 86980, received 86975, 2350 f/s, error frames 0, can0 warning"
std::string progress_text(const progress& p, const char* tx, const char* rx, long long seconds_left);
