#include "driver/test_end.h"

#include <signal.h>
#include <time.h>

#include <initializer_list>

#include "driver/console.h"

namespace {

volatile sig_atomic_t caught_signal = 0;
bool key_test_on = true;
int64_t limit_seconds = 0;
struct timespec deadline = {};

void note_signal(int sig) { caught_signal = sig; }

}  // namespace

void test_end_setup(bool key_test, int64_t time_seconds) {
  key_test_on = key_test;
  limit_seconds = time_seconds;
}

void test_end_catch_signals() {
  struct sigaction sa = {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  // Calls the loop makes are restarted where the kernel can; the 1 ms waits return early, which
  // is all the loop needs to see the flag.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void test_end_start() {
  // The monotonic clock: setting the system time during a run must not stretch or cut it.
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(limit_seconds);
}

end_cause test_end_check() {
  if (caught_signal != 0) return end_cause::signal;
  if (limit_seconds > 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
      return end_cause::time;
  }
  if (key_test_on && get_key_event('\n') == 0) return end_cause::enter;
  return end_cause::none;
}

int test_end_signal() { return caught_signal; }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return sig == 0 ? "" : "signal";
  }
}
