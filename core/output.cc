/*
 * Replaces stdout and stderr with cookie streams whose writer waits in poll whenever the
 * descriptor refuses more, then carries on from the first unwritten byte.
 */
#include "core/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

ssize_t write_waiting(void* cookie, const char* buf, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, buf + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, -1);
    } else if (!(n < 0 && errno == EINTR)) {
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
  }
  return static_cast<ssize_t>(done);
}

FILE* waiting_stream(int fd, int buffering) {
  // The descriptor number itself travels as the cookie, so nothing needs freeing; without a close
  // function, closing the stream leaves the descriptor open.
  cookie_io_functions_t io = {nullptr, write_waiting, nullptr, nullptr};
  FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", io);
  if (f) setvbuf(f, nullptr, buffering, 0);
  return f;
}

}  // namespace

// Text already buffered is flushed first to keep its order.
void keep_output_complete() {
  fflush(stdout);
  fflush(stderr);
  if (FILE* out = waiting_stream(STDOUT_FILENO, _IOLBF)) stdout = out;
  if (FILE* err = waiting_stream(STDERR_FILENO, _IONBF)) stderr = err;
}
