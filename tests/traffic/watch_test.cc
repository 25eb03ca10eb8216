#include "traffic/watch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A timeline on a full disk: the test goes on, and the end says on standard error which lines
// the file lacks.
TEST(Watch, ATimelineThatCannotBeWrittenSaysWhatIsMissing) {
  run_watch w;
  char err[300] = "";
  ASSERT_EQ(watch_setup(w, "/dev/full", nullptr, "1.0", "canburnin can0 500", err, sizeof(err)), 0) << err;
  ASSERT_TRUE(watch_active(w));
  static burnin_report r;
  r = burnin_report{};
  r.ended = report_end::failure;
  testing::internal::CaptureStderr();
  watch_finish(w, r, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "timeline: write failed (No space left on device): the end line was not written\n");
}

}  // namespace
