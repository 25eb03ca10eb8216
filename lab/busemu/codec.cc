/*
 * Converts between slcan text and Frame, with the extended and remote flags carried in can_id
 * beside the identifier. parse_frame wants the line without its CR, while format_frame appends
 * one.
 */
#include "lab/busemu/codec.h"

namespace busemu {

namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

bool parse_frame(const std::string& line, Frame& f) {
  if (line.empty()) return false;
  char kind = line[0];
  size_t id_digits;
  if (kind == 't' || kind == 'r')
    id_digits = 3;
  else if (kind == 'T' || kind == 'R')
    id_digits = 8;
  else
    return false;
  if (line.size() < 1 + id_digits + 1) return false;
  uint32_t id = 0;
  for (size_t i = 1; i <= id_digits; i++) {
    int v = hex_value(line[i]);
    if (v < 0) return false;
    id = id << 4 | uint32_t(v);
  }
  bool extended = id_digits == 8;
  // Eight digits can hold 32 bits but an identifier has 29, so T20000000... is refused, as is
  // t800...
  if (id > (extended ? 0x1FFFFFFFU : 0x7FFU)) return false;
  char len_digit = line[1 + id_digits];
  if (len_digit < '0' || len_digit > '8') return false;
  // Failures above leave `f` untouched; a bad data digit below leaves it partly filled.
  f = Frame{};
  f.len = uint8_t(len_digit - '0');
  f.can_id = id | (extended ? kEffFlag : 0);
  size_t pos = 2 + id_digits;
  if (kind == 'r' || kind == 'R') {
    f.can_id |= kRtrFlag;
    // A remote frame keeps its length digit but carries no data: r1232 passes, r1232AABB does not.
    return line.size() == pos;
  }
  // The exact size keeps the indexing below in range: t1232AABB has pos 5 and two bytes, so 9
  // characters.
  if (line.size() != pos + 2 * size_t(f.len)) return false;
  for (size_t i = 0; i < f.len; i++) {
    int hi = hex_value(line[pos + 2 * i]);
    int lo = hex_value(line[pos + 2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    f.data[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

std::string format_frame(const Frame& f) {
  bool extended = f.can_id & kEffFlag;
  bool remote = f.can_id & kRtrFlag;
  std::string s(1, extended ? (remote ? 'R' : 'T') : (remote ? 'r' : 't'));
  uint32_t id = f.can_id & (extended ? 0x1FFFFFFFU : 0x7FFU);
  // Starts at the top digit and keeps leading zeros: standard id 0x12 gives 012.
  for (int shift = extended ? 28 : 8; shift >= 0; shift -= 4) s += kHexDigits[(id >> shift) & 0xF];
  s += char('0' + f.len);
  if (!remote)
    for (size_t i = 0; i < f.len; i++) {
      s += kHexDigits[f.data[i] >> 4];
      s += kHexDigits[f.data[i] & 0xF];
    }
  s += '\r';
  return s;
}

std::string hex_bytes(const uint8_t* data, size_t len) {
  // A dash stands for no data, so the result is never empty.
  if (len == 0) return "-";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += kHexDigits[data[i] >> 4];
    s += kHexDigits[data[i] & 0xF];
  }
  return s;
}

}  // namespace busemu
