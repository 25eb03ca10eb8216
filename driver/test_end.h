// What ends a running test besides a failure: Enter on the console, the time limit, or SIGINT,
// SIGTERM or SIGHUP. Process-wide, like the run configuration: main sets it up, the test loops
// ask test_end_check() on every pass.
#pragma once

#include <cstdint>

enum class end_cause { none, enter, time, signal };

// The key test is on and there is no time limit until main says otherwise.
void test_end_setup(bool key_test, int64_t time_seconds);
// Installs the handlers for SIGINT, SIGTERM and SIGHUP; they only note the signal.
void test_end_catch_signals();
// Starts the time limit's clock: the test begins now.
void test_end_start();
// none while the test may go on; a noted signal wins over the time limit, which wins over Enter.
end_cause test_end_check();
// The signal that ended the test (0 if none) and its name ("SIGTERM"; "" if none).
int test_end_signal();
const char* signal_name(int sig);
