// Shared by the receive test's unit tests: frames as the kernel hands them over, and the erase
// sequence a status line rewrite prints.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

inline struct canfd_frame make_frame(canid_t id, std::initializer_list<uint8_t> data, int len = -1) {
  struct canfd_frame f;
  memset(&f, 0, sizeof(f));
  f.can_id = id;
  f.len = static_cast<uint8_t>(len < 0 ? data.size() : len);
  size_t i = 0;
  for (uint8_t b : data) f.data[i++] = b;
  return f;
}

// Back over the old status line, blank it, back again.
inline const std::string BACKSPACES(120, '\b');
inline const std::string ERASE = BACKSPACES + std::string(120, ' ') + BACKSPACES;
inline const std::string EQUALS_LINE = std::string(51, '=') + "\n";
