#include "core/frame_hex_text.h"

#include <cstdio>

void frame_id_text(uint32_t id, bool extended, char (&out)[FRAME_ID_TEXT_SIZE]) {
  snprintf(out, sizeof(out), extended ? "%08X#" : "%03X#", id);
}

void hex_text(const uint8_t* data, size_t len, char* out) {
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; i++) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  out[2 * len] = '\0';
}
