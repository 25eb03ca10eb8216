#include "core/frame_bits.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct hand_case {
  const char* what;
  wire_frame frame;
  std::vector<uint8_t> data;
  uint32_t nominal, data_phase, stuff;
};

wire_frame classic(uint32_t id, uint8_t len, bool extended = false, bool remote = false) {
  wire_frame f;
  f.id = id;
  f.len = len;
  f.extended = extended;
  f.remote = remote;
  return f;
}

wire_frame fd(uint32_t id, uint8_t len, bool brs, bool extended = false, bool esi = false) {
  wire_frame f = classic(id, len, extended);
  f.fd = true;
  f.brs = brs;
  f.esi = esi;
  return f;
}

// Worked out bit by bit: the unstuffed stream (SOF up to the end of the CRC for classic frames,
// up to the end of the data for CAN FD), where the runs of five equal bits fall, then the fields
// that are never stuffed (13 bits after a classic CRC: delimiter, ACK, EOF, pause; for CAN FD the
// stuff count, CRC and fixed stuff bits, 4 + 17 + 6 or 4 + 21 + 7, then the delimiter and 11).
// Classic CRCs are given as computed over the unstuffed bits.
const hand_case kHandCases[] = {
    // 34 zeros (SOF, id, RTR, IDE, r0, DLC 0, CRC 0): a stuff bit after each fifth: 6.
    {"standard id 0, no data", classic(0, 0), {}, 34 + 6 + 13, 0, 6},
    // 0 00100100011 000 1000 + 64 zeros + CRC 0x044E (000010001001110): the DLC's 3 zeros, the
    // data's 64 and the CRC's first 4 make one run of 71, with 14 stuff bits; no other reaches 5.
    {"the pattern's first frame, eight zero bytes", classic(0x123, 8), std::vector<uint8_t>(8, 0),
     98 + 14 + 13, 0, 14},
    // 0 10101010101 000 1000, then 0x55 bytes alternate, CRC 0x1B04 (001101100000100): one run of
    // five zeros, in the CRC.
    {"0x55 bytes", classic(0x555, 8), std::vector<uint8_t>(8, 0x55), 98 + 1 + 13, 0, 1},
    // 0 11111111111 000 1000, 64 ones, CRC 0x4C89 (100110010001001): 2 stuff bits in the id,
    // 12 in the data's run of ones, and one more when the CRC's first 1 makes it 65.
    {"0xFF bytes", classic(0x7FF, 8), std::vector<uint8_t>(8, 0xFF), 98 + 15 + 13, 0, 15},
    // 0 11111111111 1 00 1000, no data, CRC 0x20ED (010000011101101): the id's 12 ones with RTR
    // carry 2, the CRC's five zeros 1.
    {"remote request, DLC 8", classic(0x7FF, 8, false, true), {}, 34 + 3 + 13, 0, 3},
    // SOF, 11 zeros, SRR 1, IDE 1, 18 zeros, RTR r1 r0 0, DLC 0, CRC 0x4610 (100011000010000):
    // 54 bits with 7 stuff bits.
    {"extended id 0, no data", classic(0, 0, true), {}, 54 + 7 + 13, 0, 7},
    // 0 01001000110 11 100010101100111100000 0 0 0 1000 + 64 zeros + CRC 0x42BB.
    {"extended, eight zero bytes", classic(0x12345678, 8, true), std::vector<uint8_t>(8, 0),
     118 + 14 + 13, 0, 14},
    // SOF, 11 zeros, RRS, IDE (14 zeros: 2 stuff bits), FDF 1, res 0, BRS 0, ESI 0, DLC 0000:
    // the run of 7 zeros after FDF carries one. 22 bits, 3 dynamic, stuff count 3, CRC-17.
    {"CAN FD id 0, no data, no BRS", fd(0, 0, false), {}, 22 + 3 + 28 + 12, 0, 9},
    // The same with BRS 1: 2 stuff bits up to BRS (17 + 2 at the nominal rate), then ESI and
    // DLC with the one that follows them (6), the 27 bits of stuff count and CRC, and the
    // delimiter at the data rate.
    {"CAN FD id 0, no data, BRS", fd(0, 0, true), {}, 19 + 12, 6 + 28, 9},
    // ESI 1 breaks the run: 0 0 0 0 0 | 1 | ... and the DLC's 4 zeros stay below 5.
    {"CAN FD id 0, no data, BRS, ESI", fd(0, 0, true, false, true), {}, 19 + 12, 5 + 28, 8},
    // BRS 1, ESI 0, DLC 1000, 64 zeros: the DLC's 3 zeros begin a run of 67: 13 stuff bits.
    {"CAN FD 8 zero bytes, BRS", fd(0, 8, true), std::vector<uint8_t>(8, 0), 19 + 12,
     1 + 4 + 64 + 13 + 28, 2 + 13 + 6},
    // res BRS ESI 0 0 0, DLC 1010, 128 zeros: 1 + 128 zeros after the DLC's last 1: 25.
    {"CAN FD 16 zero bytes, no BRS", fd(0, 16, false), std::vector<uint8_t>(16, 0),
     150 + 27 + 28 + 12, 0, 27 + 6},
    // DLC 1011 ends with ones: 160 zeros alone, 32 stuff bits; 20 bytes take CRC-21 (4 + 21 + 7).
    {"CAN FD 20 zero bytes, BRS", fd(0, 20, true), std::vector<uint8_t>(20, 0), 19 + 12,
     1 + 4 + 160 + 32 + 32 + 1, 2 + 32 + 7},
    // DLC 1111, then 512 zeros: 102 stuff bits; stuff count 104 mod 8 = 0.
    {"CAN FD 64 zero bytes, BRS", fd(0, 64, true), std::vector<uint8_t>(64, 0), 19 + 12,
     1 + 4 + 512 + 102 + 32 + 1, 2 + 102 + 7},
    // 0x55 bytes alternate from the DLC's last 1 on: only the arbitration's 2 stuff bits.
    {"CAN FD 64 bytes of 0x55, BRS", fd(0, 64, true), std::vector<uint8_t>(64, 0x55), 19 + 12,
     1 + 4 + 512 + 32 + 1, 2 + 7},
    // SOF, 11 zeros, SRR IDE 11, 18 zeros, RRS FDF res BRS = 0 1 0 1: runs of 12 zeros (2 stuff
    // bits) and 19 (3), then ESI 0, DLC 0000 (one more after the DLC).
    {"CAN FD extended id 0, no data, BRS", fd(0, 0, true, true), {}, 36 + 5 + 12, 5 + 1 + 28, 6 + 6},
};

TEST(FrameBits, HandWorkedFrames) {
  for (const hand_case& c : kHandCases) {
    wire_frame f = c.frame;
    f.data = c.data.data();
    const wire_bits b = frame_wire_bits(f);
    EXPECT_EQ(b.nominal, c.nominal) << c.what;
    EXPECT_EQ(b.data, c.data_phase) << c.what;
    EXPECT_EQ(b.stuff, c.stuff) << c.what;
  }
}

// A CAN FD length the DLC cannot tell goes out as the next one up, padded with zeros.
TEST(FrameBits, FdLengthBetweenDlcStepsIsPadded) {
  const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint8_t twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
  wire_frame a = fd(0x1F, 9, true), b = fd(0x1F, 12, true);
  a.data = nine;
  b.data = twelve;
  EXPECT_EQ(frame_wire_bits(a).total(), frame_wire_bits(b).total());
  EXPECT_EQ(frame_wire_bits(a).data, frame_wire_bits(b).data);
}

TEST(FrameBits, TimeAtTheRates) {
  const struct {
    wire_bits bits;
    uint32_t bps, data_bps;
    uint64_t ns;
  } cases[] = {
      {{53, 0, 6}, 500000, 0, 106000},
      {{53, 0, 6}, 500000, 2000000, 106000},  // no data phase: the data rate plays no part
      {{31, 34, 9}, 500000, 2000000, 62000 + 17000},
      {{31, 34, 9}, 500000, 0, 130000},    // no data rate: all at the nominal rate
      {{47, 0, 0}, 33300, 0, 1411412},     // 1411411.4 rounded up
      {{31, 34, 9}, 0, 2000000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_wire_ns(c.bits, c.bps, c.data_bps), c.ns) << c.bps << " " << c.data_bps;
}

// The second way of counting: the frame as a string of bits, the CRC bit by bit as the standard
// describes its shift register, stuffing by scanning the string, the CAN FD tail built whole.
std::string bits_of(uint32_t value, int width) {
  std::string s;
  for (int i = width - 1; i >= 0; i--) s += ((value >> i) & 1) ? '1' : '0';
  return s;
}

uint32_t crc_of(const std::string& bits, uint32_t poly, int width, uint32_t init) {
  uint32_t reg = init;
  const uint32_t mask = (1U << width) - 1;
  for (char b : bits) {
    const bool next = (b == '1') != (((reg >> (width - 1)) & 1) != 0);
    reg = (reg << 1) & mask;
    if (next) reg ^= poly;
  }
  return reg;
}

// The stuffed string and its stuff bits; a stuff bit is itself the first of the next run.
std::string stuffed(const std::string& bits, int* stuff) {
  std::string out;
  *stuff = 0;
  for (char b : bits) {
    out += b;
    if (out.size() >= 5 && out.compare(out.size() - 5, 5, std::string(5, b)) == 0) {
      out += b == '1' ? '0' : '1';
      ++*stuff;
    }
  }
  return out;
}

wire_bits count_by_string(const wire_frame& f) {
  static const int kLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  std::string head = "0";
  if (f.extended) head += bits_of(f.id >> 18, 11) + "11" + bits_of(f.id & 0x3FFFF, 18);
  else head += bits_of(f.id, 11);
  wire_bits out;
  int stuff = 0;
  if (!f.fd) {
    head += std::string(f.remote ? "1" : "0") + "00" + bits_of(f.len, 4);
    if (!f.remote)
      for (int i = 0; i < f.len; i++) head += bits_of(f.data[i], 8);
    head += bits_of(crc_of(head, 0x4599, 15, 0), 15);
    const std::string wire = stuffed(head, &stuff) + "1" + "1" + "1" + "1111111" + "111";
    out.nominal = static_cast<uint32_t>(wire.size());
    out.stuff = static_cast<uint32_t>(stuff);
    return out;
  }
  head += f.extended ? "0" : "00";  // RRS (and IDE)
  head += std::string("10") + (f.brs ? "1" : "0");
  const std::string up_to_brs = head;
  int dlc = 0;
  while (kLengths[dlc] < f.len) dlc++;
  head += std::string(f.esi ? "1" : "0") + bits_of(static_cast<uint32_t>(dlc), 4);
  for (int i = 0; i < kLengths[dlc]; i++) head += bits_of(i < f.len ? f.data[i] : 0, 8);
  std::string wire = stuffed(head, &stuff);
  const int gray = (stuff % 8) ^ ((stuff % 8) >> 1);
  const std::string count = bits_of(static_cast<uint32_t>(gray), 3) +
                            (__builtin_popcount(static_cast<unsigned>(gray)) % 2 ? "1" : "0");
  const int crc_width = kLengths[dlc] > 16 ? 21 : 17;
  const uint32_t poly = crc_width == 17 ? 0x1685B : 0x102899;
  const std::string covered = wire + count;  // with the dynamic stuff bits
  const std::string tail = count + bits_of(crc_of(covered, poly, crc_width, 1U << (crc_width - 1)), crc_width);
  for (size_t i = 0; i < tail.size(); i++) {
    if (i % 4 == 0) wire += wire.back() == '1' ? '0' : '1';
    wire += tail[i];
  }
  const int fixed = static_cast<int>((tail.size() + 3) / 4);
  wire += "1";  // CRC delimiter
  // The bits up to BRS as they went out: the stuffed prefix, without a stuff bit after BRS.
  int before = 0;
  size_t arbitration = stuffed(up_to_brs, &before).size();
  int before_brs = 0;
  if (stuffed(up_to_brs.substr(0, up_to_brs.size() - 1), &before_brs).size() + 2 == arbitration) arbitration--;
  const uint32_t rest = 1 + 1 + 7 + 3;
  if (f.brs) {
    out.nominal = static_cast<uint32_t>(arbitration) + rest;
    out.data = static_cast<uint32_t>(wire.size() - arbitration);
  } else {
    out.nominal = static_cast<uint32_t>(wire.size()) + rest;
  }
  out.stuff = static_cast<uint32_t>(stuff + fixed);
  return out;
}

TEST(FrameBits, AgreesWithTheBitStringOverRandomFrames) {
  std::mt19937 rng(20270102);
  const uint8_t fd_lengths[] = {0, 1, 5, 8, 9, 12, 15, 16, 17, 20, 24, 31, 32, 48, 64};
  for (int n = 0; n < 40000; n++) {
    wire_frame f;
    f.extended = rng() & 1;
    f.fd = rng() % 3 == 0;
    f.id = static_cast<uint32_t>(rng()) & (f.extended ? 0x1FFFFFFFU : 0x7FFU);
    if (f.fd) {
      f.brs = rng() & 1;
      f.esi = rng() % 4 == 0;
      f.len = fd_lengths[rng() % sizeof(fd_lengths)];
    } else {
      f.remote = rng() % 5 == 0;
      f.len = static_cast<uint8_t>(rng() % 9);
    }
    // Bytes of one kind or at random: stuffing differs most between runs of equal bits and none.
    uint8_t data[64];
    const int kind = static_cast<int>(rng() % 4);
    for (uint8_t& b : data) b = kind == 0 ? 0 : kind == 1 ? 0xFF : static_cast<uint8_t>(rng());
    f.data = data;
    const wire_bits want = count_by_string(f), got = frame_wire_bits(f);
    ASSERT_EQ(got.nominal, want.nominal) << n;
    ASSERT_EQ(got.data, want.data) << n;
    ASSERT_EQ(got.stuff, want.stuff) << n;
  }
}

}  // namespace
