#include "core/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <initializer_list>
#include <cstdlib>

namespace {

// Standard input as it was found, put back on every way out: a station script reads from the
// same terminal after the test (and its file status flags are shared with the shell's).
// Process-wide because the way out may be a signal handler or an exit handler, which reach
// nothing of the run's; written once, before either can run.
struct found_console {
  struct termios settings;
  int flags = -1;
  volatile sig_atomic_t saved = 0;
};
found_console found;

// Only async-signal-safe calls: it also runs in a signal handler.
void put_console_back() {
  if (!found.saved) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &found.settings);
  if (found.flags >= 0) fcntl(STDIN_FILENO, F_SETFL, found.flags);
}

// Until a test installs its own handlers (they end it the normal way, which exits through
// put_console_back), a signal that ends the process gives the terminal back first.
void end_by_signal(int sig) {
  put_console_back();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void set_termios_nonblock() {
  struct termios settings;
  if (tcgetattr(STDIN_FILENO, &settings) != 0) err_exit("tcgetattr() failed");
  found.settings = settings;
  found.flags = fcntl(STDIN_FILENO, F_GETFL);
  found.saved = 1;
  std::atexit(put_console_back);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, end_by_signal);
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) {
    err_exit("tcsetattr() failed to set standard input");
  }
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0) err_exit("fcntl() F_GETFL failed");
  if (fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == -1) err_exit("fcntl() F_SETFL failed");

  // Throw away whatever was typed before the test, so an early Enter cannot end it.
  while (std::getchar() != EOF) {
  }
  // End of file is sticky on a stdio stream; without this every later read would report it
  // without looking at the terminal again.
  std::clearerr(stdin);
}

int next_key() {
  const int c = std::getchar();
  // Nothing typed yet (end of file or EAGAIN). Clear the indication so the next call reads.
  if (c == EOF) std::clearerr(stdin);
  return c;
}

int get_key_event(uint8_t key) { return next_key() == key ? 0 : 1; }

enter_echo enter_echo_in(FILE* out) {
  struct termios settings;
  if (tcgetattr(STDIN_FILENO, &settings) != 0 || !(settings.c_lflag & ECHO)) return enter_echo::none;
  struct stat in, to;
  if (fstat(STDIN_FILENO, &in) != 0 || fstat(fileno(out), &to) != 0) return enter_echo::none;
  if (!S_ISCHR(to.st_mode) || in.st_rdev != to.st_rdev) return enter_echo::none;
  // Without canonical input a typed line feed is echoed like any control character.
  return (settings.c_lflag & ECHOCTL) ? enter_echo::line_unfinished : enter_echo::line_ended;
}

void err_exit(const char* text) {
  // Whatever standard output still holds belongs before the message.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text);
  std::exit(1);
}

void usleep_custom(int32_t microseconds) {
  // A signal that ends the test cuts the pause short; that is no failure worth a line.
  if (usleep(static_cast<useconds_t>(static_cast<uint32_t>(microseconds))) != 0 && errno != EINTR)
    std::perror("usleep");
}
