// Pieces of the transmit test: the frame pattern, the run's counters and rates, the status and
// summary lines, and one send pass. do_tx (traffic/tests_entry.h) strings them together.
#pragma once

#include <linux/can/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstdio>

#include "core/run_end.h"
#include "traffic/tx_run.h"


// The run configuration as the transmit test reads it, now.
tx_settings tx_settings_now();

// Payload length of the pattern's frames: the low 8 bits of s.tx_len raised to the next length a
// CAN FD frame can carry, at most 64.
uint8_t tx_frame_len(const tx_settings& s);

// Refuses (one line to out, kept in run->failure when run is given, -1) a payload longer than a
// classic frame carries when the run sends classic frames; 0 when the pattern's frames can be sent.
int tx_check_length(FILE* out, const tx_settings& s, tx_run* run = nullptr);

// Builds s.groups groups of MAX_SET frames into device[].tx_frame. Returns 0, or -1 after
// printing the refusal to out (kept in run->failure when run is given) when the pattern needs
// more records than the table has.
int tx_build_pattern(FILE* out, const tx_settings& s, tx_run* run = nullptr);

// Keeps s in the run, sets the frame size and group count and points one batch entry at each
// pattern frame. Returns 0, or -1 after printing the refusal to stdout (and keeping it in
// run->failure) when the pattern is larger than the batch table.
int tx_prepare_send(tx_run* run, const tx_settings& s);

// A report period of elapsed_us microseconds has ended: works out its rate and the max and
// min rates.
void tx_update_rates(tx_run* run, uint64_t elapsed_us);

// A successful read of the bus-error counters.
void tx_note_berr(tx_run* run, const struct can_berr_counter* bc);

// Erase sequence and the status line, without a line end; flushes out.
void tx_print_status(FILE* out, tx_run* run);

// Ends an unfinished line, then one line per pattern frame with its send count, the rates and
// the closing line ("breaked by user" after Enter, the time limit or a signal; "stopped by
// failure" after one). The last status line stays on screen above it.
void tx_print_summary(FILE* out, tx_run* run, const char* closing);

// sent frames from the current position on were accepted: counts them (unless confirmations
// count instead) and moves the position on, to the next group after the last frame of a group.
// sent never exceeds what is left of the group.
void tx_count_sent(tx_run* run, int sent);

enum class tx_write_result { sent, retry, fatal };

// Outcome of one single-frame write that returned result with errno err; a sent frame is counted
// as by tx_count_sent. A full queue (ENOBUFS, EAGAIN) is retried; any other failure is fatal and
// is kept in the run for tx_print_send_failure.
tx_write_result tx_after_write(tx_run* run, ssize_t result, int err);
// The same for one batch call that returned sent (frames sent, or -1) with errno err.
tx_write_result tx_after_batch(tx_run* run, int sent, int err);

// Microseconds to wait after the kernel refused frames for a full device queue (ENOBUFS), before
// the next try: the wire time (device_entry::wire_ns) of the frames the next try sends, MAX_SET of
// them from the current position in batch mode, so each wake-up hands over a batch rather than a
// frame, and one when frames go one at a time; a frame whose time is unknown counts 1 ms. The
// queue is refilled as it drains, never polled in a loop, and never left empty for long: a wait
// for frames longer or shorter than they are would idle the bus or wake for single frames.
uint32_t tx_room_wait_us(const tx_run& run);

// One non-blocking send (the caller waits for the socket to take a write): a single frame with
// the configured pause after it, or with no pause configured the rest of the current group in
// one batch. A socket that cannot take it (EAGAIN) or a send cut short by a signal is retried on
// a later pass; a frame refused for a full device queue (ENOBUFS) is waited for first
// (tx_room_wait_us). fatal: the send failed for good and the test must end.
tx_write_result tx_send_once(int sock, tx_run* run, run_end& end);

// In batch mode: batches as by tx_send_once until the socket cannot take one, a send fails, or
// at least max_frames frames were sent; returns the last batch's outcome. With a pause per frame:
// one frame, as tx_send_once.
tx_write_result tx_send_burst(int sock, tx_run* run, uint64_t max_frames, run_end& end);

// The line for the send that failed for good, on a line of its own; kept in run->failure.
void tx_print_send_failure(FILE* out, tx_run* run);
