/*
 * Runs parse_whole over a table of texts with the range 1 to 3600 and checks both its verdict and
 * what it leaves in the output.
 */
#include "core/option_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseWhole, DigitsOnlyWithinTheRange) {
  struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"1", true, 1},
      {"007", true, 7},
      {"3600", true, 3600},
      {"3601", false, 0},
      {"0", false, 0},
      {"", false, 0},
      {"+5", false, 0},
      {"-5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      // Far beyond 64 bits: refused, never wrapped round into the range.
      {"18446744073709551617", false, 0},
      {"99999999999999999999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // -1 lies outside the accepted range, so a refused text that still stored a number would show.
    int64_t out = -1;
    EXPECT_EQ(parse_whole(c.text, 1, 3600, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : -1) << c.text;
  }
}

}  // namespace
