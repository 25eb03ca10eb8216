#include "core/output.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/run_end.h"

namespace {

constexpr int kLines = 20000;
constexpr char kLine[] = "[can0]: 123#1122334455667788: RX count: 250000\n";

// The state letter of a process from /proc/PID/stat ('S' sleeping, 'Z' ended, ...).
char process_state(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return '?';
  char line[512] = {};
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char* end = got ? strrchr(line, ')') : nullptr;  // after the command name
  return end && end[1] == ' ' ? end[2] : '?';
}

// A child writes kLines lines to a non-blocking pipe that the parent reads only once the child
// has stopped writing: it ended (plain streams drop what does not fit) or it sleeps, which a
// writer that never blocks does only while it waits for room. Either way the pipe filled and the
// writer met EAGAIN, however slowly the machine runs. Returns how many bytes arrived.
size_t bytes_through_full_pipe(bool keep_complete, bool to_stderr) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int target = to_stderr ? STDERR_FILENO : STDOUT_FILENO;
    dup2(fds[1], target);
    close(fds[1]);
    fcntl(target, F_SETFL, fcntl(target, F_GETFL) | O_NONBLOCK);
    run_end end;
    output_targets targets;
    if (keep_complete) keep_output_complete(targets, end);
    FILE* f = to_stderr ? stderr : stdout;
    for (int i = 0; i < kLines; i++) fputs(kLine, f);
    fflush(f);
    _exit(0);
  }
  close(fds[1]);
  for (int i = 0; i < 60000; i++) {  // a minute at most
    const char state = process_state(pid);
    if (state == 'S' || state == 'Z') break;
    usleep(1000);
  }
  size_t total = 0;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) total += static_cast<size_t>(n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return total;
}

TEST(KeepOutputComplete, NothingIsLostWhenTheTerminalFallsBehind) {
  const size_t expected = kLines * (sizeof(kLine) - 1);
  EXPECT_EQ(bytes_through_full_pipe(true, false), expected);
  EXPECT_EQ(bytes_through_full_pipe(true, true), expected);
}

TEST(KeepOutputComplete, PlainStreamsWouldLoseText) {
  // Shows the failure the replacement streams exist for.
  EXPECT_LT(bytes_through_full_pipe(false, false), kLines * (sizeof(kLine) - 1));
}

double now_s() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The output of each case: a descriptor that never takes what a child writes, kept open by the
// parent. The descriptor is blocking, as a terminal or pipe is when standard input is not made
// non-blocking; the streams must not wait in the kernel, where nothing could cut the wait short.
struct stalled_output {
  int write_fd = -1;
  int keep_fd = -1;  // the other end: holding it keeps the output open but unread
  bool closed_reader = false;
  static stalled_output pipe_nobody_reads() {
    stalled_output o;
    int fds[2];
    if (pipe(fds) != 0) abort();
    o.keep_fd = fds[0];
    o.write_fd = fds[1];
    return o;
  }
  static stalled_output stopped_terminal() {
    // Output stopped as Ctrl-S stops it: the terminal takes nothing until it is started again.
    stalled_output o;
    if (openpty(&o.keep_fd, &o.write_fd, nullptr, nullptr, nullptr) != 0) abort();
    if (tcflow(o.write_fd, TCOOFF) != 0) abort();
    return o;
  }
  static stalled_output pipe_without_reader() {
    stalled_output o = pipe_nobody_reads();
    close(o.keep_fd);
    o.keep_fd = -1;
    o.closed_reader = true;
    return o;
  }
};

// In a child with standard output and standard error on `to`: writes kLines lines, far more than
// any pipe or terminal holds. 0 when every write came back, the streams show no error, and `ends`
// (what the case expects of the run afterwards) holds.
template <typename Ends>
int write_everything(const stalled_output& to, run_end& end, Ends ends) {
  dup2(to.write_fd, STDOUT_FILENO);
  dup2(to.write_fd, STDERR_FILENO);
  output_targets targets;
  keep_output_complete(targets, end);
  for (int i = 0; i < kLines; i++) fputs(kLine, i % 2 ? stdout : stderr);
  if (fflush(stdout) != 0 || ferror(stdout) || ferror(stderr)) return 20;
  return ends();
}

int status_of(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Each case runs in a child that an alarm ends after 30 seconds (status 114): output that holds
// the process for ever fails the case instead of hanging the suite.
TEST(KeepOutputComplete, OutputThatTakesNothingNeverOutlastsTheTest) {
  struct stall_case {
    const char* what;
    stalled_output (*output)();
    int (*child)(const stalled_output&);
    bool send_term;  // the parent sends SIGTERM once the child sleeps
  } cases[] = {
      {"a pipe nobody reads, until the time limit", stalled_output::pipe_nobody_reads,
       [](const stalled_output& o) {
         run_end end;
         run_end_setup(end, false, 1);
         const double started = now_s();
         run_end_start(end);
         // Waited for until the limit, then given up.
         return write_everything(o, end, [&] {
           if (now_s() - started < 1.0) return 1;
           return run_end_check(end) == end_cause::time ? 0 : 2;
         });
       },
       false},
      {"a stopped terminal, until the time limit", stalled_output::stopped_terminal,
       [](const stalled_output& o) {
         run_end end;
         run_end_setup(end, false, 1);
         const double started = now_s();
         run_end_start(end);
         return write_everything(o, end, [&] {
           if (now_s() - started < 1.0) return 1;
           return run_end_check(end) == end_cause::time ? 0 : 2;
         });
       },
       false},
      {"a stopped terminal, until SIGTERM while the test holds the signals back",
       stalled_output::stopped_terminal,
       [](const stalled_output& o) {
         run_end end;
         run_end_setup(end, false, 0);
         run_end_catch_signals();
         run_end_start(end);
         run_end_hold_signals(end);
         return write_everything(o, end, [&] {
           return run_end_check(end) == end_cause::signal && run_end_signal() == SIGTERM ? 0 : 1;
         });
       },
       true},
      {"a pipe whose reader has gone: the rest is dropped and the test ends as on SIGPIPE",
       stalled_output::pipe_without_reader,
       [](const stalled_output& o) {
         run_end end;
         run_end_setup(end, false, 0);
         run_end_start(end);
         return write_everything(o, end, [&] {
           if (run_end_check(end) != end_cause::signal) return 1;
           return strcmp(signal_name(run_end_signal()), "SIGPIPE") == 0 ? 0 : 2;
         });
       },
       false},
  };
  for (const auto& c : cases) {
    stalled_output o = c.output();
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(30);
      if (o.keep_fd >= 0) close(o.keep_fd);
      _exit(c.child(o));
    }
    close(o.write_fd);
    if (c.send_term) {
      for (int i = 0; i < 30000 && process_state(pid) != 'S'; i++) usleep(1000);
      kill(pid, SIGTERM);
    }
    EXPECT_EQ(status_of(pid), 0) << c.what;
    if (o.keep_fd >= 0) close(o.keep_fd);
  }
}

}  // namespace
