// Pieces of the transmit test: the frame pattern, the run's counters and rates, the status and
// summary lines, and one send pass. do_tx (traffic/tests.h) strings them together.
#pragma once

#include <linux/can/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstdio>

constexpr int MAX_MMSG_WRITE_SIZE = 4;

// Everything one transmit run keeps between passes of its loop.
struct tx_run {
  int frame_size;  // 72 for CAN FD, else 16
  int groups;      // can_tx_diff_id_nums
  int group;       // current identifier group
  int pos;         // next frame within the current group, 0 to MAX_SET - 1
  uint64_t tx_count;
  uint64_t count_at_last_report;
  float rate;
  float max_rate;
  float min_rate;
  uint32_t te_max;
  uint32_t re_max;
  struct can_device_stats start_stats;
  struct can_device_stats cur_stats;
  // Zero until read; cur_berr keeps the last successful read (the start read included).
  struct can_berr_counter start_berr;
  struct can_berr_counter cur_berr;
  struct mmsghdr batch[MAX_MMSG_WRITE_SIZE];
  struct iovec batch_iov[MAX_MMSG_WRITE_SIZE];
};

// Builds can_tx_diff_id_nums groups of MAX_SET frames into device[].tx_frame from the run
// configuration. Returns 0, or -1 after printing the refusal to out when the pattern needs more
// records than the table has.
int tx_build_pattern(FILE* out);

// Sets the frame size and group count, refuses (message on stdout, exit status 1) a pattern
// larger than the batch table, and points one batch entry at each pattern frame.
void tx_prepare_send(tx_run* run);

// A report period of elapsed_us microseconds has ended: works out its rate and the max and
// min rates.
void tx_update_rates(tx_run* run, uint64_t elapsed_us);

// A successful read of the bus-error counters.
void tx_note_berr(tx_run* run, const struct can_berr_counter* bc);

// Erase sequence and the status line, without a line end; flushes out.
void tx_print_status(FILE* out, const tx_run* run);

// Erase sequence, one line per pattern frame with its send count, the rates and the quit line.
void tx_print_summary(FILE* out, const tx_run* run);

// sent frames from the current position on went out: counts them and moves the position on,
// to the next group after the last frame of a group. sent never exceeds what is left of the group.
void tx_count_sent(tx_run* run, int sent);

enum class tx_write_result { sent, retry, fatal };

// Outcome of one single-frame write that returned result with errno err; a sent frame is counted
// as by tx_count_sent.
tx_write_result tx_after_write(tx_run* run, ssize_t result, int err);

// Microseconds to wait after the kernel refused a frame for a full queue (ENOBUFS), before the
// next try: about one frame's time on a bus of bitrate_kbps (1 ms when the rate is unknown), so
// a queue that drains one frame at a time is refilled as it drains and never polled in a loop.
uint32_t tx_full_queue_wait_us(int32_t bitrate_kbps);

// One wait for the socket (at most 1 ms) and, if it is writable, one send: a single frame with
// the configured pause after it, or with no pause configured the rest of the current group in
// one non-blocking batch. A frame refused for a full queue is waited for (tx_full_queue_wait_us)
// and tried again on a later pass. A write that fails other than for a full queue ends the
// process with status 1.
void tx_send_once(int sock, tx_run* run);
