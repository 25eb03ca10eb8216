/*
 * Checks that time_delta gives the microseconds from its first timeval to its second, negative
 * when the second is earlier: {10, 900000} to {12, 100000} is 2 s less 800000 us, so 1200000.
 */
#include "core/clocks.h"

#include <gtest/gtest.h>

namespace {

struct DeltaCase {
  timeval from;
  timeval to;
  int64_t expected;
};

TEST(TimeDelta, BorrowsAndKeepsSign) {
  const DeltaCase cases[] = {
      {{10, 900000}, {12, 100000}, 1200000},
      {{12, 100000}, {10, 900000}, -1200000},
      {{7, 5}, {7, 5}, 0},
      {{0, 999999}, {1, 0}, 1},
      {{5, 0}, {5, 999999}, 999999},
      {{1, 0}, {0, 999999}, -1},
      {{0, 0}, {10000000000, 1}, 10000000000000001},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_delta(&c.from, &c.to), c.expected)
        << c.from.tv_sec << '.' << c.from.tv_usec << " -> " << c.to.tv_sec << '.' << c.to.tv_usec;
  }
}

}  // namespace
