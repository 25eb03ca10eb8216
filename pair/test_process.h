// Starting, watching and stopping the two canburnin processes, and watching the bus go quiet.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct test_process {
  pid_t pid;
  bool ended;
  int status;     // exit status, or 128 + signal
  int ready_fd;   // our end of the descriptor the test says "ready" on; -1 when closed
  bool ready;     // it said so
};

// The descriptor number the test is given for saying "ready" (canburnin --ready-fd).
constexpr int TEST_READY_FD = 3;

// Starts program with args (no shell), standard input from /dev/null, standard output and error
// into log_path, and descriptor TEST_READY_FD the socket it says "ready" on. The child runs in a
// process group of its own, so that a terminal's signals reach this process only, and gets
// SIGTERM should this process die first. Returns 0, or -1 with err.
int start_test(test_process* t, const std::string& program, const std::vector<std::string>& args,
               const std::string& log_path, std::string* err);

// Runs program with args (no shell) to its end, its output on ours: 0 when it ended with status
// 0; otherwise -1 with why in err.
int run_program(const std::string& program, const std::vector<std::string>& args, std::string* err);

// Notes the end of t if it has ended; true when it has.
bool test_ended(test_process* t);

// How a test ended that was to be stopped: it had ended already (perhaps a moment before the
// stop: whoever asked first cannot tell), on the SIGTERM, or only on the SIGKILL.
enum class stop_outcome { had_ended, on_sigterm, killed };

// Sends SIGTERM and waits up to seconds for the end, then SIGKILL.
stop_outcome stop_test(test_process* t, double seconds);

// Reads what the test said without waiting; true once it has said "ready".
bool test_ready(test_process* t);

// Waits until the test says "ready" (true), or ends, a signal ends this run, or seconds pass.
bool wait_ready(test_process* t, double seconds);

// Frames counted by the kernel on the interface: received (rx_packets) plus sent (tx_packets);
// -1 when they cannot be read.
long long interface_frames(const char* ifname);

// Waits until the frame counts of both interfaces have not moved for quiet_s seconds, at most
// limit_s, a signal to this run notwithstanding: the receive test stopped after a signal has
// counted what was on its way. Returns true when the bus went quiet.
bool wait_bus_quiet(const char* a, const char* b, double quiet_s, double limit_s);
// The same for any number of ports.
bool wait_ports_quiet(const char* const* ports, int port_count, double quiet_s, double limit_s);

// The whole file into text: false, with errno set, when it cannot be read.
bool read_file(const std::string& path, std::string* text);

// The end of the file as a person wants to see it after a failure: the text after the last
// status line rewrite, at most max_lines lines.
std::string log_tail(const std::string& path, int max_lines);

