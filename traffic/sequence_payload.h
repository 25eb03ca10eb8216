// The payload of a frame in sequence mode. Every identifier the transmit test sends carries its
// own 64-bit counter, 0 for its first frame and one more for each frame after; the payload is a
// fixed function of (identifier, counter) and the length, so the receiver can check every byte:
//   bytes 0-3: the counter's low 32 bits, little-endian;
//   bytes 4 on: the bytes of a splitmix64 generator's outputs, each output little-endian, the
//   generator seeded with counter XOR (can_id * 0x9E3779B97F4A7C15), can_id with the extended
//   flag and without the remote flag (so standard 0x123 and extended 0x00000123 differ).
// A frame of length L holds the first L bytes of that; L is at least SEQUENCE_MIN_LEN.
//
// The receiver sees only the low 32 bits of a counter. It takes the full counter as the one with
// those low bits nearest to the counter it expects next (mod 2^32: within 2^31 below or
// 2^31 - 1 above it), so a stream runs on past 2^32 frames without a break; a counter that
// would come out below 0 is taken 2^32 higher instead. A stream's first frame gives its low 32
// bits as they are: a receiver started after a sender's counter passed 2^32 names counters
// short by a multiple of 2^32, while its counts stay right.
#pragma once

#include <cstdint>

constexpr uint8_t SEQUENCE_MIN_LEN = 4;

// The first len bytes (at most 64) of the payload of (can_id, counter) into data.
void sequence_payload(uint32_t can_id, uint64_t counter, uint8_t* data, uint8_t len);

// Whether data's first len bytes are those of (can_id, counter)'s payload, the counter bytes
// included (those of the first four that len covers).
bool sequence_payload_matches(uint32_t can_id, uint64_t counter, const uint8_t* data, uint8_t len);

// The counter's low 32 bits as a payload carries them: len must be at least SEQUENCE_MIN_LEN.
uint32_t sequence_counter_low(const uint8_t* data);

// The full counter whose low 32 bits are low, nearest to expected (see above).
uint64_t sequence_counter_extend(uint32_t low, uint64_t expected);
