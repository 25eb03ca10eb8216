#include "core/utf8_text.h"

#include <cstring>

size_t utf8_valid_length(const char* text, size_t len) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < len) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      i++;
      continue;
    }
    // The continuation bytes a lead byte needs, and the code point's floor that rules out
    // overlong forms.
    size_t more;
    unsigned long cp, floor;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, cp = lead & 0x1F, floor = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, cp = lead & 0x0F, floor = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, cp = lead & 0x07, floor = 0x10000;
    } else {
      return i;  // a continuation byte without its lead, C0/C1 (overlong) or F5 to FF
    }
    if (len - i <= more) return i;
    for (size_t k = 1; k <= more; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < floor || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += more + 1;
  }
  return len;
}

long utf8_first_invalid(const char* text) {
  const size_t len = strlen(text);
  const size_t valid = utf8_valid_length(text, len);
  return valid == len ? -1 : static_cast<long>(valid);
}
