// The device table shared by both tests, and the CAN FD length mapping.
#pragma once

#include <linux/can.h>

#include <cstdint>

constexpr int MAX_RX_DEVICE = 2048;
constexpr int DEVICE_TABLE_SIZE = MAX_RX_DEVICE + 2;
constexpr int ERR_FRAME_RECORD = 2048;
constexpr int WARN_FRAME_RECORD = 2049;
constexpr int MAX_SET = 4;
constexpr uint64_t FREE_RECORD_CAN_ID = CAN_ERR_FLAG;

struct device_entry {
  int32_t ifindex;
  uint64_t can_id;
  uint8_t data_len;
  uint8_t data[64];
  uint64_t count;
  int32_t in_use;
  struct canfd_frame tx_frame;
  uint64_t wire_ns;  // the record's frame on the wire (traffic/bus_load.h); 0 unknown
};

extern device_entry device[DEVICE_TABLE_SIZE];

// Receive test set-up: everything zero, every can_id the free marker, the two reserved records in use.
void device_setup_rx();

uint8_t can_dlc2len(uint8_t dlc);
uint8_t can_len2dlc(uint8_t len);
