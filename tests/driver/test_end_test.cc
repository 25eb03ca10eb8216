#include "driver/test_end.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

double now_s() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Each case in a child: the signal handlers and the noted signal are process-wide.
template <typename Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(TestEnd, EachCaughtSignalEndsTheTestAndIsNamed) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const int result = in_child([sig] {
      test_end_setup(false, 0);
      test_end_catch_signals();
      test_end_start();
      if (test_end_check() != end_cause::none) return 1;
      raise(sig);  // handled: the process goes on
      if (test_end_check() != end_cause::signal) return 2;
      if (test_end_signal() != sig) return 3;
      return 0;
    });
    EXPECT_EQ(result, 0) << signal_name(sig);
  }
  EXPECT_STREQ(signal_name(SIGINT), "SIGINT");
  EXPECT_STREQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_STREQ(signal_name(SIGHUP), "SIGHUP");
  EXPECT_STREQ(signal_name(0), "");
}

TEST(TestEnd, TimeLimitEndsNoEarlierThanItsSeconds) {
  const int result = in_child([] {
    test_end_setup(false, 1);
    const double started = now_s();
    test_end_start();
    end_cause cause;
    // Bounded: a limit that never ends the test fails here instead of hanging.
    while ((cause = test_end_check()) == end_cause::none && now_s() - started < 60) usleep(1000);
    if (cause != end_cause::time) return 1;
    if (now_s() - started < 1.0) return 2;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
