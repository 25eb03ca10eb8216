// Reading and changing CAN interface settings over rtnetlink.
// Every operation returns 0 on success and -1 on failure, reported on standard error.
#pragma once

#include <linux/can/netlink.h>

#include <cstdint>

int can_do_start(const char* name);
int can_do_stop(const char* name);
int can_do_restart(const char* name);

int can_set_restart_ms(const char* name, uint32_t restart_ms);
int can_set_ctrlmode(const char* name, struct can_ctrlmode* cm);
int can_set_bittiming(const char* name, struct can_bittiming* bt);
int can_set_fd_bittiming(const char* name, struct can_bittiming* dbt);
int can_set_bitrate(const char* name, uint32_t bitrate);
int can_set_bitrate_samplepoint(const char* name, uint32_t bitrate, uint32_t sample_point);
int can_set_fd_bitrate(const char* name, uint32_t bitrate, uint32_t data_bitrate);
int can_set_fd_bitrate_samplepoint(const char* name, uint32_t data_bitrate, uint32_t sample_point);

// Bit timing, data bit timing and controller modes in one change (each may be absent), as the
// kernel needs them together to switch CAN FD mode.
int can_set_timing_and_modes(const char* name, struct can_bittiming* bt, struct can_bittiming* dbt,
                             struct can_ctrlmode* cm);

int can_get_state(const char* name, uint32_t* state);
int can_get_restart_ms(const char* name, uint32_t* restart_ms);
int can_get_bittiming(const char* name, struct can_bittiming* bt);
int can_get_fd_bittiming(const char* name, struct can_bittiming* dbt);
int can_get_ctrlmode(const char* name, struct can_ctrlmode* cm);

// The controller modes as one query reads them: the kernel's controller-mode record (it fills
// in the flags word, the active modes, and leaves the mask word 0) and, from kernels that report
// them, the modes the controller supports.
struct can_ctrlmode_info {
  struct can_ctrlmode cm;
  uint32_t supported;
  bool supported_known;  // false: the kernel does not report them (older kernels)
};
int can_get_ctrlmode_info(const char* name, struct can_ctrlmode_info* info);
int can_get_clock(const char* name, struct can_clock* clock);
int can_get_bittiming_const(const char* name, struct can_bittiming_const* btc);
int can_get_berr_counter(const char* name, struct can_berr_counter* bc);
int can_get_device_stats(const char* name, struct can_device_stats* cds);

// What the bring-up must know of an interface before it changes anything on it.
struct link_identity {
  uint16_t type;    // device type (ARPHRD_CAN for every CAN interface)
  uint32_t flags;   // IFF_UP and the rest
  uint32_t mtu;
  uint32_t txqlen;
  char kind[16];    // link kind: "can" for a controller with bit timing, "vcan", ...; "" if none
};
// 0 when an interface of that name exists; -1, quietly, when none does or the dump fails.
int can_get_link_identity(const char* name, struct link_identity* id);
