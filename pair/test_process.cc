/*
 * Starts the tests as child processes, follows them and stops them, and watches the interfaces'
 * frame counters. A test_process carries the state between calls: start_test fills it, test_ready
 * and wait_ready use up its socket, and test_ended or stop_test collects its exit status once. A
 * started test reports over that socket, while its output goes to the log. Waiting is done by
 * short polls against the monotonic clock, so changes to the system time do not stretch a limit.
 */
#include "pair/test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/clocks.h"
#include "core/run_end.h"

namespace {

void pause_ms(int ms) {
  // ms must stay below 1000, as tv_nsec may not reach a full second; 20 becomes 20000000.
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, nullptr);
}

long long read_counter(const char* ifname, const char* counter) {
  char path[128];
  snprintf(path, sizeof(path), "/sys/class/net/%s/statistics/%s", ifname, counter);
  std::string text;
  if (!read_file(path, &text) || text.empty()) return -1;
  return strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

bool read_file(const std::string& path, std::string* text) {
  text->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text->append(buf, static_cast<size_t>(n));
  // close may change errno, and callers print it after a failed read.
  const int read_errno = errno;
  close(fd);
  errno = read_errno;
  return n == 0;
}

int start_test(test_process* t, const std::string& program, const std::vector<std::string>& args,
               const std::string& log_path, std::string* err) {
  *t = test_process{};
  // A new file of this run's own: whatever a kept folder holds under the name (an earlier log, or
  // a link left or planted there) is removed, never written through.
  unlink(log_path.c_str());
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (log < 0) {
    *err = "cannot create " + log_path + ": " + strerror(errno);
    return -1;
  }
  int ready[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0) {
    *err = std::string("cannot make a socket pair: ") + strerror(errno);
    close(log);
    return -1;
  }
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The pointers lead into program and args, which stay alive until the exec. The list is built
  // before the fork, so the child has nothing to allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();

  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A test must not outlive this process and go on changing the bus unattended.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the signal would never come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
    // A process group of its own: a terminal's Ctrl-C reaches this process alone, which stops
    // the tests in their order, instead of ending the receive test before the frames it awaits.
    setpgid(0, 0);
    // The handlers and the SIGPIPE this process set are not the test's: back to the defaults.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    // The log is copied before the ready descriptor is placed: log may itself have the number
    // TEST_READY_FD, and the dup2 below would then replace it. The copies made by dup2 stay open
    // across the exec.
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    // dup2 onto itself would keep close-on-exec.
    if (ready[1] == TEST_READY_FD)
      fcntl(TEST_READY_FD, F_SETFD, 0);
    else
      dup2(ready[1], TEST_READY_FD);
    execv(program.c_str(), argv.data());
    // Standard error is the log by now, so the message ends up there.
    dprintf(STDERR_FILENO, "cannot run %s: %s\n", program.c_str(), strerror(errno));
    _exit(127);
  }
  // Saved at once, because the calls below may overwrite it before it is reported.
  const int fork_errno = errno;
  // Also here, so that no signal to our group can reach the test before the child has done it.
  if (pid > 0) setpgid(pid, pid);
  close(log);
  if (null_in >= 0) close(null_in);
  // The child must hold the only copy of this end. Otherwise recv would never see the end of the
  // stream when a test dies without a word.
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    *err = std::string("cannot start a process: ") + strerror(fork_errno);
    return -1;
  }
  t->pid = pid;
  t->ready_fd = ready[0];
  return 0;
}

int run_program(const std::string& program, const std::vector<std::string>& args, std::string* err) {
  // Checked beforehand because a failed exec in the child comes back only as status 127, without
  // its reason.
  if (access(program.c_str(), X_OK) != 0) {
    *err = "cannot run " + program + ": " + strerror(errno);
    return -1;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program writes to the same standard output, so what was printed so far has to go out
  // first.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) {
    *err = std::string("cannot start a process: ") + strerror(errno);
    return -1;
  }
  int status = 0;
  // A signal handled here must not end the wait, or the child would be left uncollected.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  *err = program + (WIFEXITED(status) ? " ended with status " + std::to_string(WEXITSTATUS(status))
                                      : " was killed by signal " + std::to_string(WTERMSIG(status)));
  return -1;
}

bool test_ended(test_process* t) {
  // A collected pid may be given to another process, so it is never waited for twice. A test that
  // was not started counts as ended.
  if (t->ended || t->pid <= 0) return true;
  int status = 0;
  const pid_t r = waitpid(t->pid, &status, WNOHANG);
  if (r != t->pid) return false;
  t->ended = true;
  // As in a shell, death by a signal is 128 plus its number: SIGTERM (15) gives 143.
  t->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

stop_outcome stop_test(test_process* t, double seconds) {
  if (test_ended(t)) return stop_outcome::had_ended;
  kill(t->pid, SIGTERM);
  const double deadline = monotonic_s() + seconds;
  while (monotonic_s() < deadline) {
    if (test_ended(t)) return stop_outcome::on_sigterm;
    pause_ms(20);
  }
  // Until waitpid collects the test its pid cannot be reused, so this cannot hit another process
  // even if the test has just ended.
  kill(t->pid, SIGKILL);
  int status = 0;
  waitpid(t->pid, &status, 0);
  t->ended = true;
  t->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return stop_outcome::killed;
}

bool test_ready(test_process* t) {
  char buf[64];
  while (!t->ready && t->ready_fd >= 0) {
    const ssize_t n = recv(t->ready_fd, buf, sizeof(buf), MSG_DONTWAIT);
    // Nothing to read yet: the socket stays open for the next call.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    // The test says nothing else: any line from it means it runs; the end without one, that it
    // never got there.
    if (n > 0) t->ready = true;
    if (n <= 0 || t->ready) {
      close(t->ready_fd);
      // -1 also tells wait_ready that no further word can come, which ends its wait early when a
      // test dies.
      t->ready_fd = -1;
    }
  }
  return t->ready;
}

bool wait_ready(test_process* t, double seconds) {
  const double deadline = monotonic_s() + seconds;
  while (!test_ready(t) && t->ready_fd >= 0 && run_end_signal() == 0) {
    const double left = deadline - monotonic_s();
    if (left <= 0) break;
    struct pollfd p = {t->ready_fd, POLLIN, 0};
    // At most 50 ms at a time, so that a signal to end the run is noticed soon. Adding one rounds
    // up: with 0.4 ms left it waits 1 ms instead of spinning at 0.
    poll(&p, 1, left > 0.05 ? 50 : static_cast<int>(left * 1000) + 1);
  }
  return t->ready;
}

long long interface_frames(const char* ifname) {
  const long long rx = read_counter(ifname, "rx_packets");
  const long long tx = read_counter(ifname, "tx_packets");
  return rx < 0 || tx < 0 ? -1 : rx + tx;
}

bool wait_bus_quiet(const char* a, const char* b, double quiet_s, double limit_s) {
  const char* const ports[] = {a, b};
  return wait_ports_quiet(ports, 2, quiet_s, limit_s);
}

bool wait_ports_quiet(const char* const* ports, int port_count, double quiet_s, double limit_s) {
  const double start = monotonic_s();
  long long last = -2;
  double since = start;
  for (;;) {
    long long now_count = 0;
    for (int i = 0; i < port_count; i++) now_count += interface_frames(ports[i]);
    const double now = monotonic_s();
    // Any change in the summed count restarts the quiet period. With quiet_s 0.5 and the last
    // change seen at 1.2 s, the first look from 1.7 s on returns true.
    if (now_count != last) {
      last = now_count;
      since = now;
    } else if (now - since >= quiet_s) {
      return true;
    }
    // Tested after the quiet check, so a bus that becomes quiet just at the limit still counts as
    // quiet.
    if (now - start >= limit_s) return false;
    pause_ms(20);
  }
}

std::string log_tail(const std::string& path, int max_lines) {
  std::string text;
  read_file(path, &text);
  // A status line rewritten in place leaves backspaces; the text up to the last one is dropped.
  const size_t last_rewrite = text.find_last_of('\b');
  if (last_rewrite != std::string::npos) text = text.substr(last_rewrite + 1);
  size_t start = text.size();
  int lines = 0;
  while (start > 0 && lines <= max_lines) {
    --start;
    // The newline that closes the text starts no further line and is not counted.
    if (text[start] == '\n' && start + 1 < text.size()) lines++;
  }
  // The loop stopped on a newline; the tail begins after it.
  if (lines > max_lines) start++;
  return text.substr(start);
}
