#include "traffic/report_fill.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/config.h"

namespace {

// main begins the report once, before the bring-up, with what it alone knows; the test marking
// its own start later keeps all of that and takes the start time and the rates as brought up.
TEST(ReportFill, TheTestsStartKeepsWhatMainFilled) {
  static burnin_report r;
  r = burnin_report{};
  can_bitrate_bps = 500000;
  can_bitrate_set = 0;
  report_fill f = report_begin(&r, 2);
  snprintf(r.version, sizeof(r.version), "9.9");
  snprintf(r.interface, sizeof(r.interface), "can0");
  snprintf(r.tag_key[0], sizeof(r.tag_key[0]), "station");
  r.tag_count = 1;
  const struct timespec begun = r.start;
  EXPECT_EQ(r.bitrate_set, 0u);

  can_bitrate_set = 500000;  // what the bring-up set
  report_test_begins(f);
  EXPECT_EQ(r.mode, 2);
  EXPECT_STREQ(r.version, "9.9");
  EXPECT_STREQ(r.interface, "can0");
  EXPECT_EQ(r.tag_count, 1);
  EXPECT_STREQ(r.tag_key[0], "station");
  EXPECT_EQ(r.bitrate_set, 500000u);
  EXPECT_TRUE(r.start.tv_sec > begun.tv_sec ||
              (r.start.tv_sec == begun.tv_sec && r.start.tv_nsec >= begun.tv_nsec));

  report_finish(f, end_cause::time, nullptr, 0);
  EXPECT_EQ(r.ended, report_end::time);
  EXPECT_GE(r.duration_s, 0.0);
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
