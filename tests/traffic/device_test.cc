/*
 * Checks the CAN FD conversions between a payload length and its 4-bit code, each way against a
 * table and then chained over every byte value. The last test runs the receive set-up on the
 * global device table and looks at each entry. It leaves that table set up for receiving, so a
 * test that needs other contents must set them itself.
 */
#include "traffic/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace {

TEST(CanFdLength, LengthToCode) {
  const std::pair<int, int> cases[] = {{0, 0},   {1, 1},   {8, 8},   {9, 9},    {12, 9},
                                       {13, 10}, {16, 10}, {17, 11}, {20, 11},  {21, 12},
                                       {24, 12}, {25, 13}, {32, 13}, {33, 14},  {48, 14},
                                       {49, 15}, {64, 15}, {65, 15}, {255, 15}};
  for (auto [len, dlc] : cases) EXPECT_EQ(can_len2dlc(static_cast<uint8_t>(len)), dlc) << len;
}

// The upper bits are dropped: 25 is 0x19, its low bits are 9, and that means 12 bytes.
TEST(CanFdLength, CodeToLengthUsesLowFourBits) {
  const std::pair<int, int> cases[] = {{0, 0},   {5, 5},   {8, 8},   {9, 12},  {10, 16}, {11, 20},
                                       {12, 24}, {13, 32}, {14, 48}, {15, 64}, {16, 0},  {25, 12},
                                       {0xFF, 64}};
  for (auto [dlc, len] : cases) EXPECT_EQ(can_dlc2len(static_cast<uint8_t>(dlc)), len) << dlc;
}

TEST(CanFdLength, RoundTripGivesNextCarriableLength) {
  const uint8_t carriable[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  for (int n = 0; n <= 255; n++) {
    uint8_t want = 64;
    for (uint8_t c : carriable)
      if (c >= n) {
        want = c;
        break;
      }
    EXPECT_EQ(can_dlc2len(can_len2dlc(static_cast<uint8_t>(n))), want) << n;
  }
}

TEST(DeviceTable, ReceiveSetUpLeavesFreePatternsAndReservedCounters) {
  // A table of zeros would hide a field that the set-up forgets to clear.
  memset(device, 0xA5, sizeof(device));  // leftovers of an earlier use
  device_setup_rx();

  device_entry zero_tail;
  memset(&zero_tail, 0, sizeof(zero_tail));
  for (int i = 0; i < DEVICE_TABLE_SIZE; i++) {
    const device_entry& rec = device[i];
    // Entries from MAX_RX_DEVICE on are marked in use, which keeps them apart from the free ones.
    bool reserved = i >= MAX_RX_DEVICE;
    ASSERT_EQ(rec.can_id, 0x20000000u) << i;
    ASSERT_EQ(rec.in_use, reserved ? 1 : 0) << i;
    ASSERT_EQ(rec.ifindex, 0) << i;
    ASSERT_EQ(rec.data_len, 0) << i;
    ASSERT_EQ(rec.count, 0u) << i;
    ASSERT_EQ(memcmp(rec.data, zero_tail.data, sizeof(rec.data)), 0) << i;
    ASSERT_EQ(memcmp(&rec.tx_frame, &zero_tail.tx_frame, sizeof(rec.tx_frame)), 0) << i;
  }
}

}  // namespace
