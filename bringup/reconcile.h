// Decisions of the bit-rate and controller-mode reconciliation, kept apart from the link I/O.
#pragma once

#include <linux/can/netlink.h>

#include <cstdint>
#include <cstdio>

// Each check prints its lines for a read just made (ok tells whether it succeeded; a failed read
// leaves the value 0) and says whether the interface must be stopped, reconfigured and started
// again. Requested rates are in kbit/s.
bool nominal_needs_reset(const char* name, bool ok, uint32_t bitrate, int32_t bitrate_kbps, FILE* out);
bool data_needs_reset(const char* name, bool ok, uint32_t fd_bitrate, int32_t fd_bitrate_kbps,
                      FILE* out);
bool state_needs_reset(bool ok, uint32_t state);

// Clears listen-only and one-shot and sets bus-error reporting, each only where the mask word
// names it; the mask word and all other flags go back as read.
void adjust_ctrlmode(struct can_ctrlmode* cm);

// Kilobit value times 1000 in 32-bit arithmetic, as the kernel request carries it.
uint32_t kbps_to_bps(int32_t kbps);
