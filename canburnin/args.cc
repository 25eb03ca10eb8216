/*
 * Turns the positional command line into the run configuration's globals. parse_command_line takes
 * the arguments in order and stops at the first bad one, printing the reason and the usage text
 * and returning 1; globals assigned before that point keep their new values. The rate field has
 * its own parser with distinct refusals, while the plain numbers go through parse_number, which
 * reports no errors, so range checks after it catch bad text where 0 is not allowed.
 */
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
  // Nine counts the program name and eight positional arguments; further ones are ignored.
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
  // Base 0 allows hexadecimal identifiers. The value is cut to the identifier width only after the
  // next argument has given that width: 0x12345 with 11 bits becomes 0x345.
  can_sender_id = static_cast<uint32_t>(parse_number(argv[3], 0));

  const auto id_bits = static_cast<int32_t>(parse_number(argv[4], 0));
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

  can_tx_cycle_delay = static_cast<int32_t>(parse_number(argv[5], 10));

  can_tx_diff_id_nums = static_cast<int32_t>(parse_number(argv[6], 10));
  // Text that is not a number parses as 0 and is refused here as well.
  if (can_tx_diff_id_nums < 1) {
    std::printf("can_tx_diff_id_nums < 1, %d\n", can_tx_diff_id_nums);
    usage(argc, argv);
    return 1;
  }

  // Position 7, the wait time, is not used.
  can_tx_rx_mode = static_cast<int32_t>(parse_number(argv[8], 10));
  if (can_tx_rx_mode != 1 && can_tx_rx_mode != 2) {
    std::printf("can_tx_rx_mode error, %d\n", can_tx_rx_mode);
    usage(argc, argv);
    return 1;
  }
  return 0;
}
