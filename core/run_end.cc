#include "core/run_end.h"

#include <poll.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include "core/clocks.h"
#include "core/console.h"

#if defined(__USE_TIME_BITS64) && defined(__TIMESIZE) && __TIMESIZE == 32
// 64-bit time on a 32-bit target (armhf): glibc 2.36's fortified ppoll (_FORTIFY_SOURCE, as
// distribution builds use) calls the 32-bit-time entry point with the 64-bit timespec, so the
// kernel reads the seconds' upper half as nanoseconds and every wait under a second returns at
// once: the loops spin. The 64-bit-time entry point takes the structure as it is.
extern "C" int __ppoll64(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout,
                         const sigset_t* mask);
#define ppoll_timed __ppoll64
#else
#define ppoll_timed ppoll
#endif

namespace {

// The one thing the signal handlers write: which signal ends the test. Process-wide because a
// handler reaches nothing else; every other part of a run's end is the run's own run_end.
volatile sig_atomic_t caught_signal = 0;

void note_signal(int sig) { caught_signal = sig; }

int64_t until_deadline_us(const run_end& e) { return us_between(e.last_now, e.deadline); }

bool reached(const struct timespec& now, const struct timespec& when) {
  return now.tv_sec > when.tv_sec || (now.tv_sec == when.tv_sec && now.tv_nsec >= when.tv_nsec);
}

// A timer descriptor on the monotonic clock, or -1 where the kernel offers none.
int open_timer(int fd) {
  return fd >= 0 ? fd : timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

}  // namespace

void run_end_setup(run_end& e, bool key_test, int64_t time_seconds) {
  e.key_test_on = key_test;
  e.limit_seconds = time_seconds;
}

void run_end_catch_signals() {
  struct sigaction sa = {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  // Calls the loop makes are restarted where the kernel can; the waits return early, which is
  // all the loop needs to see the flag.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void run_end_start(run_end& e) {
  // The monotonic clock: setting the system time during a run must not stretch or cut it.
  clock_gettime(CLOCK_MONOTONIC, &e.deadline);
  e.last_now = e.deadline;
  e.deadline.tv_sec += static_cast<time_t>(e.limit_seconds);
  e.started = true;
  e.deadline_seen = false;
  e.waited_since_check = false;
  if (e.limit_seconds <= 0) return;
  e.deadline_timer = open_timer(e.deadline_timer);
  const struct itimerspec at = {{0, 0}, e.deadline};
  if (e.deadline_timer >= 0 && timerfd_settime(e.deadline_timer, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
    close(e.deadline_timer);
    e.deadline_timer = -1;
  }
}

static bool key_enter(run_end& e) {
  if (!e.waits_watch_keys) return get_key_event('\n') == 0;
  while (e.keys_may_wait) {
    const int c = next_key();
    if (c == EOF) e.keys_may_wait = false;
    if (c == '\n') return true;
  }
  return false;
}

end_cause run_end_check(run_end& e) {
  if (caught_signal != 0) return end_cause::signal;
  if (e.limit_seconds > 0) {
    bool passed = e.deadline_seen;
    // A loop that has not waited since the last check, or no timer: the clock tells.
    if (e.deadline_timer < 0 || !e.waited_since_check) {
      clock_gettime(CLOCK_MONOTONIC, &e.last_now);
      passed = reached(e.last_now, e.deadline);
    }
    e.waited_since_check = false;
    if (passed) return end_cause::time;
  }
  if (e.key_test_on && (e.enter_read || key_enter(e))) {
    e.enter_read = true;
    return end_cause::enter;
  }
  return end_cause::none;
}

static bool limit_passed(run_end& e) {
  if (!e.started || e.limit_seconds <= 0) return false;
  if (e.deadline_timer >= 0 && e.deadline_seen) return true;
  clock_gettime(CLOCK_MONOTONIC, &e.last_now);
  return reached(e.last_now, e.deadline);
}

bool run_end_ending(run_end& e) { return caught_signal != 0 || e.enter_read || limit_passed(e); }

void run_end_pipe_closed() {
  if (caught_signal == 0) caught_signal = SIGPIPE;
}

void run_end_hold_signals(run_end& e) {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &e.mask_before_hold);
  e.unheld_mask = e.mask_before_hold;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&e.unheld_mask, sig);
  e.signals_held = true;
}

void run_end_release_signals(run_end& e) {
  sigprocmask(SIG_SETMASK, &e.mask_before_hold, nullptr);
  e.signals_held = false;
}

int64_t wait_bound_us(int64_t bound_us, int64_t other_us) {
  if (bound_us < 0) return other_us < 0 ? -1 : other_us;
  if (other_us < 0) return bound_us;
  return bound_us < other_us ? bound_us : other_us;
}

// The monotonic clock's reading us microseconds from now.
static struct timespec monotonic_in(int64_t us) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(us / 1000000);
  t.tv_nsec += static_cast<long>(us % 1000000) * 1000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

static bool wait_for(run_end& e, int fd, short events, int64_t max_us) {
  const bool watch_keys = e.key_test_on && !e.keys_gone;
  e.waits_watch_keys = true;
  int64_t bound = max_us;
  const bool watch_deadline = e.limit_seconds > 0 && e.deadline_timer >= 0;
  if (e.limit_seconds > 0 && !watch_deadline) {
    const int64_t left = until_deadline_us(e);
    bound = wait_bound_us(bound, left < 0 ? 0 : left);
  }
  const bool watch_due = e.due_armed && e.due_timer >= 0;
  if (e.due_armed && !watch_due) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = us_between(now, e.due_at);
    bound = wait_bound_us(bound, left < 0 ? 0 : left);
  }
  // A key read into stdio's buffer is not seen by the descriptor: take it before sleeping.
  if (watch_keys && e.keys_may_wait) bound = 0;

  // ppoll skips a negative descriptor.
  struct pollfd fds[4] = {{fd, events, 0},
                          {watch_keys ? STDIN_FILENO : -1, POLLIN, 0},
                          {watch_deadline ? e.deadline_timer : -1, POLLIN, 0},
                          {watch_due ? e.due_timer : -1, POLLIN, 0}};
  struct timespec timeout = {static_cast<time_t>(bound / 1000000),
                             static_cast<long>(bound % 1000000) * 1000};
  const int ready =
      ppoll_timed(fds, 4, bound < 0 ? nullptr : &timeout, e.signals_held ? &e.unheld_mask : nullptr);
  // Interrupted, the wait did not look at the timers: the next check reads the clock.
  e.waited_since_check = ready >= 0;
  if (ready <= 0) return false;
  // A timer stays readable once it fired, until it is set again.
  if (watch_deadline && (fds[2].revents & POLLIN)) e.deadline_seen = true;
  if (watch_due && (fds[3].revents & POLLIN)) e.due_seen = true;
  if (watch_keys) {
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) e.keys_gone = true;
    if (fds[1].revents & POLLIN) e.keys_may_wait = true;
  }
  // An error pending on fd (its interface went down or away) wakes the wait too: the next read
  // or write is what reports it.
  return (fds[0].revents & (events | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool run_end_wait(run_end& e, int fd, int64_t max_us) { return wait_for(e, fd, POLLIN, max_us); }

bool run_end_wait_writable(run_end& e, int fd, int64_t max_us) { return wait_for(e, fd, POLLOUT, max_us); }

// A negative descriptor is skipped by ppoll.
void run_end_sleep(run_end& e, int64_t max_us) { wait_for(e, -1, 0, max_us); }

void run_end_pause(run_end& e, int64_t us) {
  const struct timespec until = monotonic_in(us);
  for (;;) {
    // Another key wakes the wait too, and is taken here: only Enter ends the pause.
    if (caught_signal != 0 || limit_passed(e)) return;
    if (e.key_test_on && !e.enter_read && key_enter(e)) e.enter_read = true;
    if (e.enter_read) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = us_between(now, until);
    if (left <= 0) return;
    wait_for(e, -1, 0, left);
  }
}

void run_end_wait_output(run_end& e, int fd, int64_t max_us) {
  // The end signals are let through only inside ppoll: one arriving just before it still wakes it.
  sigset_t end_signals, before;
  sigemptyset(&end_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&end_signals, sig);
  sigprocmask(SIG_BLOCK, &end_signals, &before);
  sigset_t inside = before;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&inside, sig);
  const bool ending = run_end_ending(e);
  int64_t bound = max_us;
  if (ending && bound < 0) bound = 0;
  if (!ending && e.started && e.limit_seconds > 0) {
    const int64_t left = until_deadline_us(e);  // the clock as run_end_ending() just read it
    bound = wait_bound_us(bound, left < 0 ? 0 : left);
  }
  struct pollfd p = {fd, POLLOUT, 0};
  struct timespec timeout = {static_cast<time_t>(bound / 1000000),
                             static_cast<long>(bound % 1000000) * 1000};
  ppoll_timed(&p, 1, bound < 0 ? nullptr : &timeout, &inside);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

void run_end_due_in(run_end& e, int64_t in_us) {
  e.due_seen = false;
  e.due_armed = in_us >= 0;
  if (!e.due_armed) {
    if (e.due_timer >= 0) {
      const struct itimerspec off = {};
      timerfd_settime(e.due_timer, 0, &off, nullptr);
    }
    return;
  }
  e.due_timer = open_timer(e.due_timer);
  // A zero value would disarm the timer: the earliest time is one nanosecond from now.
  const struct itimerspec in = {{0, 0},
                                {static_cast<time_t>(in_us / 1000000),
                                 in_us == 0 ? 1 : static_cast<long>(in_us % 1000000) * 1000}};
  if (e.due_timer >= 0 && timerfd_settime(e.due_timer, 0, &in, nullptr) == 0) return;
  if (e.due_timer >= 0) close(e.due_timer);
  e.due_timer = -1;
  e.due_at = monotonic_in(in_us);
}

bool run_end_due(run_end& e) {
  if (!e.due_armed) return false;
  if (e.due_timer >= 0) return e.due_seen;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return reached(now, e.due_at);
}

int run_end_signal() { return caught_signal; }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return sig == 0 ? "" : "signal";
  }
}

void run_end_ready_fd(run_end& e, int fd) { e.ready_fd = fd; }

void run_end_announce_ready(run_end& e) {
  if (e.ready_fd < 0) return;
  static const char line[] = "ready\n";
  // A reader that has gone away must not end the test: SIGPIPE is ignored for this one write.
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &before);
  const ssize_t written = write(e.ready_fd, line, sizeof(line) - 1);
  (void)written;  // nothing to do about a reader that is gone
  sigaction(SIGPIPE, &before, nullptr);
  close(e.ready_fd);
  e.ready_fd = -1;
}
