// Counting only the frames a controller's driver took. The kernel accepts a frame on the socket
// and may still drop it without an error: an interface in bus-off has its queue swapped for one
// that discards every frame and reports success. With software transmit timestamps on, the
// driver hands each frame it takes back on the socket's error queue, and the transmit test counts
// those instead of accepted writes.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdio>

#include "traffic/tx_run.h"

// The SO_TIMESTAMPING flags of the confirmations: a software stamp of each frame the driver
// takes, with its bytes, and its time only when s.stamp_times asks for it.
int tx_stamp_flags(const tx_settings& s);

// Turns confirmations (tx_stamp_flags(s)) on for sock, bound on s.device, when its driver stamps
// the frames it takes and the kernel hands them back with their bytes; the socket then receives
// no frames or error frames of its own, so its receive buffer holds confirmations only. false
// (nothing changed): the test counts accepted writes.
bool tx_confirm_enable(int sock, const tx_settings& s);

// Whether msg, read from the error queue, is the driver's stamp of a frame it took.
bool tx_is_confirmation(const struct msghdr* msg);

// The pattern record whose frame the len bytes are (a frame as the kernel hands it back), or -1.
int tx_confirm_record(const tx_run* run, const void* frame, size_t len);

// Counts the record's frame as sent.
void tx_count_confirmed(tx_run* run, int record);

// Reads the confirmations waiting on sock without blocking and counts them; returns how many
// frames it counted.
int tx_confirm_drain(int sock, tx_run* run);

// Whether the send loop reads confirmations now: before a status line (report_due) and after
// every TX_BURST_FRAMES accepted frames, so they never fill the receive buffer and the loop does
// not pay a read for every batch. The loop also reads them after each sleep on a full socket.
bool tx_confirm_due(const tx_run* run, bool report_due);

// The shortest time the bus can take for one frame of the pattern, in nanoseconds: its bits
// without stuff bits, the data phase at data_kbps when the frame switches bit rate. An unknown
// rate (0) counts as 1 Mbit/s, the fastest a classic bus runs.
uint32_t tx_min_frame_ns(const struct canfd_frame& frame, bool fd, int32_t kbps, int32_t data_kbps);

// How long to sleep on a socket whose buffer is full while confirmations are on: the time the bus
// takes at least for half the frames in flight (the kernel wakes a writer at half too), at most
// 128 frames' worth, so the queue never runs dry meanwhile. Stamps arriving at every frame would
// cut a wait on the socket itself short.
int64_t tx_confirm_full_wait_us(const tx_run* run, uint32_t min_frame_ns);

// After the last write: collects the confirmations of the frames still queued until the kernel
// holds none of the socket's frames (each went out or was dropped), two seconds pass without a
// frame going out, or a signal arrives.
void tx_confirm_settle(int sock, tx_run* run);

// Frames the kernel accepted but never handed to the driver (0 when confirmations are off).
uint64_t tx_not_sent(const tx_run* run);

// The summary line for tx_not_sent() frames, only when there are any.
void tx_print_not_sent(FILE* out, const tx_run* run);
