/*
 * Holds the global record table, its reset for a receive run, and the lookups that convert between
 * CAN FD length codes and byte counts.
 */
#include "traffic/device.h"

#include <cstring>

device_entry device[DEVICE_TABLE_SIZE];

// CAN FD data length codes (ISO 11898-1).
static const uint8_t dlc2len[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// Entry n is the smallest code whose length holds n bytes: 10 gives code 9, which stands for 12
// bytes.
static const uint8_t len2dlc[65] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,                            // 0..8
    9,  9,  9,  9,                                                // 9..12
    10, 10, 10, 10,                                               // 13..16
    11, 11, 11, 11,                                               // 17..20
    12, 12, 12, 12,                                               // 21..24
    13, 13, 13, 13, 13, 13, 13, 13,                               // 25..32
    14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,  // 33..48
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,  // 49..64
};

void device_setup_rx() {
  memset(device, 0, sizeof(device));
  // Has to follow the memset, which would wipe the marker and leave 0, a valid identifier.
  for (auto& rec : device) rec.can_id = FREE_RECORD_CAN_ID;
  device[ERR_FRAME_RECORD].in_use = 1;
  device[WARN_FRAME_RECORD].in_use = 1;
}

uint8_t can_dlc2len(uint8_t dlc) { return dlc2len[dlc & 0x0F]; }

uint8_t can_len2dlc(uint8_t len) {
  if (len > 64) return 15;
  return len2dlc[len];
}
