#include "traffic/sequence_payload.h"

#include <gtest/gtest.h>
#include <linux/can.h>

#include <cstring>
#include <string>

#include "core/frame_hex_text.h"

namespace {

std::string hex(const uint8_t* data, size_t len) {
  char text[2 * 64 + 1];
  hex_text(data, len, text);
  return text;
}

// Sender and receiver of different builds must agree byte for byte: these were computed from the
// layout as its header describes it, apart from this code.
TEST(SequencePayload, LayoutBytes) {
  struct {
    uint32_t can_id;
    uint64_t counter;
    uint8_t len;
    const char* bytes;
  } cases[] = {
      {0x123, 0, 8, "00000000147B9CEC"},
      {0x123, 0x100000007ull, 12, "070000008B1B92F1CDBE0B67"},  // only the low 32 bits in front
      {CAN_EFF_FLAG | 0x123, 1, 8, "01000000C4161CAA"},
      {CAN_EFF_FLAG | CAN_RTR_FLAG | 0x123, 1, 8, "01000000C4161CAA"},  // flags but the extended one ignored
      {0x123, 0x04030201, 4, "01020304"},
  };
  for (const auto& c : cases) {
    uint8_t data[64];
    sequence_payload(c.can_id, c.counter, data, c.len);
    EXPECT_EQ(hex(data, c.len), c.bytes) << std::hex << c.can_id << " " << c.counter;
    EXPECT_TRUE(sequence_payload_matches(c.can_id, c.counter, data, c.len));
  }
}

// A shorter frame carries the first bytes of a longer one's payload; identifiers, counters and
// the two identifier kinds all give other bytes.
TEST(SequencePayload, PrefixAndDistinctTails) {
  uint8_t full[64], part[8], other[64];
  sequence_payload(0x124, 77, full, 64);
  sequence_payload(0x124, 77, part, 8);
  EXPECT_EQ(memcmp(full, part, 8), 0);
  const struct {
    uint32_t can_id;
    uint64_t counter;
  } others[] = {{0x125, 77}, {0x124, 78}, {CAN_EFF_FLAG | 0x124, 77}, {0x124, 77 + (1ull << 32)}};
  for (const auto& o : others) {
    sequence_payload(o.can_id, o.counter, other, 64);
    EXPECT_NE(memcmp(full + 4, other + 4, 60), 0) << std::hex << o.can_id << " " << o.counter;
    EXPECT_FALSE(sequence_payload_matches(0x124, 77, other, 64));
  }
}

// Any one byte changed, at any place of a 64-byte frame, fails the check.
TEST(SequencePayload, EveryByteIsChecked) {
  uint8_t data[64];
  sequence_payload(0x7FF, 123456789, data, 64);
  ASSERT_TRUE(sequence_payload_matches(0x7FF, 123456789, data, 64));
  for (int i = 0; i < 64; i++) {
    data[i] ^= 0x10;
    EXPECT_FALSE(sequence_payload_matches(0x7FF, 123456789, data, 64)) << i;
    data[i] ^= 0x10;
  }
  EXPECT_EQ(sequence_counter_low(data), 123456789u);
}

// The full counter from its low 32 bits: the nearest to the one expected, never below 0.
TEST(SequencePayload, CounterExtension) {
  constexpr uint64_t wrap = 1ull << 32;
  struct {
    uint32_t low;
    uint64_t expected;
    uint64_t counter;
  } cases[] = {
      {5, 5, 5},
      {9, 5, 9},
      {4, 5, 4},
      {0, wrap - 1, wrap},                      // past the wrap
      {0xFFFFFFFFu, wrap, wrap - 1},            // late across it
      {3, 7 * wrap + 5, 7 * wrap + 3},
      {2, 7 * wrap - 2, 7 * wrap + 2},
      {0x7FFFFFFFu, 0, 0x7FFFFFFFu},            // the furthest ahead
      {0x80000000u, 1ull << 31, 1ull << 31},
      {0, 1ull << 31, 0},                       // the furthest behind
      {0xFFFFFFF0u, 5, 0xFFFFFFF0u},            // below 0 is not a counter: ahead instead
      {0x80000000u, wrap + 0x80000000u + 1, wrap + 0x80000000u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sequence_counter_extend(c.low, c.expected), c.counter)
        << std::hex << c.low << " near " << c.expected;
}

}  // namespace
