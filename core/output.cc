#include "core/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/clocks.h"
#include "core/run_end.h"

namespace {

// Once the test is ending, how long an output may take nothing before it is given up, and how
// often it is tried meanwhile: a slow serial console takes a few bytes each try, a stopped one
// none.
constexpr int64_t GIVE_UP_AFTER_US = 500000;
constexpr int64_t RETRY_US = 50000;

ssize_t write_waiting(void* cookie, const char* buf, size_t size) {
  output_target* t = static_cast<output_target*>(cookie);
  size_t done = 0;
  bool stalled = false;
  struct timespec stalled_since = {};
  while (done < size && !t->dropping) {
    const ssize_t n = write(t->fd, buf + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      stalled = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      t->dropping = true;
      run_end_pipe_closed();
      break;
    }
    if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (!run_end_ending(*t->end)) {
      run_end_wait_output(*t->end, t->fd, -1);
      continue;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!stalled) {
      stalled = true;
      stalled_since = now;
    } else if (us_between(stalled_since, now) >= GIVE_UP_AFTER_US) {
      t->dropping = true;
      break;
    }
    run_end_wait_output(*t->end, t->fd, RETRY_US);
  }
  // What is dropped counts as written: stdio neither keeps it for a retry nor marks an error.
  return static_cast<ssize_t>(size);
}

// A terminal or a pipe can stall a writer for as long as its reader likes.
bool may_stall(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (isatty(fd) || S_ISFIFO(st.st_mode));
}

// Such an output is opened again, without blocking: the descriptor found may share its file
// status with other processes (the shell's terminal), which are left as they are.
int own_descriptor(int fd) {
  if (!may_stall(fd)) return fd;
  char path[32];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return own >= 0 ? own : fd;
}

// One terminal or pipe behind both: given up once, for both.
bool same_output(int a, int b) {
  struct stat sa, sb;
  return may_stall(a) && may_stall(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FILE* waiting_stream(output_target* t, int buffering) {
  cookie_io_functions_t io = {nullptr, write_waiting, nullptr, nullptr};
  FILE* f = fopencookie(t, "w", io);
  if (f) setvbuf(f, nullptr, buffering, 0);
  return f;
}

void pipe_reader_gone(int) {}

}  // namespace

void keep_output_complete(output_targets& targets, run_end& end) {
  fflush(stdout);
  fflush(stderr);
  // A handler rather than SIG_IGN: the programs the bring-up runs get the default back.
  struct sigaction sa = {};
  sa.sa_handler = pipe_reader_gone;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
  targets.out = {own_descriptor(STDOUT_FILENO), false, &end};
  output_target* err_target = &targets.out;
  if (!same_output(STDOUT_FILENO, STDERR_FILENO)) {
    targets.err = {own_descriptor(STDERR_FILENO), false, &end};
    err_target = &targets.err;
  }
  if (FILE* out = waiting_stream(&targets.out, _IOLBF)) stdout = out;
  if (FILE* err = waiting_stream(err_target, _IONBF)) stderr = err;
}
