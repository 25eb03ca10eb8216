// The bus's line rate for a transmit test's pattern: how many of its frames a second the bus
// carries back to back, each frame taking its bits on the wire (core/frame_bits.h).
#pragma once

#include <cstdint>

#include "report/report.h"

// Frames per second of the pattern of `tx` (the transmit test's report) as CAN FD frames or
// classic ones, with BRS or not, at the rates in bit/s. Each frame weighs as often as it went out;
// a pattern sent not at all, each frame once. 0 without frames or a nominal rate.
double pattern_line_fps(const burnin_report& tx, bool fd, bool brs, uint32_t bitrate_bps, uint32_t data_bitrate_bps);

// Seconds the frames of `tx` took on the bus: each pattern frame's count x its time on the wire at
// these rates. 0 without frames or a nominal rate.
double pattern_bus_seconds(const burnin_report& tx, bool fd, bool brs, uint32_t bitrate_bps, uint32_t data_bitrate_bps);

// The bus's load from the frames' time on the wire over the window that counted them: both
// verdicts'. A transmit test counts a frame once its driver took it, and an adapter sends what it
// still held at the test's end after it, so the time can be longer than the window: the part
// beyond it goes to *past_end_s, and the load, never above 1, covers the rest. 0 and 0 without a
// window.
void bus_window_load(double bus_time_s, double window_s, double* load, double* past_end_s);
