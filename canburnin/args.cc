#include "canburnin/args.h"

#include <linux/can.h>

#include <cstdio>
#include <cstring>

#include "canburnin/options.h"
#include "core/config.h"
#include "core/rate_text.h"

namespace {

// Spelled out so that the result depends neither on the locale nor on the sign of char.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value of c as a digit in bases up to 36; 36 for anything that is no digit in any base.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

// A number that fits 32 bits, signed or unsigned: it is kept as its low 32 bits. One beyond would
// be cut into another number (4294967298 as the mode is 2).
bool fits_32_bits(int64_t value) { return value >= INT32_MIN && value <= int64_t{UINT32_MAX}; }

// A sign and decimal digits, nothing else: "1ms" or "1.5" is no count of microseconds.
bool whole_decimal(const char* text) {
  const char* p = text + (text[0] == '-' || text[0] == '+' ? 1 : 0);
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Refuses the argument for name when it does not fit 32 bits; otherwise gives its value in *out.
bool take_32_bits(const char* name, const char* text, int base, int64_t* out) {
  *out = parse_number(text, base);
  if (fits_32_bits(*out)) return true;
  std::printf("bad value for %s: \"%.40s\" does not fit 32 bits\n", name, text);
  return false;
}

}  // namespace

// Works like strtoll without an end pointer: leading space and a sign are accepted, and reading
// stops at the first character that is no digit of the base. "12abc" in base 10 gives 12, and text
// without digits gives 0. Base 0 chooses by prefix: "0x1F" is 31, "0b101" is 5 and "010" is 8.
int64_t parse_number(const char* text, int base) {
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (base == 0) {
    // A prefix counts only when a digit of its base follows; "0x" alone is the number 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
      base = 16;
      p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && digit_value(p[2]) < 2) {
      base = 2;
      p += 2;
    } else {
      base = p[0] == '0' ? 8 : 10;
    }
  }
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t magnitude = 0;
  bool overflow = false;
  // The terminator has digit value 36, which is below no base up to 36, so the loop cannot run
  // past the end of the text.
  for (int digit; (digit = digit_value(*p)) < base; ++p) {
    const auto d = static_cast<uint64_t>(digit);
    // Tests before multiplying, so the product never wraps. In base 10 with the positive limit
    // 9223372036854775807, a magnitude of 922337203685477580 still takes the digit 7 but not 8.
    // Once set, overflow stays set and the result is clamped to the nearest limit.
    if (overflow || magnitude > (limit - d) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      magnitude = magnitude * static_cast<uint64_t>(base) + d;
    }
  }
  if (overflow) return negative ? INT64_MIN : INT64_MAX;
  // Negating as unsigned avoids signed overflow for the magnitude 2^63, which becomes INT64_MIN.
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

void usage(int argc, char* argv[]) {
  // A program can be started with an empty argument list, so argv[0] is checked before use.
  print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "", false);
}

void print_usage(const char* program, bool with_options) {
  std::puts("Quorin CANBUS Burnin app.");
  std::puts("Usage:");
  std::printf("  %s %s<can> <bitrate>[/<fd rate>][/<data size>] <id> <id_bits> <tx cycle delay> "
              "<tx diff id num> <tx wait time> <tx/rx mode>\n",
              program, with_options ? "[options] " : "");
  std::puts("    <can>: can bus index, e.g. can0");
  std::puts("    <bitrate>: 10/20/50/100/125/250/500/800/1000 kbits");
  std::puts("    <fd rate>: 1000/2000/4000/5000 kbits");
  std::puts("    <data size>: CAN: 0~8, CANFD: 0~64");
  std::puts("    <id>: can id");
  std::puts("    <id_bits>: 11: SFF, 29: EFF");
  std::puts("    <tx frame delay>: frame delay (us)");
  std::puts("    <tx diff id num>: number different id");
  std::puts("    <tx wait time>: non-used");
  std::puts("    <tx/rx mode>: 1: RX, 2: Tx");
  if (with_options) print_options_help();
}

int parse_command_line(int argc, char* argv[]) {
  if (argc < 9) {
    std::puts("param failed");
    usage(argc, argv);
    return 1;
  }
  // A rate misread as 0 would keep the interface's rates, one misread as another number would be
  // set on the controller: the field is checked before anything is changed.
  switch (parse_bitrate_arg(argv[2], &can_bitrate_bps, &can_fd_bitrate_bps, &can_tx_len)) {
    case rate_refusal::none: break;
    case rate_refusal::not_numbers:
      std::printf("bad value for <bitrate>: \"%.40s\" is not <bitrate>[/<fd rate>][/<data size>] "
                  "in numbers (kbit/s, at most 3 decimals)\n",
                  argv[2]);
      usage(argc, argv);
      return 1;
    case rate_refusal::too_many_decimals:
      std::printf("bad value for <bitrate>: \"%.40s\" has more than 3 decimals (kbit/s to the "
                  "whole bit/s)\n",
                  argv[2]);
      usage(argc, argv);
      return 1;
    case rate_refusal::too_large:
      std::printf("bad value for <bitrate>: \"%.40s\" is above 4294967.295 kbit/s\n", argv[2]);
      usage(argc, argv);
      return 1;
  }
  int64_t value = 0;
  if (!take_32_bits("<id>", argv[3], 0, &value)) {
    usage(argc, argv);
    return 1;
  }
  const auto id_given = static_cast<uint32_t>(value);
  can_sender_id = id_given;

  if (!take_32_bits("<id_bits>", argv[4], 0, &value)) {
    usage(argc, argv);
    return 1;
  }
  const auto id_bits = static_cast<int32_t>(value);
  if (id_bits == 29) {
    can_sender_type = CAN_EFF_FLAG;
    can_sender_id &= CAN_EFF_MASK;
  } else if (id_bits == 11) {
    can_sender_type = 0;
    can_sender_id &= CAN_SFF_MASK;
  } else {
    std::printf("CANID_Bits error, %d\n", id_bits);
    usage(argc, argv);
    return 1;
  }

  // A unit after the number would be dropped unseen ("1ms" is 1 us): only the count is taken.
  if (!whole_decimal(argv[5])) {
    std::printf("bad value for <tx cycle delay>: \"%.40s\" is not a whole number of microseconds\n",
                argv[5]);
    usage(argc, argv);
    return 1;
  }
  if (!take_32_bits("<tx cycle delay>", argv[5], 10, &value)) {
    usage(argc, argv);
    return 1;
  }
  can_tx_cycle_delay = static_cast<int32_t>(value);

  if (!take_32_bits("<tx diff id num>", argv[6], 10, &value)) {
    usage(argc, argv);
    return 1;
  }
  can_tx_diff_id_nums = static_cast<int32_t>(value);
  if (can_tx_diff_id_nums < 1) {
    std::printf("can_tx_diff_id_nums < 1, %d\n", can_tx_diff_id_nums);
    usage(argc, argv);
    return 1;
  }

  // Position 7, the wait time, is not used.
  if (!take_32_bits("<tx/rx mode>", argv[8], 10, &value)) {
    usage(argc, argv);
    return 1;
  }
  can_tx_rx_mode = static_cast<int32_t>(value);
  if (can_tx_rx_mode != 1 && can_tx_rx_mode != 2) {
    std::printf("can_tx_rx_mode error, %d\n", can_tx_rx_mode);
    usage(argc, argv);
    return 1;
  }
  // The identifier is cut to its width, as it always was: the frames then carry another one.
  if (can_tx_rx_mode == 2 && can_sender_id != id_given) {
    std::printf("id 0x%X does not fit %d bits: sending 0x%0*X\n", id_given, id_bits,
                id_bits == 29 ? 8 : 3, can_sender_id);
  }
  return 0;
}
