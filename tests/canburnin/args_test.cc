/*
 * Checks how canburnin turns its command-line text into numbers and into the configuration of a
 * run. The number tests go through parsed to parse_number, and the command-line tests through run
 * to parse_command_line; both helpers also save every input as a seed for the matching fuzz
 * target. An accepted command line leaves its result in global variables, so the fixture resets
 * them before each test, and tests that loop over cases call SetUp again for each one. Refusals
 * and warnings are checked as text captured from standard output.
 */
#include "canburnin/args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "tests/fuzz/seed.h"

namespace {

// The seed's first byte carries the base, 1 for base 0 and 0 for base 10, and the text follows it.
// Another base would be saved as if it were 10. The count-and-character constructor keeps the NUL
// byte, which a C string would lose.
int64_t parsed(const std::string& text, int base) {
  save_seed("parse_number_fuzz", std::string(1, base == 0 ? '\1' : '\0') + text);
  return parse_number(text.c_str(), base);
}

// Base 0 lets the prefix of the text choose the base; base 10 reads decimal digits whatever the
// prefix.
struct NumberCase {
  const char* text;
  int base;
  int64_t expected;
};

// Conversion stops at the first character that is no digit of the base, and no digits at all give
// 0. In base 0, "09" is octal because of its leading 0 and stops at the 9, giving 0, while
// "0b1012" stops at the 2 and gives 5. In base 10, "0b11" stops at the b and gives 0.
TEST(ParseNumber, ConvertsLikeStrtolWithBinaryPrefix) {
  const NumberCase cases[] = {
      {"291", 10, 291},
      {" \t\n\v\f\r-42abc", 10, -42},
      {"+7", 10, 7},
      {"", 10, 0},
      {"abc", 10, 0},
      {"-", 10, 0},
      {"- 5", 10, 0},
      {"1x", 10, 1},
      {"12/34", 10, 12},
      {"0x10", 10, 0},
      {"0b11", 10, 0},
      {"0x123", 0, 0x123},
      {"0X1d", 0, 29},
      {"-0x10", 0, -16},
      {"013", 0, 11},
      {" +013", 0, 11},
      {"09", 0, 0},
      {"0", 0, 0},
      {"0b1011", 0, 11},
      {"0B1", 0, 1},
      {"-0b101", 0, -5},
      {"0b1012", 0, 5},
      {"0b2", 0, 0},
      {"0b", 0, 0},
      {"0x", 0, 0},
      {"0xg", 0, 0},
      {"1b1", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text, c.base), c.expected) << '"' << c.text << "\" base " << c.base;
  }
}

// The cases sit on both sides of each limit: 0x7fffffffffffffff is INT64_MAX itself and
// 0x8000000000000000 is one more, so it is clamped. On the negative side -0x8000000000000000 still
// fits, and one further is clamped to INT64_MIN.
TEST(ParseNumber, SaturatesOnOverflow) {
  const std::string ones64(64, '1');
  const NumberCase cases[] = {
      {"9223372036854775807", 10, INT64_MAX},
      {"9223372036854775808", 10, INT64_MAX},
      {"99999999999999999999", 10, INT64_MAX},
      {"99999999999999999999999999999999999999999", 10, INT64_MAX},
      {"-9223372036854775808", 10, INT64_MIN},
      {"-9223372036854775809", 10, INT64_MIN},
      {"-99999999999999999999", 10, INT64_MIN},
      {"0x7fffffffffffffff", 0, INT64_MAX},
      {"0x8000000000000000", 0, INT64_MAX},
      {"0xffffffffffffffffff", 0, INT64_MAX},
      {"-0x8000000000000000", 0, INT64_MIN},
      {"-0x8000000000000001", 0, INT64_MIN},
      {"0777777777777777777777", 0, INT64_MAX},
      {"01000000000000000000000", 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text, c.base), c.expected) << '"' << c.text << "\" base " << c.base;
  }
  // Binary at the limits: 63 ones after a leading 0 are exactly INT64_MAX, 64 ones overflow and
  // are clamped, and minus a 1 with 63 zeros is exactly INT64_MIN.
  EXPECT_EQ(parsed(("0b0" + ones64.substr(1)).c_str(), 0), INT64_MAX);
  EXPECT_EQ(parsed(("0b" + ones64).c_str(), 0), INT64_MAX);
  EXPECT_EQ(parsed(("-0b1" + std::string(63, '0')).c_str(), 0), INT64_MIN);
}

// The C library here knows no 0b prefix, so everywhere else it is the reference: strtoll, which is
// strtol with 64 bits on every target (long has 32 bits on armhf).
TEST(ParseNumber, AgreesWithStrtolWithoutBinaryPrefix) {
  const std::vector<std::string> texts = {
      "0", "-0", "+0", "1", "-1", "  42", "\t-17z", "007", "0008", "0x", "0X", "0xFfz", "-0x",
      "+-1", "--1", " + 1", "12345678901234567890", "-9223372036854775807",
      "9223372036854775806", "0x7FFFFFFFFFFFFFFE", "0xFFFFFFFFFFFFFFFF", "-0xFFFFFFFFFFFFFFFF",
      "1777777777777777777777", "0177777777777777777777", "2147483648", "4294967296",
      "500/2000", "1e5", "0.5", "\n\n0x1g",
  };
  for (const auto& text : texts) {
    // Each text is read in both bases because the result can differ: "0008" is 0 as octal, where
    // the 8 ends the number, and 8 as decimal.
    for (const int base : {0, 10}) {
      const long long expected = std::strtoll(text.c_str(), nullptr, base);
      EXPECT_EQ(parsed(text.c_str(), base), expected) << '"' << text << "\" base " << base;
    }
  }
}

class CommandLine : public testing::Test {
 protected:
  void SetUp() override {
    // Mode 0 and zero identifiers to send are values that no accepted command line leaves behind,
    // so a field that was not stored shows up.
    can_sender_id = 0;
    can_sender_type = 0;
    can_bitrate_bps = 0;
    can_fd_bitrate_bps = 0;
    can_tx_len = 8;
    can_tx_cycle_delay = 0;
    can_tx_diff_id_nums = 0;
    can_tx_rx_mode = 0;
  }

  // Takes the arguments without the program name and returns the parser's result, 0 for accepted
  // and 1 for refused.
  static int run(std::vector<std::string> args) {
    std::string seed;
    // Adding the character '\0' appends a real NUL, the separator the fuzz target splits on; the
    // literal "\0" would append nothing.
    for (const auto& a : args) seed += a + '\0';
    save_seed("args_fuzz", seed);
    // The program name goes in before any pointer is taken, since inserting moves the strings that
    // argv points into.
    args.insert(args.begin(), "canburnin");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The closing null pointer is not counted in argc, as in a real main.
    argv.push_back(nullptr);
    return parse_command_line(static_cast<int>(args.size()), argv.data());
  }
};

struct IdCase {
  const char* id;
  const char* bits;
  uint32_t sender_id;
  uint32_t sender_type;
};

// The identifier is masked to 11 or 29 bits: 0x7FF0 & 0x7FF is 0x7F0, and -1, all ones in 32 bits,
// becomes 0x1FFFFFFF. The width may itself be written in other bases: "0x1d" is 29, "013" and
// "0b1011" are 11. With 29 bits the type is the extended-frame flag, 0x80000000.
TEST_F(CommandLine, CutsTheIdentifierToItsWidth) {
  const IdCase cases[] = {
      {"0x123", "11", 0x123, 0},
      {"291", "11", 0x123, 0},
      {"0x7FF0", "11", 0x7F0, 0},
      {"0x7FF0", "29", 0x7FF0, 0x80000000},
      {"-1", "29", 0x1FFFFFFF, 0x80000000},
      {"-1", "11", 0x7FF, 0},
      {"0xFFFFFFFF", "0x1d", 0x1FFFFFFF, 0x80000000},
      {"0b101", "013", 5, 0},
      {"0777", "0b1011", 0x1FF, 0},
      {"id", "29", 0, 0x80000000},
  };
  for (const auto& c : cases) {
    SetUp();
    testing::internal::CaptureStdout();  // the warning of an identifier cut: its own test below
    ASSERT_EQ(run({"nosuchcan0", "500", c.id, c.bits, "0", "1", "x", "2"}), 0) << c.id << ' ' << c.bits;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(can_sender_id, c.sender_id) << c.id << ' ' << c.bits;
    EXPECT_EQ(can_sender_type, c.sender_type) << c.id << ' ' << c.bits;
  }
}

TEST_F(CommandLine, StoresTheRestOfTheRunConfiguration) {
  // The rates are in kbit/s and stored in bit/s. The third number is 2^32 + 64, which would become
  // 64 if cut to 32 bits. "1x" counts as mode 1, and a ninth argument does no harm.
  ASSERT_EQ(run({"nosuchcan0", "1000/5000/4294967360", "0x10", "29", "250", "2", "anything", "1x",
                 "extra"}),
            0);
  EXPECT_EQ(can_bitrate_bps, 1000000u);
  EXPECT_EQ(can_fd_bitrate_bps, 5000000u);
  EXPECT_EQ(can_tx_len, 4294967360);  // all 64 bits kept
  EXPECT_EQ(can_tx_cycle_delay, 250);
  EXPECT_EQ(can_tx_diff_id_nums, 2);
  EXPECT_EQ(can_tx_rx_mode, 1);
}

// The rate argument is refused with its argument named, nothing stored; a vehicle's decimal rate
// is carried to the bit/s.
TEST_F(CommandLine, TakesDecimalRatesAndNamesTheArgumentItRefuses) {
  ASSERT_EQ(run({"nosuchcan0", "33.3", "0", "11", "0", "1", "0", "1"}), 0);
  EXPECT_EQ(can_bitrate_bps, 33300u);
  EXPECT_EQ(can_fd_bitrate_bps, 0u);
  // 33.3333 kbit/s is not a whole number of bit/s, and 99999999 kbit/s is 99999999000 bit/s, more
  // than 32 bits hold.
  for (const char* bad : {"33.3333", "fast", "500.", "99999999"}) {
    SetUp();
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"nosuchcan0", bad, "0", "11", "0", "1", "0", "1"}), 1) << bad;
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // output begins with the refusal.
    EXPECT_EQ(out.rfind(std::string("bad value for <bitrate>: \"") + bad + "\"", 0), 0u) << out;
    EXPECT_EQ(can_bitrate_bps, 0u) << bad;
  }
}

// The delay is a count of microseconds and nothing else; every 32-bit field is a number that fits
// 32 bits (signed or unsigned) or is refused, rather than cut into another one.
TEST_F(CommandLine, RefusesNumbersThatWouldBeReadAsOthers) {
  const std::vector<std::string> base = {"nosuchcan0", "500", "0x123", "11", "0", "1", "0", "2"};
  // Each case replaces one argument of the accepted line above. Many of the oversized numbers
  // would look valid once cut to 32 bits: 4294967298 would be mode 2, 4294967307 a width of 11,
  // and 0x100000123 the identifier 0x123.
  struct {
    size_t position;  // 1 to 8
    const char* text;
    const char* refusal;  // the line printed; nullptr: accepted
    int32_t delay;        // when accepted and position 5
  } cases[] = {
      {5, "1ms", "bad value for <tx cycle delay>: \"1ms\" is not a whole number of microseconds", 0},
      {5, "1.5", "bad value for <tx cycle delay>: \"1.5\" is not a whole number of microseconds", 0},
      {5, "", "bad value for <tx cycle delay>: \"\" is not a whole number of microseconds", 0},
      {5, " 5", "bad value for <tx cycle delay>: \" 5\" is not a whole number of microseconds", 0},
      {5, "0x10", "bad value for <tx cycle delay>: \"0x10\" is not a whole number of microseconds", 0},
      {5, "-", "bad value for <tx cycle delay>: \"-\" is not a whole number of microseconds", 0},
      {5, "99999999999999999999", "bad value for <tx cycle delay>: \"99999999999999999999\" does not fit 32 bits", 0},
      {5, "4294967296", "bad value for <tx cycle delay>: \"4294967296\" does not fit 32 bits", 0},
      {5, "-2147483649", "bad value for <tx cycle delay>: \"-2147483649\" does not fit 32 bits", 0},
      {5, "-1", nullptr, -1},  // sleeps 4294967295 us, as it always did
      {5, "4294967295", nullptr, -1},
      {5, "-2147483648", nullptr, INT32_MIN},
      {5, "+200", nullptr, 200},
      {5, "007", nullptr, 7},
      {8, "4294967298", "bad value for <tx/rx mode>: \"4294967298\" does not fit 32 bits", 0},
      {8, "4294967297", "bad value for <tx/rx mode>: \"4294967297\" does not fit 32 bits", 0},
      {6, "4294967297", "bad value for <tx diff id num>: \"4294967297\" does not fit 32 bits", 0},
      {6, "-4294967295", "bad value for <tx diff id num>: \"-4294967295\" does not fit 32 bits", 0},
      {4, "4294967307", "bad value for <id_bits>: \"4294967307\" does not fit 32 bits", 0},
      {3, "0x100000123", "bad value for <id>: \"0x100000123\" does not fit 32 bits", 0},
      {3, "99999999999999999999", "bad value for <id>: \"99999999999999999999\" does not fit 32 bits", 0},
      {3, "0xFFFFFFFF", nullptr, 0},
      {3, "-2147483648", nullptr, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    std::vector<std::string> args = base;
    args[c.position - 1] = c.text;
    testing::internal::CaptureStdout();
    const int result = run(args);
    // The capture ends before the checks, so that their failure messages reach the real output.
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.refusal == nullptr) {
      EXPECT_EQ(result, 0) << c.text << ": " << out;
      if (c.position == 5) {
        EXPECT_EQ(can_tx_cycle_delay, c.delay) << c.text;
      }
    } else {
      EXPECT_EQ(result, 1) << c.text;
      // The refusal, then the usage text.
      EXPECT_EQ(out.substr(0, out.find('\n')), c.refusal) << c.text;
      EXPECT_NE(out.find("Usage:"), std::string::npos) << c.text;
    }
  }
}

// The whole output is compared, so a second warning or other text fails too. The warning shows the
// identifier as 32 bits before the cut, then the value sent, with three hex digits for 11 bits and
// eight for 29: 0x800 & 0x7FF leaves 0x000.
TEST_F(CommandLine, WarnsOnceWhenTheIdentifierIsCut) {
  struct {
    const char* id;
    const char* bits;
    const char* mode;
    std::string out;
  } cases[] = {
      {"0x800", "11", "2", "id 0x800 does not fit 11 bits: sending 0x000\n"},
      {"0x7FF0", "11", "2", "id 0x7FF0 does not fit 11 bits: sending 0x7F0\n"},
      {"-1", "29", "2", "id 0xFFFFFFFF does not fit 29 bits: sending 0x1FFFFFFF\n"},
      {"0x20000000", "29", "2", "id 0x20000000 does not fit 29 bits: sending 0x00000000\n"},
      {"0x7FF", "11", "2", ""},
      {"0x1FFFFFFF", "29", "2", ""},
      {"0x800", "11", "1", ""},  // the receive test sends nothing
  };
  for (const auto& c : cases) {
    SetUp();
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"nosuchcan0", "500", c.id, c.bits, "0", "1", "0", c.mode}), 0) << c.id;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.id << ' ' << c.bits << ' ' << c.mode;
  }
  // A command line refused after the identifier says only why it is refused.
  testing::internal::CaptureStdout();
  // Only mode 3 is wrong here; with mode 2 the same line is accepted with a warning. The warning
  // must therefore wait until the mode, the last argument, has been checked.
  EXPECT_EQ(run({"nosuchcan0", "500", "0x800", "11", "0", "1", "0", "3"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("does not fit"), std::string::npos);
}

}  // namespace
