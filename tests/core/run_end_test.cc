#include "core/run_end.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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

TEST(RunEnd, EachCaughtSignalEndsTheTestAndIsNamed) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const int result = in_child([sig] {
      run_end end;
      run_end_setup(end, false, 0);
      run_end_catch_signals();
      run_end_start(end);
      if (run_end_check(end) != end_cause::none) return 1;
      raise(sig);  // handled: the process goes on
      if (run_end_check(end) != end_cause::signal) return 2;
      if (run_end_signal() != sig) return 3;
      return 0;
    });
    EXPECT_EQ(result, 0) << signal_name(sig);
  }
  EXPECT_STREQ(signal_name(SIGINT), "SIGINT");
  EXPECT_STREQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_STREQ(signal_name(SIGHUP), "SIGHUP");
  EXPECT_STREQ(signal_name(0), "");
}

// Bounded both ways by the clock around the start: the limit falls between one second after the
// clock read before run_end_start() and one second after the read behind it. A check that
// returns "time" must have read its clock after the first; a check that began after the second
// must return it. A slow machine only makes more checks, never a wrong answer.
TEST(RunEnd, TimeLimitEndsAtItsSeconds) {
  const int result = in_child([] {
    run_end end;
    run_end_setup(end, false, 1);
    const double before = now_s();
    run_end_start(end);
    const double after = now_s();
    for (;;) {
      const double asked = now_s();
      const end_cause cause = run_end_check(end);
      if (cause == end_cause::time) return now_s() - before >= 1.0 ? 0 : 1;
      if (cause != end_cause::none) return 2;
      if (asked - after >= 1.0) return 3;  // the limit had passed before the check began
      // Bounded: a limit that never ends the test fails here instead of hanging.
      if (asked - before > 60) return 4;
      usleep(1000);
    }
  });
  EXPECT_EQ(result, 0);
}

TEST(RunEnd, WaitBoundIsTheShorterOfThoseGiven) {
  struct bound_case {
    int64_t report_us, limit_us, expected;
  } cases[] = {
      {-1, -1, -1},  // nothing due: no bound at all
      {500, -1, 500},
      {-1, 700, 700},
      {500, 700, 500},
      {900, 0, 0},  // the time limit has passed: do not sleep
  };
  for (const auto& c : cases)
    EXPECT_EQ(wait_bound_us(c.report_us, c.limit_us), c.expected)
        << c.report_us << " " << c.limit_us;
}

// A wait under a second sleeps for its whole bound, with and without a descriptor to watch. A
// timeout that reaches the kernel in the wrong layout (64-bit time on a 32-bit target, through a
// library wrapper made for 32-bit time) arrives as 0, and every wait of the run loops spins.
// No fork: these run under qemu-user in the cross builds too.
TEST(RunEndWait, SubSecondWaitsSleepTheirWholeBound) {
  run_end end;
  run_end_setup(end, false, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int64_t us : {20000, 300000, 999999}) {
    double start = now_s();
    run_end_sleep(end, us);
    EXPECT_GE(now_s() - start, static_cast<double>(us) / 1e6) << "sleep " << us;
    start = now_s();
    EXPECT_FALSE(run_end_wait(end, fds[0], us));
    EXPECT_GE(now_s() - start, static_cast<double>(us) / 1e6) << "wait " << us;
  }
  close(fds[0]);
  close(fds[1]);
}

// An idle descriptor: a pipe with nothing written into it.
struct idle_pipe {
  int fds[2] = {-1, -1};
  idle_pipe() {
    if (pipe(fds) != 0) abort();
  }
  ~idle_pipe() {
    close(fds[0]);
    close(fds[1]);
  }
};

// Each case runs in a child that an alarm ends after 30 seconds: a wait that never wakes fails
// the case (status 114) instead of hanging the suite.
constexpr double TIMER_GRACE_S = 0.05;

TEST(RunEnd, WaitWakesForEverythingThatEndsTheTest) {
  struct wake_case {
    const char* what;
    int (*body)();
  } cases[] = {
      {"a readable descriptor", [] {
         run_end end;
         run_end_setup(end, false, 0);
         idle_pipe p;
         if (write(p.fds[1], "x", 1) != 1) return 9;
         run_end_start(end);
         return run_end_wait(end, p.fds[0], -1) ? 0 : 1;
       }},
      {"a descriptor with an error to report", [] {
         run_end end;
         run_end_setup(end, false, 0);
         idle_pipe p;
         close(p.fds[1]);  // the read end now reports the hang-up, never data
         p.fds[1] = open("/dev/null", O_RDONLY);
         run_end_start(end);
         return run_end_wait(end, p.fds[0], -1) ? 0 : 1;
       }},
      {"its own bound, no sooner", [] {
         run_end end;
         run_end_setup(end, false, 0);
         idle_pipe p;
         run_end_start(end);
         const double started = now_s();
         if (run_end_wait(end, p.fds[0], 200000)) return 1;
         return now_s() - started >= 0.2 ? 0 : 2;
       }},
      {"a signal that came between the check and the wait", [] {
         run_end end;
         run_end_setup(end, false, 0);
         run_end_catch_signals();
         idle_pipe p;
         run_end_start(end);
         run_end_hold_signals(end);
         if (run_end_check(end) != end_cause::none) return 1;
         raise(SIGTERM);  // held back: it is delivered only inside the wait
         if (run_end_check(end) != end_cause::none) return 2;
         if (run_end_wait(end, p.fds[0], -1)) return 3;
         if (run_end_check(end) != end_cause::signal) return 4;
         run_end_release_signals(end);
         return 0;
       }},
      {"the time limit", [] {
         run_end end;
         run_end_setup(end, false, 1);
         idle_pipe p;
         const double started = now_s();
         run_end_start(end);
         const double after = now_s();
         end_cause cause;
         int waits = 0;
         double wait_began = started;
         while ((cause = run_end_check(end)) == end_cause::none) {
           // A wait begun after the limit must end the test at the next check. The limit's timer
           // may fire a little after the clock passes it on a busy machine: 50 ms of grace.
           if (waits > 0 && wait_began - after >= 1.0 + TIMER_GRACE_S) return 4;
           wait_began = now_s();
           run_end_wait(end, p.fds[0], -1);
           waits++;
         }
         if (cause != end_cause::time) return 1;
         if (now_s() - started < 1.0) return 2;
         // It slept until the limit rather than polling towards it.
         return waits <= 3 ? 0 : 3;
       }},
      {"the time limit while the descriptor is always readable", [] {
         run_end end;
         run_end_setup(end, false, 1);
         idle_pipe p;
         if (write(p.fds[1], "x", 1) != 1) return 9;
         const double started = now_s();
         run_end_start(end);
         const double after = now_s();
         end_cause cause;
         bool waited = false;
         double wait_began = started;
         while ((cause = run_end_check(end)) == end_cause::none) {
           if (waited && wait_began - after >= 1.0 + TIMER_GRACE_S) return 3;  // as above
           wait_began = now_s();
           run_end_wait(end, p.fds[0], -1);
           waited = true;
         }
         if (cause != end_cause::time) return 1;
         return now_s() - started >= 1.0 ? 0 : 2;
       }},
      {"the time asked for, noted while the descriptor is always readable", [] {
         run_end end;
         run_end_setup(end, false, 0);
         idle_pipe p;
         if (write(p.fds[1], "x", 1) != 1) return 9;
         run_end_start(end);
         if (run_end_due(end)) return 1;  // nothing asked for
         const double asked = now_s();
         run_end_due_in(end, 200000);
         while (!run_end_due(end)) run_end_wait(end, p.fds[0], -1);
         if (now_s() - asked < 0.2) return 2;
         run_end_due_in(end, 200000);  // asked again: not yet
         if (run_end_due(end)) return 3;
         run_end_due_in(end, -1);  // nothing due any more
         run_end_wait(end, p.fds[0], -1);
         return run_end_due(end) ? 4 : 0;
       }},
      {"the time asked for, on an idle descriptor", [] {
         run_end end;
         run_end_setup(end, false, 0);
         idle_pipe p;
         run_end_start(end);
         const double asked = now_s();
         run_end_due_in(end, 200000);
         if (run_end_wait(end, p.fds[0], -1)) return 1;
         if (!run_end_due(end)) return 2;
         return now_s() - asked >= 0.2 ? 0 : 3;
       }},
      {"a full descriptor that takes a write again, and not before", [] {
         run_end end;
         run_end_setup(end, false, 0);
         idle_pipe p;
         for (int fd : p.fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
         char block[4096] = {};
         while (write(p.fds[1], block, sizeof(block)) > 0) {
         }
         run_end_start(end);
         const double started = now_s();
         if (run_end_wait_writable(end, p.fds[1], 200000)) return 1;  // full: sleeps its bound
         if (now_s() - started < 0.2) return 2;
         while (read(p.fds[0], block, sizeof(block)) > 0) {
         }
         return run_end_wait_writable(end, p.fds[1], -1) ? 0 : 3;
       }},
      {"Enter typed together with other keys", [] {
         // Both keys reach stdio's buffer with the first read; the descriptor is empty after it.
         idle_pipe keys;
         dup2(keys.fds[0], STDIN_FILENO);
         fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
         run_end end;
         run_end_setup(end, true, 0);
         idle_pipe p;
         run_end_start(end);
         if (run_end_check(end) != end_cause::none) return 1;
         if (run_end_wait(end, p.fds[0], 200000)) return 2;  // nothing typed: sleeps its bound
         if (write(keys.fds[1], "ab\ncd", 5) != 5) return 9;
         end_cause cause;
         while ((cause = run_end_check(end)) == end_cause::none) run_end_wait(end, p.fds[0], -1);
         return cause == end_cause::enter ? 0 : 3;
       }},
  };
  for (const auto& c : cases) {
    const int result = in_child([&c] {
      alarm(30);
      return c.body();
    });
    EXPECT_EQ(result, 0) << c.what;
  }
}

// The pause between frames may be 4294967295 microseconds (a delay of -1): only what ends the
// test may cut it short. Each case in a child that an alarm ends after 30 seconds (status 114).
constexpr int64_t LONGEST_PAUSE_US = 4294967295;

TEST(RunEnd, PauseGivesWayOnlyToWhatEndsTheTest) {
  struct pause_case {
    const char* what;
    int (*body)();
  } cases[] = {
      {"nothing: its whole length", [] {
         run_end end;
         run_end_setup(end, false, 0);
         run_end_start(end);
         const double started = now_s();
         run_end_pause(end, 200000);
         if (now_s() - started < 0.2) return 1;
         return run_end_check(end) == end_cause::none ? 0 : 2;
       }},
      {"the time limit", [] {
         run_end end;
         run_end_setup(end, false, 1);
         run_end_start(end);
         run_end_pause(end, LONGEST_PAUSE_US);
         return run_end_check(end) == end_cause::time ? 0 : 1;
       }},
      {"a signal while the test holds the signals back", [] {
         run_end end;
         run_end_setup(end, false, 0);
         run_end_catch_signals();
         run_end_start(end);
         run_end_hold_signals(end);
         // SIGTERM from a timer 100 ms on, while the pause sleeps.
         struct sigevent ev = {};
         ev.sigev_notify = SIGEV_SIGNAL;
         ev.sigev_signo = SIGTERM;
         timer_t timer;
         if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return 9;
         const struct itimerspec in = {{0, 0}, {0, 100000000}};
         if (timer_settime(timer, 0, &in, nullptr) != 0) return 9;
         run_end_pause(end, LONGEST_PAUSE_US);
         return run_end_check(end) == end_cause::signal && run_end_signal() == SIGTERM ? 0 : 1;
       }},
      {"other keys: not at all; then Enter, left for the next check", [] {
         idle_pipe keys;
         dup2(keys.fds[0], STDIN_FILENO);
         fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
         run_end end;
         run_end_setup(end, true, 0);
         run_end_start(end);
         if (write(keys.fds[1], "ab", 2) != 2) return 9;
         const double started = now_s();
         run_end_pause(end, 200000);
         if (now_s() - started < 0.2) return 1;
         if (run_end_check(end) != end_cause::none) return 2;
         if (write(keys.fds[1], "c\nd", 3) != 3) return 9;
         run_end_pause(end, LONGEST_PAUSE_US);
         return run_end_check(end) == end_cause::enter ? 0 : 3;
       }},
  };
  for (const auto& c : cases) {
    const int result = in_child([&c] {
      alarm(30);
      return c.body();
    });
    EXPECT_EQ(result, 0) << c.what;
  }
}

}  // namespace
