// Decisions of the bit-rate and controller-mode reconciliation, kept apart from the link I/O.
#pragma once

#include <linux/can/netlink.h>

#include "canlink/canlink.h"

#include <cstdint>
#include <cstdio>

// Each check prints its lines for a read just made (ok tells whether it succeeded; a failed read
// leaves the value 0) and says whether the interface must be stopped, reconfigured and started
// again. Requested rates are in kbit/s.
bool nominal_needs_reset(const char* name, bool ok, uint32_t bitrate, int32_t bitrate_kbps, FILE* out);
bool data_needs_reset(const char* name, bool ok, uint32_t fd_bitrate, int32_t fd_bitrate_kbps,
                      FILE* out);
bool state_needs_reset(bool ok, uint32_t state);

// The controller-mode change a reset sends: listen-only and one-shot off, bus-error reporting
// on, each only for a mode the controller supports. Where the kernel reports the supported
// modes the mask names exactly the bits that change. Where it does not, the rules test the mask
// word as read instead, and the mask word goes back as read; all other flags always do.
struct can_ctrlmode reset_ctrlmode(const struct can_ctrlmode_info& info);

// Kilobit value times 1000 in 32-bit arithmetic, as the kernel request carries it.
uint32_t kbps_to_bps(int32_t kbps);
