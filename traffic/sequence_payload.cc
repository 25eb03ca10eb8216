#include "traffic/sequence_payload.h"

#include <linux/can.h>

namespace {

constexpr uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ull;

uint64_t splitmix64_next(uint64_t* state) {
  uint64_t z = (*state += GOLDEN_GAMMA);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t seed(uint32_t can_id, uint64_t counter) {
  const uint32_t key = can_id & (CAN_EFF_FLAG | CAN_EFF_MASK);
  return counter ^ (static_cast<uint64_t>(key) * GOLDEN_GAMMA);
}

}  // namespace

void sequence_payload(uint32_t can_id, uint64_t counter, uint8_t* data, uint8_t len) {
  if (len > CANFD_MAX_DLEN) len = CANFD_MAX_DLEN;
  const uint8_t head = len < SEQUENCE_MIN_LEN ? len : SEQUENCE_MIN_LEN;
  for (uint8_t i = 0; i < head; i++) data[i] = static_cast<uint8_t>(counter >> (8 * i));
  uint64_t state = seed(can_id, counter);
  for (uint8_t i = SEQUENCE_MIN_LEN; i < len; i += 8) {
    const uint64_t word = splitmix64_next(&state);
    for (uint8_t k = 0; k < 8 && i + k < len; k++) data[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
}

bool sequence_payload_matches(uint32_t can_id, uint64_t counter, const uint8_t* data, uint8_t len) {
  uint8_t want[CANFD_MAX_DLEN];
  if (len > CANFD_MAX_DLEN) return false;
  sequence_payload(can_id, counter, want, len);
  uint8_t differ = 0;
  for (uint8_t i = 0; i < len; i++) differ |= static_cast<uint8_t>(want[i] ^ data[i]);
  return differ == 0;
}

uint32_t sequence_counter_low(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

uint64_t sequence_counter_extend(uint32_t low, uint64_t expected) {
  // The signed distance mod 2^32 from the expected counter's low bits.
  const int32_t ahead = static_cast<int32_t>(low - static_cast<uint32_t>(expected));
  if (ahead < 0 && static_cast<uint64_t>(-static_cast<int64_t>(ahead)) > expected)
    return expected + static_cast<uint64_t>(static_cast<int64_t>(ahead) + (int64_t{1} << 32));
  return expected + static_cast<uint64_t>(static_cast<int64_t>(ahead));
}
