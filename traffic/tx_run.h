// The state one transmit run keeps between passes of its loop, apart from the loop, so that what
// reads it (the report, the confirmations) does not depend on the loop.
#pragma once

#include <linux/can.h>
#include <linux/can/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

#include "traffic/bus_load.h"
#include "traffic/tx_pace.h"
struct frame_log;

constexpr int MAX_MMSG_WRITE_SIZE = 4;
// Frames one pass of the send loop hands over at most in batch mode before it looks at the
// clock, the keys and the confirmations again.
constexpr uint64_t TX_BURST_FRAMES = 128;

// Holds what a sleep on a full socket lets go out (the longest such sleep's frames and a late
// wake-up's worth more), so one read of the confirmations takes it all.
constexpr int TX_CONFIRM_BATCH = 160;
// The extended error and the timestamps, with room to spare: a cut-off control part would lose
// the extended error, and with it the frame's count.
constexpr size_t TX_CONFIRM_CONTROL_SIZE = 256;

// Where the confirmations are read into (traffic/tx_confirm.h): part of the run, so that the
// send loop allocates nothing.
struct tx_confirm_batch {
  struct mmsghdr msgs[TX_CONFIRM_BATCH];
  struct iovec iov[TX_CONFIRM_BATCH];
  struct canfd_frame frames[TX_CONFIRM_BATCH];
  alignas(struct cmsghdr) char control[TX_CONFIRM_BATCH][TX_CONFIRM_CONTROL_SIZE];
};

// What the transmit test sends and how: the run configuration (core/config.h) as the test reads
// it, taken when the test begins (tx_settings_now), after the bring-up set the rates. Unit tests
// build their own.
struct tx_settings {
  const char* device = "";      // the interface, for the summary and the report
  uint32_t sender_id = 0;       // identifier of the first pattern frame
  uint32_t sender_type = 0;     // CAN_EFF_FLAG for 29-bit identifiers, else 0
  uint32_t bitrate_bps = 0;     // nominal; 0 unknown
  uint32_t fd_bitrate_bps = 0;  // data phase; 0 when the run sends classic frames
  int64_t tx_len = 0;           // payload length asked for (its low 8 bits count)
  int32_t groups = 0;           // identifier groups of MAX_SET frames each
  int32_t cycle_delay = 0;      // pause after each frame in microseconds, as an unsigned count; 0: batches
  bool sequence = false;        // payloads carry per-identifier counters (traffic/tx_sequence.h)
  // The driver's confirmations carry the time it took each frame (tx_stamp_flags): only for a
  // record that keeps the times; the kernel's work to add them costs every frame.
  bool stamp_times = false;
};

// Everything one transmit run keeps between passes of its loop.
struct tx_run {
  tx_settings settings;  // as given to tx_prepare_send
  int frame_size;  // 72 for CAN FD, else 16
  int groups;      // can_tx_diff_id_nums
  int group;       // current identifier group
  int pos;         // next frame within the current group, 0 to MAX_SET - 1
  // Counts come from the driver's confirmations (traffic/tx_confirm.h), not from accepted writes.
  bool confirm;
  uint64_t written;   // frames the socket accepted
  bool socket_full;   // the last send found the socket's buffer full (EAGAIN)
  uint64_t written_at_drain;  // written when the confirmations were last read
  uint64_t tx_count;  // frames sent: accepted, or with confirm on, taken by the driver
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
  char failure[128];  // the line that ended the run on a failure, as printed
  struct mmsghdr batch[MAX_MMSG_WRITE_SIZE];
  struct iovec batch_iov[MAX_MMSG_WRITE_SIZE];
  // The last line of output is unfinished: a status line, or the echo of Enter on the terminal.
  bool mid_line;
  // Status lines are rewritten in place (standard output a terminal), or each ends its own line.
  bool status_in_place = true;
  // Result and errno of the send that failed for good.
  ssize_t failed_result;
  int failed_errno;
  // The link's last status said the kernel would throw frames away (traffic/tx_link.h): the
  // loop waits instead of sending until a status line finds the link taking frames again.
  bool link_held;
  // written and tx_count when the current streak of frames taken without a refusal began.
  uint64_t streak_written;
  uint64_t streak_count;
  bool looked_early;  // the link was looked at since the last status line, out of turn
  // Sequence mode: each pattern frame's next counter, moved on by the frames the socket took.
  uint64_t sequence_next[MAX_MMSG_WRITE_SIZE];
  bus_rates rates;  // the rates in force, for the frames' wire times; nominal 0: load unknown
  bus_load load;
  tx_pace pace;  // --load: the sending's pace; pct 0 when not asked for
  tx_confirm_batch confirm_batch;
  frame_log* log;  // when set, every frame counted as sent is logged
};
