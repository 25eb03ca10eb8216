/*
 * Reads the clocks and turns pairs of readings into signed spans, widening seconds to 64 bits
 * before scaling the integer ones.
 */
#include "core/clocks.h"

void time_start(struct timeval* timer) { gettimeofday(timer, nullptr); }

int64_t time_delta(const struct timeval* from, const struct timeval* to) {
  int64_t seconds = static_cast<int64_t>(to->tv_sec) - from->tv_sec;
  int64_t microseconds = static_cast<int64_t>(to->tv_usec) - from->tv_usec;
  // Borrows a second: from 1.9 s to 2.1 s gives 1 and -800000, which becomes 0 and 200000.
  if (microseconds < 0) {
    seconds -= 1;
    microseconds += 1000000;
  }
  return seconds * 1000000 + microseconds;
}

int64_t time_stop(const struct timeval* timer) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return time_delta(timer, &now);
}

int64_t us_between(const struct timespec& from, const struct timespec& to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000000 +
         (static_cast<int64_t>(to.tv_nsec) - from.tv_nsec) / 1000;
}

// Mixed signs need no borrow, since the negative fraction simply lowers the sum.
double seconds_between(const struct timespec& from, const struct timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

double monotonic_s() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
