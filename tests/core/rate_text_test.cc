// The bit-rate argument both programs take: what it means in bit/s, what it refuses, and rates
// as kbit/s text.
#include "core/rate_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// One argument, the refusal expected, and what the three targets must hold afterwards, whether
// stored or left at their starting values.
struct RateCase {
  const char* arg;
  rate_refusal refusal;
  // The argument's kbit/s times 1000: 83.333 becomes 83333, so the third decimal is exactly 1
  // bit/s and a fourth has no whole value.
  uint32_t bitrate_bps, fd_bitrate_bps;
  // Not scaled by 1000 like the rates, and a number too big for it gives INT64_MAX where a rate
  // would be refused.
  int64_t data_size;
};

TEST(BitrateArg, RatesInKbitWithUpToThreeDecimals) {
  // Targets start at -1 / 77 / 99: fields absent or empty leave them untouched.
  const rate_refusal ok = rate_refusal::none, text = rate_refusal::not_numbers;
  // The refused rows also pin two rules: malformed text outranks excess decimals (33.3333k is
  // not_numbers), and a bad later field keeps a good first one from being stored (500/2M leaves
  // the bitrate alone).
  const RateCase cases[] = {
      {"500", ok, 500000, 77, 99},
      {"0", ok, 0, 77, 99},
      {"500/2000", ok, 500000, 2000000, 99},
      {"500/2000/64", ok, 500000, 2000000, 64},
      {"500/", ok, 500000, 77, 99},
      {"500/2000/", ok, 500000, 2000000, 99},
      {"500//12", ok, 500000, 77, 12},
      {"500//", ok, 500000, 77, 99},
      {"1000/5000/64/9", ok, 1000000, 5000000, 64},  // text after a third slash is not read
      {"1000/5000/64/x", ok, 1000000, 5000000, 64},
      {"1000/5000/99999999999999999999", ok, 1000000, 5000000, INT64_MAX},
      // Vehicle rates, to the bit/s.
      {"33.3", ok, 33300, 77, 99},
      {"83.3", ok, 83300, 77, 99},
      {"83.33", ok, 83330, 77, 99},
      {"83.333", ok, 83333, 77, 99},
      {"125.000", ok, 125000, 77, 99},
      {"0.5", ok, 500, 77, 99},
      {"500/2000.5/12", ok, 500000, 2000500, 12},
      {"4294967.295", ok, UINT32_MAX, 77, 99},
      // Refused: nothing stored.
      {"33.3333", rate_refusal::too_many_decimals, UINT32_MAX, 77, 99},
      {"500/2000.0001", rate_refusal::too_many_decimals, UINT32_MAX, 77, 99},
      {"4294967.296", rate_refusal::too_large, UINT32_MAX, 77, 99},
      {"99999999999999999999", rate_refusal::too_large, UINT32_MAX, 77, 99},
      {"500/2000/64b", text, UINT32_MAX, 77, 99},
      {"33.3333k", text, UINT32_MAX, 77, 99},
      {"", text, UINT32_MAX, 77, 99},
      {"fast", text, UINT32_MAX, 77, 99},
      {"500k", text, UINT32_MAX, 77, 99},
      {"5e2", text, UINT32_MAX, 77, 99},
      {"-500", text, UINT32_MAX, 77, 99},
      {"+500", text, UINT32_MAX, 77, 99},
      {" 500", text, UINT32_MAX, 77, 99},
      {"500 ", text, UINT32_MAX, 77, 99},
      {"/2000", text, UINT32_MAX, 77, 99},
      {"500/2M", text, UINT32_MAX, 77, 99},
      {"0x1f4", text, UINT32_MAX, 77, 99},
      {"33,3", text, UINT32_MAX, 77, 99},
      {"33.", text, UINT32_MAX, 77, 99},
      {".5", text, UINT32_MAX, 77, 99},
      {"33.3.3", text, UINT32_MAX, 77, 99},
  };
  for (const auto& c : cases) {
    // Set afresh for each case so no result carries over. UINT32_MAX is also the true result of
    // 4294967.295, so in that row only the refusal code shows success.
    uint32_t bitrate = UINT32_MAX, fd_bitrate = 77;
    int64_t size = 99;
    EXPECT_EQ(parse_bitrate_arg(c.arg, &bitrate, &fd_bitrate, &size), c.refusal) << c.arg;
    EXPECT_EQ(bitrate, c.bitrate_bps) << c.arg;
    EXPECT_EQ(fd_bitrate, c.fd_bitrate_bps) << c.arg;
    EXPECT_EQ(size, c.data_size) << c.arg;
  }
}

// Trailing zeros go, and the point with them when nothing follows it, while zeros before a digit
// stay: 1000500 gives 1000.5 and 5 gives 0.005.
TEST(BitrateArg, KbitTextIsWholeForWholeRates) {
  const struct {
    uint32_t bps;
    const char* text;
  } cases[] = {{0, "0"},         {500000, "500"},  {33300, "33.3"},   {83330, "83.33"},
               {83333, "83.333"}, {1000500, "1000.5"}, {5, "0.005"}, {UINT32_MAX, "4294967.295"}};
  for (const auto& c : cases) {
    // The largest rate, 4294967.295, needs 11 characters and the terminator, so 16 bytes hold
    // every case.
    char text[16];
    kbit_text(c.bps, text, sizeof(text));
    EXPECT_STREQ(text, c.text) << c.bps;
  }
}

}  // namespace
