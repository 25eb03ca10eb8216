#include "traffic/bus_load.h"

#include <cstdio>

#include "core/clocks.h"
#include "core/config.h"
#include "core/frame_bits.h"
#include "traffic/device.h"

bus_rates bus_rates_in_force() {
  bus_rates r;
  r.nominal_bps = can_bitrate_set != 0 ? can_bitrate_set : can_bitrate_bps;
  r.data_bps = can_fd_bitrate_set != 0 ? can_fd_bitrate_set : can_fd_bitrate_bps;
  return r;
}

uint64_t frame_bus_ns(const struct canfd_frame& frame, bool fd, const bus_rates& rates) {
  wire_frame w;
  w.extended = (frame.can_id & CAN_EFF_FLAG) != 0;
  w.id = frame.can_id & (w.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  w.fd = fd;
  w.remote = !fd && (frame.can_id & CAN_RTR_FLAG) != 0;
  w.brs = fd && (frame.flags & CANFD_BRS) != 0;
  w.esi = fd && (frame.flags & CANFD_ESI) != 0;
  w.len = frame.len;
  w.data = frame.data;
  return frame_wire_ns(frame_wire_bits(w), rates.nominal_bps, w.brs ? rates.data_bps : 0);
}

void tx_pattern_wire_times(int frames, bool fd, const bus_rates& rates) {
  for (int k = 0; k < frames && k < MAX_RX_DEVICE; k++) device[k].wire_ns = frame_bus_ns(device[k].tx_frame, fd, rates);
}

uint64_t records_bus_ns(int first, int count) {
  uint64_t ns = 0;
  for (int i = first; i < first + count && i < MAX_RX_DEVICE; i++) ns += device[i].count * device[i].wire_ns;
  return ns;
}

void bus_load_begin(bus_load& l) {
  l = bus_load{};
  clock_gettime(CLOCK_MONOTONIC, &l.began);
}

void bus_load_update(bus_load& l, uint64_t bus_ns_now, uint64_t interval_us) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  bus_load_update_at(l, bus_ns_now, interval_us, now);
}

void bus_load_update_at(bus_load& l, uint64_t bus_ns_now, uint64_t interval_us, const struct timespec& now) {
  l.run_s = seconds_between(l.began, now);
  const uint64_t delta = bus_ns_now - l.bus_ns;
  l.second_pct = interval_us > 0 ? 100.0 * static_cast<double>(delta) / (1e3 * static_cast<double>(interval_us)) : 0;
  l.run_pct = l.run_s > 0 ? 100.0 * static_cast<double>(bus_ns_now) / (1e9 * l.run_s) : 0;
  l.bus_ns = bus_ns_now;
}

void bus_load_text(const bus_load& l, char* buf, size_t size) {
  snprintf(buf, size, ", load: %.1f %% (run %.1f %%)", l.second_pct, l.run_pct);
}
