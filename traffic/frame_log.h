// The frame log (--log FILE): every frame a test received or its driver took, a line each
// (traffic/log_line.h), gathered in one fixed buffer and written a block at a time, when the
// buffer is full or at the test's once-a-second point, so that a frame costs no system call.
// The run makes it once and hands it to the test; a log that was not asked for does nothing.
#pragma once

#include <linux/can.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "report/report.h"

// A second of a classic bus at 1 Mbit/s is about 9,000 lines of about 45 bytes: written a few
// times a second at that rate, once a second below it.
constexpr size_t FRAME_LOG_BUFFER_SIZE = 1 << 16;

struct frame_log {
  int fd = -1;               // -1: no log asked for, or closed
  bool regular = false;      // a file of its own: a block cut short is taken back
  bool stopped = false;      // a write failed: nothing more is written
  int failure = 0;           // the error number of that write; -1: cut short without one
  uint64_t lines = 0;        // frames the file holds whole
  uint64_t buffered = 0;     // frames in the buffer
  off_t file_bytes = 0;      // where the file's last whole line ends
  size_t used = 0;           // bytes in the buffer
  char buffer[FRAME_LOG_BUFFER_SIZE];
};

// Opens path as the run's log, a new file each run (an existing one is replaced as the report
// is; a FIFO, a device or a descriptor's file is appended to). Returns 0, or -1 with the reason
// in err and nothing written.
int frame_log_open(frame_log& log, const char* path, char* err, size_t err_size);

bool frame_log_active(const frame_log* log);

// Adds frame (fd: a CAN FD frame) taken at sec.usec on ifname.
void frame_log_add(frame_log& log, uint64_t sec, uint32_t usec, const char* ifname,
                   const struct canfd_frame& frame, bool fd);

// Writes what the buffer holds. A write that fails stops the log with one line on standard
// error, saying why and how many frames the file holds; the test goes on.
void frame_log_flush(frame_log& log);

// Flushes and closes; a log never opened is left alone.
void frame_log_close(frame_log& log);

// The report's account of the log: the frames it holds, and why a write stopped it.
void frame_log_fill_report(const frame_log& log, burnin_report* report);

// The time a control record of msg gives the frame: the receive stamp (SO_TIMESTAMP or
// SO_TIMESTAMPNS) or the software stamp of a transmit confirmation (SO_TIMESTAMPING). false when
// msg carries none.
bool log_stamp_from_control(const struct msghdr* msg, uint64_t* sec, uint32_t* usec);

// Asks the kernel to stamp each frame sock receives (for the log only: without one the receive
// test asks for no stamps). false when it refuses: the log then takes the time of the read.
bool frame_log_stamp_receives(int sock);

// Adds frame with the time msg's control data gives it, or the time now when it gives none.
void frame_log_add_stamped(frame_log& log, const struct msghdr* msg, const char* ifname,
                           const struct canfd_frame& frame, bool fd);

// Adds frame, taken now: a transmit test that counts accepted writes has no driver's stamps.
void frame_log_add_now(frame_log& log, const char* ifname, const struct canfd_frame& frame, bool fd);
