#include "core/frame_bits.h"

namespace {

// Never stuffed: the CRC delimiter, then ACK slot and delimiter, EOF and the pause.
constexpr uint32_t kDelimiterBits = 1;
constexpr uint32_t kAfterDelimiterBits = 1 + 1 + 7 + 3;

constexpr uint32_t kCrc15Poly = 0x4599;

// The receive test in sequence mode times every frame it reads: the data bytes, most of a frame,
// go a byte at a time through two tables worked out at compile time (the classic CRC's step over
// eight bits, and the stuffing of eight bits from each state of the run of equal bits) rather
// than a bit at a time.
struct crc15_table {
  uint16_t next[256] = {};
  constexpr crc15_table() {
    for (uint32_t byte = 0; byte < 256; byte++) {
      uint32_t crc = byte << 7;
      for (int i = 0; i < 8; i++) crc = (crc & 0x4000) != 0 ? ((crc << 1) ^ kCrc15Poly) & 0x7FFF : (crc << 1) & 0x7FFF;
      next[byte] = static_cast<uint16_t>(crc);
    }
  }
};

// A run state: the last bit sent (stuff bits included) and how many equal bits end with it, 1 to
// 4; state = last * 4 + run - 1.
struct stuff_step {
  uint8_t stuff = 0;  // stuff bits the byte's bits brought
  uint8_t state = 0;  // the run state after them
};

struct stuff_table {
  stuff_step next[8][256] = {};
  constexpr stuff_table() {
    for (int state = 0; state < 8; state++) {
      for (int byte = 0; byte < 256; byte++) {
        int last = state / 4, run = state % 4 + 1, stuff = 0;
        for (int i = 7; i >= 0; i--) {
          const int bit = (byte >> i) & 1;
          run = bit == last ? run + 1 : 1;
          last = bit;
          if (run == 5) {
            stuff++;
            last = !bit;
            run = 1;
          }
        }
        next[state][byte] = {static_cast<uint8_t>(stuff), static_cast<uint8_t>(last * 4 + run - 1)};
      }
    }
  }
};

constexpr crc15_table kCrc15;
constexpr stuff_table kStuff;

// Counts the bits of the dynamically stuffed part as they go out, and keeps the classic CRC
// over the bits before stuffing.
struct stuffed_stream {
  uint32_t bits = 0;
  uint32_t stuff = 0;
  int last = -1;
  int run = 0;
  uint32_t crc15 = 0;

  // True when a stuff bit followed this one.
  bool put(int bit) {
    bits++;
    run = bit == last ? run + 1 : 1;
    last = bit;
    if (run < 5) return false;
    bits++;
    stuff++;
    last = !bit;
    run = 1;
    return true;
  }
  // A bit before the CRC: the classic CRC covers it.
  bool put_crc(int bit) {
    const bool feedback = (bit ^ (crc15 >> 14)) & 1;
    crc15 = (crc15 << 1) & 0x7FFF;
    if (feedback) crc15 ^= kCrc15Poly;
    return put(bit);
  }
  void put_field(uint32_t value, int width) {
    for (int i = width - 1; i >= 0; i--) put_crc((value >> i) & 1);
  }
  // Eight bits covered by the CRC, most significant first, after at least one bit (SOF).
  void put_byte(uint8_t byte) {
    crc15 = ((crc15 << 8) & 0x7FFF) ^ kCrc15.next[((crc15 >> 7) ^ byte) & 0xFF];
    const stuff_step step = kStuff.next[last * 4 + run - 1][byte];
    bits += 8 + step.stuff;
    stuff += step.stuff;
    last = step.state / 4;
    run = step.state % 4 + 1;
  }
};

constexpr uint8_t kFdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

uint8_t fd_dlc(uint8_t len) {
  for (uint8_t dlc = 0; dlc < 16; dlc++)
    if (kFdLengths[dlc] >= len) return dlc;
  return 15;
}

// SOF and the identifier fields up to the bit that tells a remote frame (RTR, or RRS in CAN FD).
void put_arbitration(stuffed_stream& s, const wire_frame& f, int remote_bit) {
  s.put_crc(0);
  if (f.extended) {
    const uint32_t id = f.id & 0x1FFFFFFFU;
    s.put_field(id >> 18, 11);
    s.put_field(0b11, 2);  // SRR, IDE
    s.put_field(id & 0x3FFFFU, 18);
  } else {
    s.put_field(f.id & 0x7FFU, 11);
  }
  s.put_crc(remote_bit);
  if (!f.extended) s.put_crc(0);  // IDE
}

}  // namespace

wire_bits frame_wire_bits(const wire_frame& f) {
  stuffed_stream s;
  wire_bits out;
  if (!f.fd) {
    const uint8_t len = f.len > 8 ? 8 : f.len;
    put_arbitration(s, f, f.remote);
    if (f.extended) s.put_crc(0);  // r1
    s.put_crc(0);                  // r0
    s.put_field(len, 4);
    if (!f.remote)
      for (uint8_t i = 0; i < len; i++) s.put_byte(f.data[i]);
    const uint32_t crc = s.crc15;
    for (int i = 14; i >= 0; i--) s.put((crc >> i) & 1);
    out.nominal = s.bits + kDelimiterBits + kAfterDelimiterBits;
    out.stuff = s.stuff;
    return out;
  }

  put_arbitration(s, f, 0);
  s.put_crc(1);  // FDF
  s.put_crc(0);  // res
  const bool stuffed_after_brs = s.put_crc(f.brs);
  const uint32_t arbitration_bits = s.bits - (stuffed_after_brs ? 1 : 0);
  s.put_crc(f.esi);
  const uint8_t dlc = fd_dlc(f.len);
  s.put_field(dlc, 4);
  const uint8_t len = kFdLengths[dlc];
  for (uint8_t i = 0; i < len; i++) s.put_byte(i < f.len ? f.data[i] : 0);

  // Stuff count and CRC: a fixed stuff bit before them and after every fourth of their bits.
  const uint32_t crc_bits = len > 16 ? 21 : 17;
  const uint32_t counted_bits = 4 + crc_bits;
  const uint32_t fixed_stuff = 1 + (counted_bits - 1) / 4;
  const uint32_t all_bits = s.bits + counted_bits + fixed_stuff + kDelimiterBits;
  out.stuff = s.stuff + fixed_stuff;
  if (f.brs) {
    out.nominal = arbitration_bits + kAfterDelimiterBits;
    out.data = all_bits - arbitration_bits;
  } else {
    out.nominal = all_bits + kAfterDelimiterBits;
  }
  return out;
}

uint64_t frame_wire_ns(const wire_bits& bits, uint32_t bitrate_bps, uint32_t data_bitrate_bps) {
  if (bitrate_bps == 0) return 0;
  const uint64_t data_rate = data_bitrate_bps != 0 ? data_bitrate_bps : bitrate_bps;
  const auto ns = [](uint64_t n, uint64_t rate) { return (n * 1000000000ULL + rate - 1) / rate; };
  return ns(bits.nominal, bitrate_bps) + (bits.data != 0 ? ns(bits.data, data_rate) : 0);
}
