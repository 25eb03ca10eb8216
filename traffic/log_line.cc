/*
 * Formats one frame as a log line by moving a pointer through the caller's buffer, each helper
 * returning the new end. Nothing checks the space left; the limits on name, identifier and data
 * length keep the line within LOG_LINE_MAX.
 */
#include "traffic/log_line.h"

#include <cstring>

#include "core/frame_hex_text.h"

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

// value in width digits at least, zero-padded; returns the end.
char* put_decimal(char* out, uint64_t value, int width) {
  // The largest 64-bit value has 20 digits; width must not exceed that either.
  char digits[20];
  int n = 0;
  // Runs at least once, so that 0 gives a digit.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_hex(char* out, uint32_t value, int digits) {
  for (int i = digits - 1; i >= 0; i--) *out++ = HEX[(value >> (4 * i)) & 15];
  return out;
}

}  // namespace

size_t log_line(char* out, uint64_t sec, uint32_t usec, const char* ifname, const struct canfd_frame& frame,
                bool fd) {
  char* p = out;
  *p++ = '(';
  p = put_decimal(p, sec, 10);
  *p++ = '.';
  // The width is only a minimum, so the remainder is what holds this to six digits.
  p = put_decimal(p, usec % 1000000, 6);
  *p++ = ')';
  *p++ = ' ';
  const size_t name_len = strnlen(ifname, 16);
  memcpy(p, ifname, name_len);
  p += name_len;
  *p++ = ' ';
  const canid_t id = frame.can_id;
  if ((id & CAN_ERR_FLAG) != 0)
    p = put_hex(p, id & (CAN_ERR_FLAG | CAN_ERR_MASK), 8);
  else if ((id & CAN_EFF_FLAG) != 0)
    p = put_hex(p, id & CAN_EFF_MASK, 8);
  else
    p = put_hex(p, id & CAN_SFF_MASK, 3);
  *p++ = '#';
  const size_t max_len = fd ? CANFD_MAX_DLEN : CAN_MAX_DLEN;
  const size_t len = frame.len < max_len ? frame.len : max_len;
  if (fd) {
    *p++ = '#';
    *p++ = HEX[frame.flags & 15];
  } else if ((id & CAN_RTR_FLAG) != 0 && (id & CAN_ERR_FLAG) == 0) {
    // A remote frame carries no data, only its length.
    *p++ = 'R';
    // The classic limit of 8 applies here, so one digit is enough.
    if (len != 0) *p++ = HEX[len];
    *p++ = '\n';
    return static_cast<size_t>(p - out);
  }
  hex_text(frame.data, len, p);
  // The newline goes right after the last hex digit, over any terminator there.
  p += 2 * len;
  *p++ = '\n';
  return static_cast<size_t>(p - out);
}
