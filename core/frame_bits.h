// How long a frame occupies the bus: its bits on the wire, stuff bits included, and the time they
// take at the controller's rates. Every figure that speaks of the bus's time or load takes it from
// here, so the test's own figures, the verdicts and the lab's emulated bus agree with a real bus.
//
// The bits counted, from the start of frame to the end of the pause after it:
// - classic frames: SOF, the arbitration field (base identifier, RTR, or SRR, IDE, identifier
//   extension and RTR for an extended frame), the control field (IDE or r1, r0, DLC), the data
//   (none for a remote frame) and the CRC-15 sequence, with a stuff bit after every five equal
//   bits over all of these (a stuff bit counts towards the next run of equal bits, and one is also
//   due after the fifth equal bit that ends the CRC sequence);
// - CAN FD frames: SOF, the arbitration field (RRS in place of RTR), the control field (IDE or
//   RRS, FDF, res, BRS, ESI, DLC) and the data with the same stuffing up to the end of the data
//   (a fifth equal bit that ends the data is followed by its stuff bit, counted in the stuff
//   count, before the fixed one); then the stuff count (the dynamic stuff bits modulo 8,
//   Gray-coded, and its even parity bit) and the CRC (17 bits up to 16 data bytes, 21 above) with
//   a fixed stuff bit before the stuff count and after every fourth bit of the two; the CRC's
//   value does not change the length there;
// - both: CRC delimiter, ACK slot, ACK delimiter, end of frame (7) and the interframe space (3),
//   never stuffed.
// Without error frames, overload frames or a suspended transmission.
//
// The data phase of a frame with BRS set runs at the data bit rate: the bits after BRS up to and
// with the CRC delimiter. The rate switches at the sample point of BRS and back at that of the
// CRC delimiter, so taking BRS whole at the nominal rate and the delimiter whole at the data rate
// gives the exact time whatever the sample points.
#pragma once

#include <cstdint>

struct wire_frame {
  uint32_t id = 0;  // 11 or 29 bits, without flags
  bool extended = false;
  bool remote = false;  // classic only: a CAN FD frame has no remote form
  bool fd = false;
  bool brs = false;  // CAN FD only
  bool esi = false;  // CAN FD only
  // Classic: 0 to 8 (more is taken as 8). CAN FD: a length between two the DLC can tell is sent
  // as the next one up, padded with zero bytes, as the kernel pads it.
  uint8_t len = 0;
  const uint8_t* data = nullptr;  // len bytes; not read for a remote frame
};

struct wire_bits {
  uint32_t nominal = 0;  // bits at the nominal bit rate
  uint32_t data = 0;     // bits at the data bit rate: 0 unless a CAN FD frame with BRS
  uint32_t stuff = 0;    // of those, the stuff bits, dynamic and fixed
  uint32_t total() const { return nominal + data; }
};

wire_bits frame_wire_bits(const wire_frame& f);

// The time in ns at the rates in bit/s, each phase rounded up. A data rate of 0 runs the data
// phase at the nominal rate; a nominal rate of 0 gives 0.
uint64_t frame_wire_ns(const wire_bits& bits, uint32_t bitrate_bps, uint32_t data_bitrate_bps);
