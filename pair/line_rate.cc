#include "pair/line_rate.h"

#include "core/frame_bits.h"

double pattern_line_fps(const burnin_report& tx, bool fd, bool brs, uint32_t bitrate_bps, uint32_t data_bitrate_bps) {
  uint64_t sent = 0;
  for (int i = 0; i < tx.frame_count; i++) sent += tx.frames[i].count;
  double frames = 0, ns = 0;
  for (int i = 0; i < tx.frame_count; i++) {
    const report_frame& f = tx.frames[i];
    wire_frame w;
    w.id = f.id;
    w.extended = f.extended;
    w.remote = f.remote;
    w.fd = fd;
    w.brs = fd && brs;
    w.len = f.len;
    w.data = f.data;
    const double weight = sent > 0 ? static_cast<double>(f.count) : 1.0;
    frames += weight;
    ns += weight * static_cast<double>(frame_wire_ns(frame_wire_bits(w), bitrate_bps, data_bitrate_bps));
  }
  return ns > 0 ? 1e9 * frames / ns : 0;
}
