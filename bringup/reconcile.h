// Decisions of the bit-rate and controller-mode reconciliation, kept apart from the link I/O.
#pragma once

#include <linux/can/netlink.h>

#include <cstdint>
#include <cstdio>

// What was read from the interface before deciding; a failed read leaves its value 0.
struct link_reading {
  bool bittiming_ok;
  uint32_t bitrate;        // bit/s
  bool fd_bittiming_ok;
  uint32_t fd_bitrate;     // bit/s
  bool state_ok;
  uint32_t state;
};

// Prints the comparison lines for the requested rates (kbit/s) and returns whether the
// interface must be stopped, reconfigured and started again.
bool reset_needed(const char* name, int32_t bitrate_kbps, int32_t fd_bitrate_kbps,
                  const link_reading& read, FILE* out);

// Clears listen-only and one-shot and sets bus-error reporting, each only where the mask word
// names it; the mask word and all other flags go back as read.
void adjust_ctrlmode(struct can_ctrlmode* cm);

// Kilobit value times 1000 in 32-bit arithmetic, as the kernel request carries it.
uint32_t kbps_to_bps(int32_t kbps);
