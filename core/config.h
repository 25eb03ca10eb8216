// Process-wide run configuration, filled from the command line and by the bring-up.
#pragma once

#include <sys/time.h>

#include <cstdint>

extern char can_device[64];
extern uint32_t can_sender_id;
extern uint32_t can_sender_type;
// Asked for, in bit/s: the command line gives kbit/s with up to three decimals (33.3 kbit/s).
extern uint32_t can_bitrate_bps;     // 0 keeps the interface's own rates
extern uint32_t can_fd_bitrate_bps;  // 0 means classic CAN
// bit/s the kernel reports in force after the bring-up (0 where unknown); may differ from the
// rates asked for where the controller cannot hit them exactly.
extern uint32_t can_bitrate_set;
extern uint32_t can_fd_bitrate_set;
extern int64_t can_tx_len;
extern int32_t can_tx_cycle_delay;  // microseconds; 0 selects batch sending
extern int32_t can_tx_diff_id_nums;
extern int32_t can_tx_rx_mode;    // 1 receive, 2 transmit
extern int32_t can_qlen;
extern int32_t is_any_dev;
extern struct timeval m_total_timer;
