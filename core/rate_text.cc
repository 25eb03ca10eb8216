/*
 * Converts between kbit/s text and whole bit/s without floating point. parse_bitrate_arg moves one
 * pointer through the fields nominal/data/size, with read_rate leaving it on the separator, and
 * kbit_text goes the other way.
 */
#include "core/rate_text.h"

#include <cstdio>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One rate field into *bps; p is left on the '/' or the end that follows it.
rate_refusal read_rate(const char*& p, uint64_t* bps) {
  uint64_t kbit = 0;
  bool digits = false;  // the whole kbit/s: "0.5", never ".5"
  for (; is_digit(*p); ++p) {
    digits = true;
    // Accumulation stops once the value passes UINT32_MAX, so neither this nor the later
    // multiplication by 1000 can overflow 64 bits, and the result is still refused as too large.
    if (kbit <= UINT32_MAX) kbit = kbit * 10 + static_cast<uint64_t>(*p - '0');
  }
  uint64_t fraction = 0;  // bit/s below the whole kbit/s
  if (*p == '.') {
    ++p;
    int decimals = 0;
    for (; is_digit(*p); ++p) {
      if (++decimals > 3) {
        // Read on, so text after the digits is still refused as text.
        while (is_digit(*p)) ++p;
        return *p == '\0' || *p == '/' ? rate_refusal::too_many_decimals : rate_refusal::not_numbers;
      }
      fraction = fraction * 10 + static_cast<uint64_t>(*p - '0');
    }
    // Scales to three decimals: "33.3" has fraction 3, which becomes 300, for 33300 bit/s.
    for (int d = decimals; d < 3; d++) fraction *= 10;
    if (decimals == 0) return rate_refusal::not_numbers;  // "500." is a typo, not a rate
  }
  if (!digits || (*p != '\0' && *p != '/')) return rate_refusal::not_numbers;
  *bps = kbit * 1000 + fraction;
  return *bps > UINT32_MAX ? rate_refusal::too_large : rate_refusal::none;
}

}  // namespace

rate_refusal parse_bitrate_arg(const char* text, uint32_t* bitrate_bps, uint32_t* fd_bitrate_bps,
                               int64_t* data_size) {
  const char* p = text;
  uint64_t nominal = 0, data = 0;
  bool data_given = false, size_given = false;
  int64_t size = 0;
  rate_refusal r = read_rate(p, &nominal);
  if (r != rate_refusal::none) return r;
  if (*p == '/') {
    ++p;
    // An empty data field is skipped, so "500//8" sets the size and leaves the caller's data rate
    // alone.
    if (*p != '\0' && *p != '/') {
      if ((r = read_rate(p, &data)) != rate_refusal::none) return r;
      data_given = true;
    }
    if (*p == '/') {
      ++p;
      const char* start = p;
      for (; is_digit(*p); ++p) {
        const int64_t d = *p - '0';
        // Sticks at INT64_MAX instead of overflowing.
        size = size > (INT64_MAX - d) / 10 ? INT64_MAX : size * 10 + d;
      }
      if (*p != '\0' && *p != '/') return rate_refusal::not_numbers;
      size_given = p != start;
    }
  }
  *bitrate_bps = static_cast<uint32_t>(nominal);
  // Results are stored only after the fields have parsed, so a refusal leaves the caller's values
  // unchanged.
  if (data_given) *fd_bitrate_bps = static_cast<uint32_t>(data);
  if (size_given) *data_size = size;
  return rate_refusal::none;
}

// Drops trailing zeros from the fraction: 500000 gives "500", 33300 gives "33.3" and 83333 gives
// "83.333".
void kbit_text(uint32_t bps, char* out, size_t size) {
  const uint32_t whole = bps / 1000, fraction = bps % 1000;
  if (fraction == 0) {
    snprintf(out, size, "%u", whole);
  } else if (fraction % 100 == 0) {
    snprintf(out, size, "%u.%u", whole, fraction / 100);
  } else if (fraction % 10 == 0) {
    // The zero padding keeps the decimal place: 33050 gives 5 here and must print as "33.05".
    snprintf(out, size, "%u.%02u", whole, fraction / 10);
  } else {
    snprintf(out, size, "%u.%03u", whole, fraction);
  }
}
