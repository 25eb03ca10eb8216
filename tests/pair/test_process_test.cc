#include "pair/test_process.h"

#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

namespace {

struct StopCase {
  const char* script;
  double seconds;
  stop_outcome outcome;
  int status;
};

// A test that has ended but was not yet seen to (a zombie) is the race of a receive test ending
// on its own just as the run stops it: that is no test that ignored the SIGTERM.
TEST(TestProcess, StopTellsHowTheTestEnded) {
#ifdef CANBURNIN_TESTS_UNDER_EMULATOR
  GTEST_SKIP() << "a child forked under qemu-user never reaches its exec";
#endif
  const StopCase cases[] = {
      {"exit 3", 10, stop_outcome::had_ended, 3},
      {"exec sleep 30", 10, stop_outcome::on_sigterm, 128 + SIGTERM},
      {"trap '' TERM; echo ready >&3; exec sleep 30", 0.3, stop_outcome::killed, 128 + SIGKILL},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string log = testing::TempDir() + "/stop_test.log";
    test_process t = {};
    std::string err;
    ASSERT_EQ(start_test(&t, "/bin/sh", {"-c", c.script}, log, &err), 0) << err;
    if (c.outcome == stop_outcome::had_ended) {
      siginfo_t info = {};
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(t.pid), &info, WEXITED | WNOWAIT), 0);
    } else if (c.outcome == stop_outcome::killed) {
      ASSERT_TRUE(wait_ready(&t, 10));  // the SIGTERM is ignored from here on
    }
    EXPECT_EQ(stop_test(&t, c.seconds), c.outcome);
    EXPECT_TRUE(t.ended);
    EXPECT_EQ(t.status, c.status);
  }
}

}  // namespace
