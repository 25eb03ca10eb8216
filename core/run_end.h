// What ends a running test besides a failure: Enter on the console, the time limit, SIGINT,
// SIGTERM or SIGHUP, or a write to a pipe whose reader has gone (noted as SIGPIPE).
// main makes one run_end for the run and passes it down: the test loops ask run_end_check() on
// every pass; a loop that may sleep between passes sleeps in run_end_wait(), which wakes for
// each of them. Only the noted signal is process-wide: a handler can reach nothing else.
#pragma once

#include <signal.h>
#include <time.h>

#include <cstdint>

enum class end_cause { none, enter, time, signal };

// The state of one run's end: the key test, the time limit and its timer, the time a loop asked
// for, and the signals held back. The key test is on and there is no time limit until
// run_end_setup() says otherwise.
struct run_end {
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
  sigset_t mask_before_hold = {};
  sigset_t unheld_mask = {};  // the mask inside the wait: as before, the end signals let through

  // The waits watch the time limit, and a time the loop asked for (its next status line), on
  // timer descriptors: a loop that a busy socket wakes for every frame then learns that either
  // has come without reading the clock on each pass, which is a system call on some machines.
  // Without a timer descriptor the clock is read as before.
  int deadline_timer = -1;
  bool deadline_seen = false;       // the time limit has passed, as the last wait saw it
  bool waited_since_check = false;  // a wait saw the timers since run_end_check() last ran
  int due_timer = -1;
  bool due_armed = false;
  bool due_seen = false;            // the time asked for has come, as the last wait saw it
  struct timespec due_at = {};      // the time asked for, when there is no timer descriptor

  int ready_fd = -1;  // where "ready" is announced (run_end_ready_fd), -1: nowhere
};

void run_end_setup(run_end& e, bool key_test, int64_t time_seconds);
// Installs the handlers for SIGINT, SIGTERM and SIGHUP; they only note the signal.
void run_end_catch_signals();
// Starts the time limit's clock: the test begins now.
void run_end_start(run_end& e);
// none while the test may go on; a noted signal wins over the time limit, which wins over Enter.
// Enter, once read, stays read.
end_cause run_end_check(run_end& e);
// The test is to end or has ended: a signal was noted, the time limit has passed or Enter was read.
bool run_end_ending(run_end& e);
// A write to one of the run's outputs found the reading end of its pipe closed (EPIPE): the test
// ends as on a signal, SIGPIPE, unless a signal already ends it.
void run_end_pipe_closed();
// For a loop that sleeps in run_end_wait(): SIGINT, SIGTERM and SIGHUP are held back outside
// the wait, so that one arriving just after run_end_check() still cuts the next wait short
// instead of sleeping through it. Release before anything that must see them at once.
void run_end_hold_signals(run_end& e);
void run_end_release_signals(run_end& e);

// Sleeps until fd is readable or has an error to report (true), or until a key may be waiting
// (the key test on), a signal arrives, the time limit passes, the time asked for with
// run_end_due_in() comes or max_us microseconds have passed (negative: no bound of its own)
// (false). Each wait also notes whether the time limit has passed, so that the next
// run_end_check() need not read the clock.
bool run_end_wait(run_end& e, int fd, int64_t max_us);
// The same for fd taking a write: a transmitter whose queue is full sleeps instead of polling.
bool run_end_wait_writable(run_end& e, int fd, int64_t max_us);
// The same without a descriptor: sleeps until a key may be waiting, a signal arrives, the time
// limit passes or max_us microseconds have passed.
void run_end_sleep(run_end& e, int64_t max_us);
// The pause between frames: sleeps us microseconds, cut short only by a signal, the time limit or
// Enter (which the next run_end_check() returns); other keys are taken and leave it running.
void run_end_pause(run_end& e, int64_t us);
// For output that cannot be written now (a full pipe, a stopped terminal): sleeps until fd takes a
// write, or max_us microseconds have passed (negative: no bound of its own); while the test is not
// ending, also until a signal or the time limit ends it. Signals held back are let through.
void run_end_wait_output(run_end& e, int fd, int64_t max_us);

// For a loop that a busy descriptor wakes for every frame and that must act at a time (its next
// status line): the waits note when in_us microseconds from now have passed (negative: nothing is
// due any more), and run_end_due() tells, without a clock read of its own where the kernel
// offers timer descriptors. It stays true until the next run_end_due_in().
void run_end_due_in(run_end& e, int64_t in_us);
bool run_end_due(run_end& e);

// How long to sleep: the shorter of two bounds in microseconds, each negative when there is
// none; -1 when there is neither.
int64_t wait_bound_us(int64_t bound_us, int64_t other_us);

// The signal that ended the test (0 if none) and its name ("SIGTERM"; "" if none).
int run_end_signal();
const char* signal_name(int sig);

// A program that runs the test (canburnin-pair) learns that it has started from the line "ready"
// on a descriptor it passed (--ready-fd), not from the prompt meant for people. -1: none.
void run_end_ready_fd(run_end& e, int fd);
// Writes the line, once, and closes the descriptor; a reader that has gone away is no failure.
void run_end_announce_ready(run_end& e);
