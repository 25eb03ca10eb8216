/*
 * Defines the run configuration with its starting values; can_device and m_total_timer have no
 * initializer and so start zeroed.
 */
#include "core/config.h"

char can_device[64];
uint32_t can_sender_id = 0;
uint32_t can_sender_type = 0;
uint32_t can_bitrate_bps = 0;
uint32_t can_fd_bitrate_bps = 0;
uint32_t can_bitrate_set = 0;
uint32_t can_fd_bitrate_set = 0;
int64_t can_tx_len = 8;
int32_t can_tx_cycle_delay = 0;
int32_t can_tx_diff_id_nums = 0;
int32_t can_tx_rx_mode = 0;
int32_t can_qlen = 1000;
int32_t is_any_dev = 0;
struct timeval m_total_timer;
