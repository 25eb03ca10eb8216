/*
 * Turns the frame counts of a transmit report into nanoseconds on the wire, giving a total time or
 * a frame rate; bus_window_load then divides such a time into a window's load and the excess.
 */
#include "pair/line_rate.h"

#include "core/frame_bits.h"

namespace {

wire_frame as_sent(const report_frame& f, bool fd, bool brs) {
  wire_frame w;
  w.id = f.id;
  w.extended = f.extended;
  w.remote = f.remote;
  w.fd = fd;
  // Bit-rate switching exists only in CAN FD frames, so brs counts for nothing without fd.
  w.brs = fd && brs;
  w.len = f.len;
  w.data = f.data;
  return w;
}

}  // namespace

double pattern_bus_seconds(const burnin_report& tx, bool fd, bool brs, uint32_t bitrate_bps, uint32_t data_bitrate_bps) {
  double ns = 0;
  for (int i = 0; i < tx.frame_count; i++)
    ns += static_cast<double>(tx.frames[i].count) *
          static_cast<double>(frame_wire_ns(frame_wire_bits(as_sent(tx.frames[i], fd, brs)), bitrate_bps, data_bitrate_bps));
  return ns / 1e9;
}

double pattern_line_fps(const burnin_report& tx, bool fd, bool brs, uint32_t bitrate_bps, uint32_t data_bitrate_bps) {
  uint64_t sent = 0;
  for (int i = 0; i < tx.frame_count; i++) sent += tx.frames[i].count;
  double frames = 0, ns = 0;
  for (int i = 0; i < tx.frame_count; i++) {
    const report_frame& f = tx.frames[i];
    const wire_frame w = as_sent(f, fd, brs);
    // Counts 3 and 1 at 100000 and 200000 ns give 4 frames in 500000 ns, 8000 a second; with both
    // counts 0 the weights are 1 and 1.
    const double weight = sent > 0 ? static_cast<double>(f.count) : 1.0;
    frames += weight;
    ns += weight * static_cast<double>(frame_wire_ns(frame_wire_bits(w), bitrate_bps, data_bitrate_bps));
  }
  return ns > 0 ? 1e9 * frames / ns : 0;
}

void bus_window_load(double bus_time_s, double window_s, double* load, double* past_end_s) {
  *load = 0;
  *past_end_s = 0;
  if (window_s <= 0 || bus_time_s <= 0) return;
  *past_end_s = bus_time_s > window_s ? bus_time_s - window_s : 0;
  *load = (bus_time_s - *past_end_s) / window_s;
}
