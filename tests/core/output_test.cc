#include "core/output.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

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
    if (keep_complete) keep_output_complete();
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

}  // namespace
