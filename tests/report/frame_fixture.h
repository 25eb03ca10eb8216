// A report frame as a test writes it down: identifier, data bytes, count, and its flags.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "report/report.h"

inline report_frame frame(uint32_t id, std::vector<uint8_t> data, uint64_t count, bool extended = false,
                          bool remote = false) {
  report_frame f{};
  f.id = id;
  f.extended = extended;
  f.remote = remote;
  f.len = static_cast<uint8_t>(data.size());
  if (!data.empty()) memcpy(f.data, data.data(), data.size());
  f.count = count;
  return f;
}
