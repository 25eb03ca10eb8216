/*
 * Gathers frames as text lines in a fixed buffer and writes them out in blocks. The stamped and
 * now variants settle a time and hand over to frame_log_add, which flushes first if the longest
 * line might not fit. In the shared frame_log, used and buffered describe what is waiting, while
 * file_bytes and lines move only once a whole block is out. After a failed write, adds and flushes
 * return at once, but frame_log_close is still needed to release the descriptor.
 */
#include "traffic/frame_log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "report/report_file.h"
#include "traffic/control_data.h"
#include "traffic/log_line.h"

namespace {

void stop(frame_log& log, int why) {
  log.stopped = true;
  log.failure = why;
  // The waiting lines are given up and never reach log.lines, so the count printed below covers
  // whole blocks only.
  log.buffered = 0;
  log.used = 0;
  // A block written in part would leave half a line, which readers take for a broken frame.
  if (log.regular && ftruncate(log.fd, log.file_bytes) == 0) lseek(log.fd, log.file_bytes, SEEK_SET);
  fflush(stdout);
  fprintf(stderr, "log: write failed (%s): the log stops after %" PRIu64 " frames, the test goes on\n",
          why > 0 ? strerror(why) : "cut short", log.lines);
}

}  // namespace

int frame_log_open(frame_log& log, const char* path, char* err, size_t err_size) {
  bool regular = false;
  char why[400];
  const int fd = open_stream_file(path, &regular, why, sizeof(why));
  if (fd < 0) {
    snprintf(err, err_size, "log: %s", why);
    return -1;
  }
  // Set only on success: after a failed open fd keeps its -1 and the other calls do nothing.
  log.fd = fd;
  log.regular = regular;
  return 0;
}

bool frame_log_active(const frame_log* log) { return log != nullptr && log->fd >= 0 && !log->stopped; }

void frame_log_add(frame_log& log, uint64_t sec, uint32_t usec, const char* ifname,
                   const struct canfd_frame& frame, bool fd) {
  if (log.fd < 0 || log.stopped) return;
  // log_line checks no space itself, so room for the longest line, 188 bytes, must exist
  // beforehand: the flush comes once used passes 65,348.
  if (FRAME_LOG_BUFFER_SIZE - log.used < LOG_LINE_MAX) {
    frame_log_flush(log);
    // The flush may just have stopped the log, and nothing may be added after that.
    if (log.stopped) return;
  }
  log.used += log_line(log.buffer + log.used, sec, usec, ifname, frame, fd);
  log.buffered++;
}

void frame_log_flush(frame_log& log) {
  if (log.fd < 0 || log.stopped || log.used == 0) return;
  size_t done = 0;
  while (done < log.used) {
    const ssize_t n = write(log.fd, log.buffer + done, log.used - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure too; carrying on would loop forever.
    if (n <= 0) {
      stop(log, n < 0 ? errno : -1);
      return;
    }
    done += static_cast<size_t>(n);
  }
  // Reached only when the whole block is written, so file_bytes is a line's end that stop can cut
  // back to.
  log.file_bytes += static_cast<off_t>(log.used);
  log.lines += log.buffered;
  log.buffered = 0;
  log.used = 0;
}

void frame_log_close(frame_log& log) {
  if (log.fd < 0) return;
  frame_log_flush(log);
  close(log.fd);
  log.fd = -1;
}

// Frames still in the buffer are not in log.lines, so flush or close the log first.
void frame_log_fill_report(const frame_log& log, burnin_report* report) {
  report->log_asked = true;
  report->log_frames = log.lines;
  if (log.stopped)
    snprintf(report->log_stopped, sizeof(report->log_stopped), "%s",
             log.failure > 0 ? strerror(log.failure) : "cut short");
}

// The stamps are copied out with memcpy after control_record has checked their size. Nanoseconds
// are cut, not rounded: 123,456,789 becomes 123,456 microseconds. On false, sec and usec are left
// unset.
bool log_stamp_from_control(const struct msghdr* msg, uint64_t* sec, uint32_t* usec) {
  struct timespec ts[3];
  if (const unsigned char* data = control_record(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(ts))) {
    memcpy(ts, data, sizeof(ts));
    *sec = static_cast<uint64_t>(ts[0].tv_sec);
    *usec = static_cast<uint32_t>(ts[0].tv_nsec / 1000);
    return true;
  }
  if (const unsigned char* data = control_record(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(ts[0]))) {
    memcpy(ts, data, sizeof(ts[0]));
    *sec = static_cast<uint64_t>(ts[0].tv_sec);
    *usec = static_cast<uint32_t>(ts[0].tv_nsec / 1000);
    return true;
  }
  struct timeval tv;
  if (const unsigned char* data = control_record(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv))) {
    memcpy(&tv, data, sizeof(tv));
    *sec = static_cast<uint64_t>(tv.tv_sec);
    *usec = static_cast<uint32_t>(tv.tv_usec);
    return true;
  }
  return false;
}

bool frame_log_stamp_receives(int sock) {
  const int on = 1;
  return setsockopt(sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) == 0;
}

static void time_now(uint64_t* sec, uint32_t* usec) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  *sec = static_cast<uint64_t>(now.tv_sec);
  *usec = static_cast<uint32_t>(now.tv_nsec / 1000);
}

void frame_log_add_stamped(frame_log& log, const struct msghdr* msg, const char* ifname,
                           const struct canfd_frame& frame, bool fd) {
  // Checked here as well as in frame_log_add, to spare an inactive log the clock read.
  if (log.fd < 0 || log.stopped) return;
  uint64_t sec;
  uint32_t usec;
  if (!log_stamp_from_control(msg, &sec, &usec)) time_now(&sec, &usec);
  frame_log_add(log, sec, usec, ifname, frame, fd);
}

void frame_log_add_now(frame_log& log, const char* ifname, const struct canfd_frame& frame, bool fd) {
  if (log.fd < 0 || log.stopped) return;
  uint64_t sec;
  uint32_t usec;
  time_now(&sec, &usec);
  frame_log_add(log, sec, usec, ifname, frame, fd);
}
