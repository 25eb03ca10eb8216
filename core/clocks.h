// Time spans and clock reads, in one place for both programs.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

// Interval timers of the status lines and rates, on the wall clock with microseconds.
void time_start(struct timeval* timer);
int64_t time_delta(const struct timeval* from, const struct timeval* to);
int64_t time_stop(const struct timeval* timer);

// Microseconds and seconds from one clock reading to a later one (negative when it is earlier).
int64_t us_between(const struct timespec& from, const struct timespec& to);
double seconds_between(const struct timespec& from, const struct timespec& to);

// Seconds on the monotonic clock, which setting the system time does not move.
double monotonic_s();
