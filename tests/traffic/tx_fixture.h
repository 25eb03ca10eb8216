// Shared by the transmit test's unit tests: the settings a test is given, a device table
// soiled with leftovers, and printed output captured as a string.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/run_end.h"
#include "traffic/device.h"
#include "traffic/tx_run.h"

struct tx_config {
  uint32_t sender_id;
  uint32_t sender_type;
  int32_t bitrate;
  int32_t fd_bitrate;
  int64_t tx_len;
  int32_t groups;
  int32_t delay;
};

// What the transmit test is given, from a case's figures; on "can0" unless a case says otherwise.
inline tx_settings settings_of(const tx_config& c) {
  tx_settings s;
  s.device = "can0";
  s.sender_id = c.sender_id;
  s.sender_type = c.sender_type;
  s.bitrate_bps = static_cast<uint32_t>(c.bitrate) * 1000u;  // the cases give kbit/s
  s.fd_bitrate_bps = static_cast<uint32_t>(c.fd_bitrate) * 1000u;
  s.tx_len = c.tx_len;
  s.groups = c.groups;
  s.cycle_delay = c.delay;
  return s;
}

// No console: the pause after each frame must not wait for keys on the test's standard input.
inline run_end no_console() {
  run_end end;
  run_end_setup(end, false, 0);
  return end;
}

// The table is process-wide and the test never clears it; start each case from leftovers so a
// field the builder forgets shows up.
inline void soil_device_table() {
  for (auto& rec : device) {
    memset(&rec.tx_frame, 0xA5, sizeof(rec.tx_frame));
    rec.count = 0;
  }
}

inline std::string capture(const std::function<void(FILE*)>& print) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  print(out);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

// What a terminal shows after text: a backspace moves the cursor left without erasing, other
// characters overwrite. One string per line, trailing blanks dropped.
inline std::vector<std::string> screen(const std::string& text) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (char ch : text) {
    std::string& line = lines.back();
    if (ch == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (ch == '\b') {
      if (col > 0) col--;
    } else {
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = ch;
    }
  }
  for (auto& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}
