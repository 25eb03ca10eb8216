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

volatile sig_atomic_t caught_signal = 0;
int ready_fd = -1;
bool key_test_on = true;
int64_t limit_seconds = 0;
bool started = false;  // run_end_start() has set the deadline
// Enter was read: by run_end_check(), or by a pause that had to leave it to the next check.
bool enter_read = false;
struct timespec deadline = {};
struct timespec last_now = {};  // the clock as run_end_check() last read it

// Once a loop sleeps in run_end_wait(), standard input is read only when the wait saw it
// readable, and then until it has nothing more: stdio may hold typed keys the descriptor no
// longer shows. A loop that never waits reads it on every pass.
bool waits_watch_keys = false;
bool keys_may_wait = true;
// Standard input hung up or broke: no key can come any more, and polling it would never sleep.
bool keys_gone = false;

bool signals_held = false;
// The waits watch the time limit, and a time the loop asked for (its next status line), on timer
// descriptors: a loop that a busy socket wakes for every frame then learns that either has come
// without reading the clock on each pass, which is a system call on some machines. Without a
// timer descriptor the clock is read as before.
int deadline_timer = -1;
bool deadline_seen = false;       // the time limit has passed, as the last wait saw it
bool waited_since_check = false;  // a wait saw the timers since run_end_check() last ran
int due_timer = -1;
bool due_armed = false;
bool due_seen = false;            // the time asked for has come, as the last wait saw it
struct timespec due_at = {};      // the time asked for, when there is no timer descriptor
sigset_t mask_before_hold;
sigset_t unheld_mask;  // the mask inside the wait: as before, the end signals let through

void note_signal(int sig) { caught_signal = sig; }

int64_t until_deadline_us() { return us_between(last_now, deadline); }

bool reached(const struct timespec& now, const struct timespec& when) {
  return now.tv_sec > when.tv_sec || (now.tv_sec == when.tv_sec && now.tv_nsec >= when.tv_nsec);
}

// A timer descriptor on the monotonic clock, or -1 where the kernel offers none.
int open_timer(int fd) {
  return fd >= 0 ? fd : timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

}  // namespace

void run_end_setup(bool key_test, int64_t time_seconds) {
  key_test_on = key_test;
  limit_seconds = time_seconds;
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

void run_end_start() {
  // The monotonic clock: setting the system time during a run must not stretch or cut it.
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  last_now = deadline;
  deadline.tv_sec += static_cast<time_t>(limit_seconds);
  started = true;
  deadline_seen = false;
  waited_since_check = false;
  if (limit_seconds <= 0) return;
  deadline_timer = open_timer(deadline_timer);
  const struct itimerspec at = {{0, 0}, deadline};
  if (deadline_timer >= 0 && timerfd_settime(deadline_timer, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
    close(deadline_timer);
    deadline_timer = -1;
  }
}

static bool key_enter() {
  if (!waits_watch_keys) return get_key_event('\n') == 0;
  while (keys_may_wait) {
    const int c = next_key();
    if (c == EOF) keys_may_wait = false;
    if (c == '\n') return true;
  }
  return false;
}

end_cause run_end_check() {
  if (caught_signal != 0) return end_cause::signal;
  if (limit_seconds > 0) {
    bool passed = deadline_seen;
    // A loop that has not waited since the last check, or no timer: the clock tells.
    if (deadline_timer < 0 || !waited_since_check) {
      clock_gettime(CLOCK_MONOTONIC, &last_now);
      passed = reached(last_now, deadline);
    }
    waited_since_check = false;
    if (passed) return end_cause::time;
  }
  if (key_test_on && (enter_read || key_enter())) {
    enter_read = true;
    return end_cause::enter;
  }
  return end_cause::none;
}

static bool limit_passed() {
  if (!started || limit_seconds <= 0) return false;
  if (deadline_timer >= 0 && deadline_seen) return true;
  clock_gettime(CLOCK_MONOTONIC, &last_now);
  return reached(last_now, deadline);
}

bool run_end_ending() { return caught_signal != 0 || enter_read || limit_passed(); }

void run_end_pipe_closed() {
  if (caught_signal == 0) caught_signal = SIGPIPE;
}

void run_end_hold_signals() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &mask_before_hold);
  unheld_mask = mask_before_hold;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&unheld_mask, sig);
  signals_held = true;
}

void run_end_release_signals() {
  sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
  signals_held = false;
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

static bool wait_for(int fd, short events, int64_t max_us) {
  const bool watch_keys = key_test_on && !keys_gone;
  waits_watch_keys = true;
  int64_t bound = max_us;
  const bool watch_deadline = limit_seconds > 0 && deadline_timer >= 0;
  if (limit_seconds > 0 && !watch_deadline) {
    const int64_t left = until_deadline_us();
    bound = wait_bound_us(bound, left < 0 ? 0 : left);
  }
  const bool watch_due = due_armed && due_timer >= 0;
  if (due_armed && !watch_due) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = us_between(now, due_at);
    bound = wait_bound_us(bound, left < 0 ? 0 : left);
  }
  // A key read into stdio's buffer is not seen by the descriptor: take it before sleeping.
  if (watch_keys && keys_may_wait) bound = 0;

  // ppoll skips a negative descriptor.
  struct pollfd fds[4] = {{fd, events, 0},
                          {watch_keys ? STDIN_FILENO : -1, POLLIN, 0},
                          {watch_deadline ? deadline_timer : -1, POLLIN, 0},
                          {watch_due ? due_timer : -1, POLLIN, 0}};
  struct timespec timeout = {static_cast<time_t>(bound / 1000000),
                             static_cast<long>(bound % 1000000) * 1000};
  const int ready =
      ppoll_timed(fds, 4, bound < 0 ? nullptr : &timeout, signals_held ? &unheld_mask : nullptr);
  // Interrupted, the wait did not look at the timers: the next check reads the clock.
  waited_since_check = ready >= 0;
  if (ready <= 0) return false;
  // A timer stays readable once it fired, until it is set again.
  if (watch_deadline && (fds[2].revents & POLLIN)) deadline_seen = true;
  if (watch_due && (fds[3].revents & POLLIN)) due_seen = true;
  if (watch_keys) {
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) keys_gone = true;
    if (fds[1].revents & POLLIN) keys_may_wait = true;
  }
  // An error pending on fd (its interface went down or away) wakes the wait too: the next read
  // or write is what reports it.
  return (fds[0].revents & (events | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool run_end_wait(int fd, int64_t max_us) { return wait_for(fd, POLLIN, max_us); }

bool run_end_wait_writable(int fd, int64_t max_us) { return wait_for(fd, POLLOUT, max_us); }

// A negative descriptor is skipped by ppoll.
void run_end_sleep(int64_t max_us) { wait_for(-1, 0, max_us); }

void run_end_pause(int64_t us) {
  const struct timespec until = monotonic_in(us);
  for (;;) {
    // Another key wakes the wait too, and is taken here: only Enter ends the pause.
    if (caught_signal != 0 || limit_passed()) return;
    if (key_test_on && !enter_read && key_enter()) enter_read = true;
    if (enter_read) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = us_between(now, until);
    if (left <= 0) return;
    wait_for(-1, 0, left);
  }
}

void run_end_wait_output(int fd, int64_t max_us) {
  // The end signals are let through only inside ppoll: one arriving just before it still wakes it.
  sigset_t end_signals, before;
  sigemptyset(&end_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&end_signals, sig);
  sigprocmask(SIG_BLOCK, &end_signals, &before);
  sigset_t inside = before;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&inside, sig);
  const bool ending = run_end_ending();
  int64_t bound = max_us;
  if (ending && bound < 0) bound = 0;
  if (!ending && started && limit_seconds > 0) {
    const int64_t left = until_deadline_us();  // the clock as run_end_ending() just read it
    bound = wait_bound_us(bound, left < 0 ? 0 : left);
  }
  struct pollfd p = {fd, POLLOUT, 0};
  struct timespec timeout = {static_cast<time_t>(bound / 1000000),
                             static_cast<long>(bound % 1000000) * 1000};
  ppoll_timed(&p, 1, bound < 0 ? nullptr : &timeout, &inside);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

void run_end_due_in(int64_t in_us) {
  due_seen = false;
  due_armed = in_us >= 0;
  if (!due_armed) {
    if (due_timer >= 0) {
      const struct itimerspec off = {};
      timerfd_settime(due_timer, 0, &off, nullptr);
    }
    return;
  }
  due_timer = open_timer(due_timer);
  // A zero value would disarm the timer: the earliest time is one nanosecond from now.
  const struct itimerspec in = {{0, 0},
                                {static_cast<time_t>(in_us / 1000000),
                                 in_us == 0 ? 1 : static_cast<long>(in_us % 1000000) * 1000}};
  if (due_timer >= 0 && timerfd_settime(due_timer, 0, &in, nullptr) == 0) return;
  if (due_timer >= 0) close(due_timer);
  due_timer = -1;
  due_at = monotonic_in(in_us);
}

bool run_end_due() {
  if (!due_armed) return false;
  if (due_timer >= 0) return due_seen;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return reached(now, due_at);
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

void run_end_ready_fd(int fd) { ready_fd = fd; }

void run_end_announce_ready() {
  if (ready_fd < 0) return;
  static const char line[] = "ready\n";
  // A reader that has gone away must not end the test: SIGPIPE is ignored for this one write.
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &before);
  const ssize_t written = write(ready_fd, line, sizeof(line) - 1);
  (void)written;  // nothing to do about a reader that is gone
  sigaction(SIGPIPE, &before, nullptr);
  close(ready_fd);
  ready_fd = -1;
}
