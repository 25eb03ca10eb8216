/*
 * Tests the number parser and the positional command line built on it. Parser cases compare fixed
 * results, the limits of 64 bits and the C library's strtoll. Command-line cases call
 * parse_command_line and then read the run configuration from globals, which therefore have to be
 * reset before each parse. Inputs passed through the two helpers are also handed to save_seed for
 * the fuzz targets.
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

int64_t parsed(const std::string& text, int base) {
  // The seed's first byte carries the base, 1 for base 0 and 0 for base 10, and the text follows
  // it.
  save_seed("parse_number_fuzz", std::string(1, base == 0 ? '\1' : '\0') + text);
  return parse_number(text.c_str(), base);
}

struct NumberCase {
  const char* text;
  int base;
  int64_t expected;
};

// Conversion stops at the first character that is no digit of the base and keeps what came before:
// "0b1012" gives binary 101, which is 5, and "09" is octal, so it stops at the 9 and gives 0. A
// prefix with no digit after it, such as "0x" or "0b2", gives the 0 alone.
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

// A value beyond 64 signed bits stays at the nearest limit instead of wrapping. The tables hold
// both the limit itself and the first value past it, so a check that is off by one shows up.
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
  // A zero and 63 ones make 2^63 - 1, exactly INT64_MAX, so this one fits without saturating.
  EXPECT_EQ(parsed(("0b0" + ones64.substr(1)).c_str(), 0), INT64_MAX);
  // With 64 ones the value is 2^64 - 1, which would read as -1 if it wrapped.
  EXPECT_EQ(parsed(("0b" + ones64).c_str(), 0), INT64_MAX);
  // A one and 63 zeros make 2^63, which fits only with the minus sign.
  EXPECT_EQ(parsed(("-0b1" + std::string(63, '0')).c_str(), 0), INT64_MIN);
}

// The C library here knows no 0b prefix, so everywhere else it is the reference: strtoll, which is
// strtol with 64 bits on every target (long has 32 bits on armhf).
TEST(ParseNumber, AgreesWithStrtolWithoutBinaryPrefix) {
  // No text here may start with 0b after its blanks and sign, or the result would depend on
  // whether the C library knows that prefix.
  const std::vector<std::string> texts = {
      "0", "-0", "+0", "1", "-1", "  42", "\t-17z", "007", "0008", "0x", "0X", "0xFfz", "-0x",
      "+-1", "--1", " + 1", "12345678901234567890", "-9223372036854775807",
      "9223372036854775806", "0x7FFFFFFFFFFFFFFE", "0xFFFFFFFFFFFFFFFF", "-0xFFFFFFFFFFFFFFFF",
      "1777777777777777777777", "0177777777777777777777", "2147483648", "4294967296",
      "500/2000", "1e5", "0.5", "\n\n0x1g",
  };
  for (const auto& text : texts) {
    for (const int base : {0, 10}) {
      const long long expected = std::strtoll(text.c_str(), nullptr, base);
      EXPECT_EQ(parsed(text.c_str(), base), expected) << '"' << text << "\" base " << base;
    }
  }
}

class CommandLine : public testing::Test {
 protected:
  // The parser leaves its results in globals, so a value from an earlier case could pass for a
  // fresh one. Tests that parse in a loop call this themselves, as the framework runs it just once
  // per test.
  void SetUp() override {
    can_sender_id = 0;
    can_sender_type = 0;
    can_bitrate_bps = 0;
    can_fd_bitrate_bps = 0;
    can_tx_len = 8;
    can_tx_cycle_delay = 0;
    can_tx_diff_id_nums = 0;
    can_tx_rx_mode = 0;
  }

  static int run(std::vector<std::string> args) {
    std::string seed;
    // Each argument ends in a NUL byte, the separator args_fuzz splits at. The program name is
    // added after the seed is saved, because the fuzz target supplies its own.
    for (const auto& a : args) seed += a + '\0';
    save_seed("args_fuzz", seed);
    args.insert(args.begin(), "canburnin");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // As in main, argv ends with a null pointer that argc does not count.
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

// Bits above the chosen width are dropped, not refused: 0x7FF0 with 11 bits is masked by 0x7FF and
// leaves 0x7F0, and -1 becomes all ones. The width goes through the same number forms, so "013"
// and "0b1011" both mean 11. With 29 bits the type is 0x80000000, the extended frame flag.
TEST_F(CommandLine, CutsTheIdentifierToItsWidth) {
  const IdCase cases[] = {
      {"0x123", "11", 0x123, 0},
      {"291", "11", 0x123, 0},
      {"0x7FF0", "11", 0x7F0, 0},
      {"0x7FF0", "29", 0x7FF0, 0x80000000},
      {"-1", "29", 0x1FFFFFFF, 0x80000000},
      {"-1", "11", 0x7FF, 0},
      {"0x1FFFFFFFF", "0x1d", 0x1FFFFFFF, 0x80000000},
      {"0b101", "013", 5, 0},
      {"0777", "0b1011", 0x1FF, 0},
      {"id", "29", 0, 0x80000000},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_EQ(run({"nosuchcan0", "500", c.id, c.bits, "0", "1", "x", "2"}), 0) << c.id << ' ' << c.bits;
    EXPECT_EQ(can_sender_id, c.sender_id) << c.id << ' ' << c.bits;
    EXPECT_EQ(can_sender_type, c.sender_type) << c.id << ' ' << c.bits;
  }
}

TEST_F(CommandLine, StoresTheRestOfTheRunConfiguration) {
  // 4294967298 is 2^32 + 2, so its low 32 bits are 2. "1x" is read as 1, and a ninth argument does
  // not cause a refusal.
  ASSERT_EQ(run({"nosuchcan0", "1000/5000/4294967360", "0x10", "29", "250", "4294967298", "anything", "1x",
                 "extra"}),
            0);
  EXPECT_EQ(can_bitrate_bps, 1000000u);
  EXPECT_EQ(can_fd_bitrate_bps, 5000000u);
  EXPECT_EQ(can_tx_len, 4294967360);  // all 64 bits kept
  EXPECT_EQ(can_tx_cycle_delay, 250);
  EXPECT_EQ(can_tx_diff_id_nums, 2);  // low 32 bits
  EXPECT_EQ(can_tx_rx_mode, 1);
}

// The rate argument is refused with its argument named, nothing stored; a vehicle's decimal rate
// is carried to the bit/s.
TEST_F(CommandLine, TakesDecimalRatesAndNamesTheArgumentItRefuses) {
  // Rates are given in kbit/s and stored in bit/s: 33.3 becomes 33300. Without a slash the data
  // rate stays 0.
  ASSERT_EQ(run({"nosuchcan0", "33.3", "0", "11", "0", "1", "0", "1"}), 0);
  EXPECT_EQ(can_bitrate_bps, 33300u);
  EXPECT_EQ(can_fd_bitrate_bps, 0u);
  // 33.3333 kbit/s would be 33333.3 bit/s, which is no whole number of bit/s.
  for (const char* bad : {"33.3333", "fast", "500.", "99999999"}) {
    SetUp();
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"nosuchcan0", bad, "0", "11", "0", "1", "0", "1"}), 1) << bad;
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(out.rfind(std::string("bad value for <bitrate>: \"") + bad + "\"", 0), 0u) << out;
    EXPECT_EQ(can_bitrate_bps, 0u) << bad;
  }
}

}  // namespace
