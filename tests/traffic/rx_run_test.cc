// The receive test run whole: its loop on a socket pair standing in for the CAN socket.
#include "traffic/rx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can/error.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/clocks.h"
#include "core/config.h"
#include "core/console.h"
#include "traffic/device.h"
#include "traffic/namecache.h"
#include "traffic/tests_entry.h"
#include "tests/traffic/rx_fixture.h"
namespace {

// do_rx in a child process, fed through a datagram socket pair, with Enter on a pipe as its
// standard input and its standard output and error in files.
class RxRun : public ::testing::Test {
 protected:
  int frames[2] = {-1, -1};  // [0] is do_rx's end
  int keys[2] = {-1, -1};
  pid_t child = -1;
  FILE* child_out = nullptr;
  FILE* child_err = nullptr;
  FILE* child_report = nullptr;  // the report do_rx filled, as JSON

  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, frames), 0);
    ASSERT_EQ(pipe(keys), 0);
    child_out = tmpfile();
    child_err = tmpfile();
    child_report = tmpfile();
  }
  void TearDown() override {
    for (int fd : {frames[0], frames[1], keys[0], keys[1]})
      if (fd >= 0) close(fd);
    fclose(child_out);
    fclose(child_err);
    fclose(child_report);
  }

  void start(int rx_fd, bool fd_mode = false) {
    fflush(stdout);
    fflush(stderr);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(keys[0], 0);
      fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
      dup2(fileno(child_out), 1);
      dup2(fileno(child_err), 2);
      strcpy(can_device, "can0");
      can_fd_bitrate_bps = fd_mode ? 2000000 : 0;
      time_start(&m_total_timer);
      static burnin_report report;
      report_fill fill = report_begin(&report, 1);
      run_end end;
      run_watch watch;
      const int status = do_rx(rx_fd, test_settings{}, end, fill, watch);
      fflush(stdout);
      fputs(report_to_json(report).c_str(), child_report);
      fflush(child_report);
      _exit(status);
    }
  }
  void send(const struct canfd_frame& f, size_t bytes = CAN_MTU) {
    ASSERT_EQ(write(frames[1], &f, bytes), static_cast<ssize_t>(bytes));
  }
  void wait_drained() {
    for (int i = 0; i < 10000; i++) {
      int pending = 0;
      ASSERT_EQ(ioctl(frames[0], FIONREAD, &pending), 0);
      if (pending == 0) return;
      usleep(1000);
    }
    FAIL() << "do_rx stopped reading";
  }
  // What the child printed so far, read without moving the file offset it writes at.
  std::string printed_so_far() const {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fileno(child_out), buf, sizeof buf, static_cast<off_t>(s.size()))) > 0)
      s.append(buf, static_cast<size_t>(n));
    return s;
  }
  // Waits for text in the child's output (a minute at most, for a slow sanitizer build on a
  // busy machine); returns the output then.
  std::string wait_printed(const std::string& text) {
    for (int i = 0; i < 6000; i++) {
      std::string s = printed_so_far();
      if (s.find(text) != std::string::npos) return s;
      usleep(10000);
    }
    ADD_FAILURE() << "never printed: " << text << "\nprinted: " << printed_so_far();
    return printed_so_far();
  }
  void press_enter() { ASSERT_EQ(write(keys[1], "x\n", 2), 2); }
  int wait_exit() {
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }
  // The whole seconds since the start printed on error-frame lines ("\n[can0]: [12]: "), in
  // order, and the output with each of them replaced by "s": how long the child takes depends
  // on the machine's load.
  static std::vector<int> stamps(const std::string& out) {
    std::vector<int> found;
    walk_stamps(out, [&](size_t digits, size_t count) {
      found.push_back(std::stoi(out.substr(digits, count)));
    });
    return found;
  }
  static std::string unstamped(const std::string& out) {
    std::string result;
    size_t copied = 0;
    walk_stamps(out, [&](size_t digits, size_t count) {
      result.append(out, copied, digits - copied);
      result += 's';
      copied = digits + count;
    });
    result.append(out, copied, std::string::npos);
    return result;
  }
  template <typename Visit>
  static void walk_stamps(const std::string& out, Visit visit) {
    const std::string before = "\n[can0]: [";
    for (size_t at = out.find(before); at != std::string::npos; at = out.find(before, at + 1)) {
      size_t digits = at + before.size();
      size_t end = out.find_first_not_of("0123456789", digits);
      if (end != std::string::npos && end > digits && out.compare(end, 3, "]: ") == 0)
        visit(digits, end - digits);
    }
  }
  static std::string contents(FILE* f) {
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    return s;
  }
};

TEST_F(RxRun, CountsUntilEnterAndPrintsTheSummary) {
  start(frames[0]);
  auto f = make_frame(0x123, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  for (int i = 0; i < 1000; i++) send(f);
  send(make_frame(0x12, {1}), 5);
  send(make_frame(CAN_ERR_FLAG | CAN_ERR_PROT, {0, 0, 0, 0, 0, 0, 0, 0}));
  wait_drained();
  wait_printed(ERASE + "RX: 1000, ");  // a second after the first data frame
  press_enter();
  EXPECT_EQ(wait_exit(), 0);

  std::string out = contents(child_out);
  EXPECT_EQ(out.rfind("\nPress Enter to quit RX test\n", 0), 0u) << out;
  EXPECT_NE(out.find("do_rx pending: 5\n"), std::string::npos) << out;
  EXPECT_NE(unstamped(out).find("\n[can0]: [s]: PROTO(warn) 008#0000000000000000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(ERASE + "RX: 1000, ERR: 0, WARN: 1, rate: "), std::string::npos) << out;
  EXPECT_NE(out.find(" f/sec, sets: 1, max_rx_set: 1"), std::string::npos) << out;
  std::string summary =
      "[can0]: 123#1122334455667788: RX count: 1000\n"
      "[can0]: total cnt: 1000\n" +
      EQUALS_LINE +
      "breaked by user, pattern count: 1\n"
      "Total RX: 1000, ERR_FRAME: 0, WARN_FRAME: 1, max_rx_set: 1\n";
  // In a file the summary starts on the line after the last status line.
  summary = " f/sec, sets: 1, max_rx_set: 1\n" + summary;
  ASSERT_GE(out.size(), summary.size());
  EXPECT_EQ(out.substr(out.size() - summary.size()), summary);
  EXPECT_EQ(contents(child_err), "");
}

TEST_F(RxRun, ErrorFramesAloneNeverBringAStatusLine) {
  start(frames[0], true);
  send(make_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0}));
  send(make_frame(CAN_ERR_FLAG | CAN_ERR_LOSTARB, {0, 0, 0, 0, 0, 0, 0, 0}));
  wait_printed("ARBIT(warn) 002#0000000000000000\n");
  // Two seconds on, one more error frame: the stamps show, by the program's own clock, that it
  // ran more than a second past the error frames before it.
  usleep(2000000);
  send(make_frame(CAN_ERR_FLAG | CAN_ERR_RESTARTED, {0, 0, 0, 0, 0, 0, 0, 0}));
  wait_printed("BUS-RESTART(err*) 100#0000000000000000\n");
  press_enter();
  EXPECT_EQ(wait_exit(), 0);
  std::string out = contents(child_out);
  std::vector<int> at = stamps(out);
  ASSERT_EQ(at.size(), 3u) << out;
  EXPECT_GE(at[2] - at[1], 2) << out;
  EXPECT_EQ(unstamped(out),
            "\nPress Enter to quit RX test\n"
            "\n[can0]: [s]: BUS-OFF(err*) 040#0000000000000000\n"
            "\n[can0]: [s]: ARBIT(warn) 002#0000000000000000\n"
            "\n[can0]: [s]: BUS-RESTART(err*) 100#0000000000000000\n"
            "breaked by user, pattern count: 0\n"
            "Total RX: 0, ERR_FRAME: 2, WARN_FRAME: 1, max_rx_set: 1\n");
}

TEST_F(RxRun, CanFdRunTakesBothFrameSizes) {
  start(frames[0], true);
  auto fd = make_frame(0x42, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  send(fd, CANFD_MTU);
  send(make_frame(0x42, {1, 2, 3, 4}), CAN_MTU);  // same pattern, shorter
  send(fd, CANFD_MTU);
  wait_drained();
  press_enter();
  EXPECT_EQ(wait_exit(), 0);
  std::string out = contents(child_out);
  EXPECT_NE(out.find("[can0]: 042#0102030405060708090A0B0C: RX count: 3\n"), std::string::npos)
      << out;
}

TEST_F(RxRun, PatternTableOverflowEndsTheTestWithItsCounts) {
  start(frames[0]);
  for (canid_t i = 0; i <= MAX_RX_DEVICE; i++) send(make_frame(CAN_EFF_FLAG | i, {0xAB}));
  EXPECT_EQ(wait_exit(), 1);
  std::string out = contents(child_out);
  const std::string failure =
      "111 not recorded\n00000800#AB\n222 not recorded\n\nerror max device reached\n";
  const size_t at = out.find(failure);
  ASSERT_NE(at, std::string::npos) << out;
  // The counts so far follow the failure line: every learned pattern, then the totals.
  const std::string after = out.substr(at + failure.size());
  EXPECT_EQ(after.rfind("[can0]: 00000000#AB: RX count: 1\n", 0), 0u) << after.substr(0, 200);
  const std::string tail =
      "[can0]: 000007FF#AB: RX count: 1\n"
      "[can0]: total cnt: 2048\n" +
      EQUALS_LINE +
      "stopped by failure, pattern count: 2048\n"
      "Total RX: 2049, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n"
      "RX unrecorded: 1 frames in Total RX found the pattern table full and are in no pattern's "
      "count\n";
  ASSERT_GE(after.size(), tail.size());
  EXPECT_EQ(after.substr(after.size() - tail.size()), tail);
  EXPECT_EQ(out.find("breaked by user"), std::string::npos);

  // The report adds up: its frames' counts and the frame no record took make its total.
  const std::string text = contents(child_report);
  static burnin_report report;
  char err[128] = "";
  ASSERT_EQ(report_from_json(text.data(), text.size(), &report, err, sizeof err), 0) << err;
  EXPECT_EQ(report.ended, report_end::failure);
  EXPECT_STREQ(report.failure, "error max device reached");
  EXPECT_EQ(report.exit_status, 1);
  ASSERT_EQ(report.frame_count, MAX_RX_DEVICE);
  uint64_t counted = 0;
  for (int i = 0; i < report.frame_count; i++) counted += report.frames[i].count;
  EXPECT_EQ(report.total, 2049u);
  EXPECT_EQ(report.unrecorded, 1u);
  EXPECT_EQ(counted + report.unrecorded, report.total);
}

TEST_F(RxRun, ReceiveFailureEndsTheTestWithItsCountsAndStatusOne) {
  // A pipe is readable but cannot be received from: the receive fails with ENOTSOCK.
  int not_socket[2];
  ASSERT_EQ(pipe(not_socket), 0);
  ASSERT_EQ(write(not_socket[1], "x", 1), 1);
  start(not_socket[0]);
  EXPECT_EQ(wait_exit(), 1);
  close(not_socket[0]);
  close(not_socket[1]);
  EXPECT_EQ(contents(child_out), "\nPress Enter to quit RX test\ndo_rx: error: -1 " +
                                     std::to_string(ENOTSOCK) +
                                     "\n"
                                     "stopped by failure, pattern count: 0\n"
                                     "Total RX: 0, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n");
  EXPECT_EQ(contents(child_err), "recvfrom: " + std::string(strerror(ENOTSOCK)) + "\n");
}

}  // namespace
