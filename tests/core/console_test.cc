#include "core/console.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Where the echo of Enter lands: only on the terminal of standard input, and only with echo on;
// with control characters shown a typed line feed leaves "^J" at the end of the line.
TEST(EnterEcho, DependsOnTheTerminalItLandsOn) {
  int master, slave, other_master, other_slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(openpty(&other_master, &other_slave, nullptr, nullptr, nullptr), 0);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
  FILE* same = fdopen(dup(slave), "w");
  FILE* other = fdopen(dup(other_slave), "w");
  FILE* file = tmpfile();

  auto set_echo = [&](tcflag_t on) {
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOCTL);
    t.c_lflag |= on;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  };
  struct {
    tcflag_t echo;
    enter_echo same, other, file;
  } cases[] = {
      {ECHO | ECHOCTL, enter_echo::line_unfinished, enter_echo::none, enter_echo::none},
      {ECHO, enter_echo::line_ended, enter_echo::none, enter_echo::none},
      {0, enter_echo::none, enter_echo::none, enter_echo::none},
      {ECHOCTL, enter_echo::none, enter_echo::none, enter_echo::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.echo);
    set_echo(c.echo);
    EXPECT_EQ(enter_echo_in(same), c.same);
    EXPECT_EQ(enter_echo_in(other), c.other);
    EXPECT_EQ(enter_echo_in(file), c.file);
  }

  // The premise: what the terminal itself echoes for a line feed and a carriage return.
  set_echo(ECHO | ECHOCTL);
  auto echo_of = [&](const char* key) {
    EXPECT_EQ(write(master, key, 1), 1);
    std::string seen;
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 200) == 1) {
      char buf[16];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    tcflush(slave, TCIFLUSH);
    return seen;
  };
  EXPECT_EQ(echo_of("\n"), "^J");
  EXPECT_EQ(echo_of("\r"), "\r\n");

  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  fclose(same);
  fclose(other);
  fclose(file);
  for (int fd : {master, slave, other_master, other_slave}) close(fd);
}

// --- The console on a real pseudo-terminal -------------------------------------------------
// The child runs the console functions with the terminal as standard input and reports each
// result as one line on a pipe; the parent types on the master side.

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Waits until the terminal holds at least count bytes for standard input, so a check never races
// the delivery of what the parent typed.
bool wait_input(int count) {
  for (int i = 0; i < 1000; ++i) {
    int ready = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &ready) == 0 && ready >= count) return true;
    usleep(10000);
  }
  return false;
}

std::string key_results(int calls) {
  std::string results;
  for (int i = 0; i < calls; ++i) results += std::to_string(get_key_event('\n'));
  return results;
}

// Everything but canonical input stays as it was; the descriptor turns non-blocking.
std::string mode_change(const termios& before) {
  termios after;
  if (tcgetattr(STDIN_FILENO, &after) != 0) return "tcgetattr failed";
  if (after.c_lflag != (before.c_lflag & ~static_cast<tcflag_t>(ICANON))) return "local modes changed";
  if (after.c_iflag != before.c_iflag || after.c_oflag != before.c_oflag ||
      after.c_cflag != before.c_cflag || std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc) != 0) {
    return "other settings changed";
  }
  if ((fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK) == 0) return "blocking";
  return "modes ok";
}

// Run with the terminal's minimum read count at 1 (reads fail with EAGAIN when nothing was typed)
// and at 0 (reads give end of file, which the stdio stream then remembers).
class ConsoleOnPty : public testing::TestWithParam<int> {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, go_write_, report_read_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Runs body(go, out) in a child whose standard input is the terminal in canonical mode.
  void start(const std::function<void(int go, int out)>& body) {
    int go_pipe[2];
    int report_pipe[2];
    ASSERT_EQ(pipe(go_pipe), 0);
    ASSERT_EQ(pipe(report_pipe), 0);
    const int min_count = GetParam();
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(go_pipe[1]);
      close(report_pipe[0]);
      termios settings;
      tcgetattr(STDIN_FILENO, &settings);
      settings.c_cc[VMIN] = static_cast<cc_t>(min_count);
      settings.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &settings);
      body(go_pipe[0], report_pipe[1]);
      _exit(0);
    }
    close(go_pipe[0]);
    close(report_pipe[1]);
    go_write_ = go_pipe[1];
    report_read_ = report_pipe[0];
  }

  void type(const char* text) const {
    ASSERT_EQ(write(master_, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
  }

  void go() const { ASSERT_EQ(write(go_write_, "g", 1), 1); }

  // The child's next line; empty when it sends nothing within 10 s (for instance a blocked read).
  std::string next_report() {
    std::string line;
    for (;;) {
      pollfd p{report_read_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return "";
      char c;
      if (read(report_read_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

  int finish() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int go_write_ = -1;
  int report_read_ = -1;
};

TEST_P(ConsoleOnPty, DrainsTypeAhead) {
  start([](int go, int out) {
    char c;
    if (read(go, &c, 1) != 1 || !wait_input(1)) report(out, "type-ahead missing");
    set_termios_nonblock();
    report(out, key_results(3));
    if (!wait_input(1)) report(out, "Enter missing");
    report(out, key_results(1));
  });
  type("ab\n\n");
  go();
  EXPECT_EQ(next_report(), "111");
  type("\n");
  EXPECT_EQ(next_report(), "0");
  EXPECT_EQ(finish(), 0);
}

TEST_P(ConsoleOnPty, ReadsOneKeyPerCall) {
  start([](int, int out) {
    termios before;
    tcgetattr(STDIN_FILENO, &before);
    set_termios_nonblock();
    report(out, mode_change(before));
    if (!wait_input(2)) report(out, "keys missing");
    report(out, key_results(3));
  });
  EXPECT_EQ(next_report(), "modes ok");
  type("a\n");
  EXPECT_EQ(next_report(), "101");
  EXPECT_EQ(finish(), 0);
}

TEST_P(ConsoleOnPty, SeesEnterAfterManyEmptyPolls) {
  start([](int, int out) {
    set_termios_nonblock();
    report(out, "idle " + std::to_string(key_results(10000).find('0')));
    if (!wait_input(1)) report(out, "Enter missing");
    report(out, key_results(1));
  });
  EXPECT_EQ(next_report(), "idle " + std::to_string(std::string::npos));
  type("\n");
  EXPECT_EQ(next_report(), "0");
  EXPECT_EQ(finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(MinCount, ConsoleOnPty, testing::Values(1, 0),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Vmin" + std::to_string(info.param);
                         });

}  // namespace
