/*
 * Tests that interface bring-up refuses bad requests early, with the exact message and without
 * changing can_device. The code under test works on globals, so each test sets them before the
 * call and compares them after it.
 */
#include "bringup/bringup.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/config.h"

namespace {

TEST(InitCanbus, RefusesNamesTheKernelWouldCut) {
  strcpy(can_device, "before");
  testing::internal::CaptureStderr();
  bringup_failure_line why;
  // The name has 16 characters, one too many: the kernel's 16-byte name field also holds the
  // terminator.
  EXPECT_EQ(init_canbus("can_name_of_16ch", why), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "init_canbus: interface name \"can_name_of_16ch\" is longer than 15 characters\n");
  EXPECT_STREQ(can_device, "before");  // refused before anything was touched
}

TEST(InitCanbusAll, AnyWithTransmitModeIsRefusedFirst) {
  // Only "any" itself: "anybus0" is the name of an interface.
  const char* args[] = {"any"};
  for (const char* arg : args) {
    is_any_dev = 0;
    can_tx_rx_mode = 2;
    strcpy(can_device, "untouched");
    testing::internal::CaptureStdout();
    bringup_failure_line why;
    EXPECT_EQ(init_canbus_all(arg, why), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TX mode cant with \"any\" device\n");
    // The flag is set even though the call is refused, so it is cleared before each round.
    EXPECT_EQ(is_any_dev, 1);
    EXPECT_STREQ(can_device, "untouched");
  }
  // Later tests in the same program share these globals and must not start in transmit mode.
  is_any_dev = 0;
  can_tx_rx_mode = 0;
}

}  // namespace
