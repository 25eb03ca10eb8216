// The bus's load as the tests count it: the time the frames a test sent (taken by the driver) or
// received occupy on the wire (core/frame_bits.h, at the rates the kernel set), over the time.
// Each pattern record keeps its frame's wire time (device_entry::wire_ns), worked out once when
// the record is made, so that the per-frame path adds nothing: the bus time is summed over the
// records once a second.
#pragma once

#include <linux/can.h>
#include <time.h>

#include <cstdint>

struct bus_rates {
  uint32_t nominal_bps = 0;  // 0: unknown, and so is the load
  uint32_t data_bps = 0;     // data phase; 0 runs it at the nominal rate
};

// The rates in force after the bring-up: what the kernel reports set, else what was asked for.
bus_rates bus_rates_in_force();

// The wire time in ns of frame as sent or received: fd for a CAN FD frame (72-byte buffer), its
// BRS flag then switching the data phase to the data rate.
uint64_t frame_bus_ns(const struct canfd_frame& frame, bool fd, const bus_rates& rates);

// The transmit pattern's wire times, device records [0, frames) from their tx_frame: once, before
// anything is sent.
void tx_pattern_wire_times(int frames, bool fd, const bus_rates& rates);

// Sum of count x wire time over device records [first, first + count) in use or counted.
uint64_t records_bus_ns(int first, int count);

// The load of the last interval and of the run, in per cent of the bus's time.
struct bus_load {
  struct timespec began = {};   // when the test began counting
  double second_pct = 0;
  double run_pct = 0;
  uint64_t bus_ns = 0;          // bus time counted up to the last update
  double run_s = 0;             // seconds the run's figure spans
};

void bus_load_begin(bus_load& l);
// Takes the bus time counted up to now, interval_us after the previous update.
void bus_load_update(bus_load& l, uint64_t bus_ns_now, uint64_t interval_us);
// The same at the moment now on the monotonic clock.
void bus_load_update_at(bus_load& l, uint64_t bus_ns_now, uint64_t interval_us, const struct timespec& now);

// ", load: 49.9 % (run 50.0 %)" into buf: the figure the status lines end with.
void bus_load_text(const bus_load& l, char* buf, size_t size);
