#include "pair/test_rates.h"

namespace {

// The frames a transmit test sends at these rates: CAN FD when there is a data bit rate, with
// the bit-rate switch when it differs from the nominal one.
struct frame_kind {
  bool fd;
  bool brs;
};

frame_kind frames_at(uint32_t bps, uint32_t data_bps) { return {data_bps != 0, data_bps != 0 && data_bps != bps}; }

}  // namespace

std::string transmit_rate_argument(const pair_args& a, uint32_t port_bps, uint32_t port_data_bps) {
  const frame_kind kept = frames_at(port_bps, port_data_bps);
  const frame_kind asked = frames_at(a.bitrate_bps, a.fd_bitrate_bps);
  if (kept.fd == asked.fd && kept.brs == asked.brs) return "0//" + std::to_string(a.data_size);
  return a.bitrate;
}
