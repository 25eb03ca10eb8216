// Decisions of the bit-rate and controller-mode reconciliation, kept apart from the link I/O.
#pragma once

#include <linux/can/netlink.h>

#include "canlink/canlink.h"

#include <cstdint>
#include <cstdio>

// Each check prints its lines for a read just made (ok tells whether it succeeded; a failed read
// leaves the value 0) and says whether the interface must be stopped, reconfigured and started
// again. Rates in bit/s.
bool nominal_needs_reset(const char* name, bool ok, uint32_t bitrate, uint32_t asked_bps, FILE* out);
bool data_needs_reset(const char* name, bool ok, uint32_t fd_bitrate, uint32_t asked_bps, FILE* out);
bool state_needs_reset(bool ok, uint32_t state);

// The controller-mode change a reset sends: listen-only and one-shot off, bus-error reporting
// on, each only for a mode the controller supports. Where the kernel reports the supported
// modes the mask names exactly the bits that change. Where it does not, the rules test the mask
// word as read instead, and the mask word goes back as read; all other flags always do.
struct can_ctrlmode reset_ctrlmode(const struct can_ctrlmode_info& info);

// Why the bring-up must leave an interface alone, as one line without its end, written into
// line; an empty line when it may go on. found: whether the interface exists; modes: its
// controller modes where it has them (supported_known false otherwise). Rates in bit/s.
void interface_refusal(const char* name, bool found, const struct link_identity& id,
                       const struct can_ctrlmode_info& modes, uint32_t bitrate_bps,
                       uint32_t fd_bitrate_bps, char* line, size_t size);

// The settings a failed bring-up puts back, as read before the first change.
struct link_settings {
  bool up;
  bool bittiming_known;
  struct can_bittiming bt;
  bool fd_bittiming_known;
  struct can_bittiming dbt;
  bool modes_known;
  struct can_ctrlmode_info modes;
};
// The timings a restore sends: the kernel takes either a bit rate to calculate from or the time
// quantum and segments as read, never both. False when there is nothing to send (never set).
bool restore_timing(const struct can_bittiming& read, struct can_bittiming* out);
// The controller-mode change that turns the modes now in force back into those found; false
// when nothing needs to change or the kernel does not say which modes may change.
bool restore_ctrlmode(const struct can_ctrlmode_info& found, const struct can_ctrlmode_info& now,
                      struct can_ctrlmode* out);

// "can0: asked 300000 bit/s, set 296296 (-1.2 %)" when the controller could not hit the rate
// exactly (what says which rate: "" or "data "), else an empty line.
void rate_difference(const char* name, const char* what, uint32_t asked, uint32_t set, char* line,
                     size_t size);

// After a failed bring-up, the first line that said why ("lo is not a CAN interface"), for the
// report; "" when none did.
struct bringup_failure_line {
  char text[256] = "";
};

// Prints a line that says why the bring-up fails, to standard output (stream: standard error) and
// keeps the first such line in why.
__attribute__((format(printf, 3, 4))) void bringup_note_failure(bringup_failure_line& why, FILE* stream,
                                                                const char* fmt, ...);

// Brings bit rates and state in line with the run configuration; 0 to go on, -1 on failure (its
// first line kept in why).
int reconcile_canbus(const char* name, bringup_failure_line& why);
