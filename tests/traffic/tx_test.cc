// Transmit test: the frame pattern, the refusals, rates, status and summary lines, and the send
// pass against a local datagram socket standing in for the CAN socket.
#include "traffic/tx.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/config.h"
#include "traffic/device.h"
#include "traffic/status_line.h"
#include "traffic/tests.h"
#include "tests/traffic/tx_fixture.h"

namespace {

std::string erase_sequence() { return std::string(80, '\b') + std::string(80, ' ') + std::string(80, '\b'); }

// What a terminal shows after text: a backspace moves the cursor left without erasing, other
// characters overwrite. One string per line, trailing blanks dropped.
std::vector<std::string> screen(const std::string& text) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (char ch : text) {
    std::string& line = lines.back();
    if (ch == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (ch == '\b') {
      if (col > 0) col--;
    } else {
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = ch;
    }
  }
  for (auto& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

struct child_result {
  int exit_status;  // -1 when the child did not exit normally
  std::string out;
};

// Runs body in a child process with standard output on a pipe; a body that returns ends the
// child with status 0.
child_result run_in_child(const std::function<void()>& body) {
  fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    body();
    fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// --- pattern ---

struct pattern_case {
  const char* name;
  tx_config cfg;
  uint32_t ids[MAX_SET];  // identifier words, flags included
  uint8_t len;
  uint8_t flags;
};

const uint32_t EFF = CAN_EFF_FLAG;
const uint32_t RTR = CAN_RTR_FLAG;

const pattern_case pattern_cases[] = {
    {"11-bit from 0x123", {0x123, 0, 500, 0, 8, 1, 0}, {0x123, 0x124, 0x125, 0x126}, 8, 0},
    {"11-bit wraps at 0x7FF", {0x7FE, 0, 500, 0, 8, 1, 0}, {0x7FE, 0x7FF, 0x000, 0x001}, 8, 0},
    {"11-bit drops bits above the identifier", {0xFFFFF7FE, 0, 500, 0, 1, 1, 0}, {0x7FE, 0x7FF, 0x000, 0x001}, 1, 0},
    {"29-bit wraps at 0x1FFFFFFF",
     {0x1FFFFFFF, 0x80000000, 500, 0, 8, 1, 0},
     {0x1FFFFFFF | EFF, 0 | EFF, 1 | EFF, 2 | EFF},
     8,
     0},
    {"29-bit word wraps in 32 bits",
     {0xFFFFFFFE, 0x80000000, 500, 0, 8, 1, 0},
     {0x1FFFFFFE | EFF, 0x1FFFFFFF | EFF, 0 | EFF, 1 | EFF},
     8,
     0},
    {"sender type other than the extended flag is 11-bit", {0x1234, 1, 500, 0, 8, 1, 0}, {0x234, 0x235, 0x236, 0x237}, 8, 0},
    {"length 0 classic sends remote requests",
     {0x123, 0, 500, 0, 0, 1, 0},
     {0x123 | RTR, 0x124 | RTR, 0x125 | RTR, 0x126 | RTR},
     0,
     0},
    {"length 0 extended remote keeps both flags",
     {0x1FFFFFFF, 0x80000000, 500, 0, 0, 1, 0},
     {0x1FFFFFFF | EFF | RTR, EFF | RTR, 1 | EFF | RTR, 2 | EFF | RTR},
     0,
     0},
    {"length 0 CAN FD sends empty data frames", {0x123, 0, 500, 2000, 0, 1, 0}, {0x123, 0x124, 0x125, 0x126}, 0, CANFD_BRS},
    {"length 10 raised to 12", {0x123, 0, 500, 2000, 10, 1, 0}, {0x123, 0x124, 0x125, 0x126}, 12, CANFD_BRS},
    {"length 100 capped at 64", {0x123, 0, 500, 2000, 100, 1, 0}, {0x123, 0x124, 0x125, 0x126}, 64, CANFD_BRS},
    {"length 300 uses its low 8 bits", {0x123, 0, 500, 2000, 300, 1, 0}, {0x123, 0x124, 0x125, 0x126}, 48, CANFD_BRS},
    {"length 256 is empty but not remote", {0x123, 0, 500, 0, 256, 1, 0}, {0x123, 0x124, 0x125, 0x126}, 0, 0},
    {"length 12 classic is kept", {0x123, 0, 500, 0, 12, 1, 0}, {0x123, 0x124, 0x125, 0x126}, 12, 0},
    {"equal data rate: no bit-rate switch", {0x123, 0, 2000, 2000, 64, 1, 0}, {0x123, 0x124, 0x125, 0x126}, 64, 0},
};

TEST(TxPattern, BuildsFramesFromTheRunConfiguration) {
  for (const auto& c : pattern_cases) {
    SCOPED_TRACE(c.name);
    soil_device_table();
    apply(c.cfg);
    std::string out = capture([](FILE* f) { EXPECT_EQ(tx_build_pattern(f), 0); });
    EXPECT_EQ(out, "");
    for (int f = 0; f < MAX_SET; f++) {
      const canfd_frame& fr = device[f].tx_frame;
      EXPECT_EQ(fr.can_id, c.ids[f]) << "frame " << f;
      EXPECT_EQ(fr.len, c.len) << "frame " << f;
      EXPECT_EQ(fr.flags, c.flags) << "frame " << f;
      EXPECT_EQ(fr.__res0, 0);
      EXPECT_EQ(fr.__res1, 0);
      for (int i = 0; i < CANFD_MAX_DLEN; i++)
        ASSERT_EQ(fr.data[i], i < c.len ? f * 16 : 0) << "frame " << f << " byte " << i;
    }
    // Only the pattern's records are touched.
    EXPECT_EQ(device[MAX_SET].tx_frame.can_id, 0xA5A5A5A5u);
  }
}

TEST(TxPattern, GroupsContinueTheIdentifiersAndRepeatTheBytes) {
  soil_device_table();
  apply({0x100, 0, 500, 0, 2, 3, 0});
  ASSERT_EQ(tx_build_pattern(stdout), 0);
  for (int k = 0; k < 12; k++) {
    EXPECT_EQ(device[k].tx_frame.can_id, 0x100u + static_cast<uint32_t>(k));
    EXPECT_EQ(device[k].tx_frame.data[0], (k % MAX_SET) * 16);
    EXPECT_EQ(device[k].tx_frame.data[1], (k % MAX_SET) * 16);
  }
  EXPECT_EQ(device[12].tx_frame.can_id, 0xA5A5A5A5u);
}

TEST(TxPattern, RefusesAPatternBeyondTheTable) {
  struct {
    int32_t groups;
    int result;
    const char* out;
  } cases[] = {
      {512, 0, ""},  // records 0 to 2047: exactly the pattern records
      {513, -1, "do_tx: index 2048 >= MAX_RX_DEVICE 2048\n"},
      {600, -1, "do_tx: index 2048 >= MAX_RX_DEVICE 2048\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    soil_device_table();
    apply({0x100, 0, 500, 0, 8, c.groups, 0});
    int result = 0;
    tx_run run = {};
    std::string out = capture([&](FILE* f) { result = tx_build_pattern(f, &run); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.out);
    // The report keeps the line as printed, not a text of its own.
    EXPECT_EQ(std::string(run.failure) + (run.failure[0] ? "\n" : ""), c.out);
    EXPECT_EQ(device[MAX_RX_DEVICE - 1].tx_frame.can_id, (0x100u + MAX_RX_DEVICE - 1) & CAN_SFF_MASK);
    // The reserved records are never written.
    EXPECT_EQ(device[ERR_FRAME_RECORD].tx_frame.can_id, 0xA5A5A5A5u);
    EXPECT_EQ(device[WARN_FRAME_RECORD].tx_frame.can_id, 0xA5A5A5A5u);
  }
}

// Classic frames carry at most 8 bytes: a longer payload is refused before the test starts,
// naming the size given; CAN FD runs and sizes whose low 8 bits give 8 or less pass.
TEST(TxLength, RefusesWhatAClassicFrameCannotCarry) {
  struct {
    int64_t tx_len;
    int32_t fd_bitrate;
    const char* out;
  } cases[] = {
      {8, 0, ""},
      {0, 0, ""},
      {256, 0, ""},  // low 8 bits 0
      {264, 0, ""},  // low 8 bits 8
      {9, 0, "do_tx: data size 9 does not fit a classic CAN frame: at most 8 bytes\n"},
      {64, 0, "do_tx: data size 64 does not fit a classic CAN frame: at most 8 bytes\n"},
      {300, 0, "do_tx: data size 300 does not fit a classic CAN frame: at most 8 bytes\n"},
      {255, 0, "do_tx: data size 255 does not fit a classic CAN frame: at most 8 bytes\n"},
      {9, 2000, ""},
      {64, 2000, ""},
      {300, 2000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tx_len << " at data rate " << c.fd_bitrate);
    apply({0x123, 0, 500, c.fd_bitrate, c.tx_len, 1, 0});
    int result = 1;
    EXPECT_EQ(capture([&](FILE* f) { result = tx_check_length(f); }), c.out);
    EXPECT_EQ(result, *c.out ? -1 : 0);
  }
}

// --- batch table ---

TEST(TxPrepare, PointsOneBatchEntryAtEachFrame) {
  struct {
    int32_t fd_bitrate;
    size_t frame_size;
  } cases[] = {{0, 16}, {2000, 72}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_size);
    apply({0x123, 0, 500, c.fd_bitrate, 8, 1, 0});
    tx_run run = {};
    run.pos = 3;
    tx_prepare_send(&run);
    EXPECT_EQ(run.frame_size, static_cast<int>(c.frame_size));
    EXPECT_EQ(run.groups, 1);
    EXPECT_EQ(run.group, 0);
    EXPECT_EQ(run.pos, 0);
    for (int k = 0; k < MAX_MMSG_WRITE_SIZE; k++) {
      const msghdr& h = run.batch[k].msg_hdr;
      EXPECT_EQ(h.msg_name, nullptr);
      EXPECT_EQ(h.msg_namelen, 0u);
      EXPECT_EQ(h.msg_control, nullptr);
      EXPECT_EQ(h.msg_controllen, 0u);
      EXPECT_EQ(h.msg_flags, 0);
      ASSERT_EQ(h.msg_iovlen, 1u);
      EXPECT_EQ(h.msg_iov->iov_base, &device[k].tx_frame);
      EXPECT_EQ(h.msg_iov->iov_len, c.frame_size);
    }
  }
}

TEST(TxPrepare, RefusesMoreThanOneGroup) {
  soil_device_table();
  apply({0x123, 0, 500, 0, 8, 2, 0});
  child_result r = run_in_child([] {
    if (tx_build_pattern(stdout) != 0) return;
    tx_run run = {};
    printf("result %d\n", tx_prepare_send(&run));
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "MAX_MMSG_WRITE_SIZE < can_tx_diff_id_nums * MAX_SET\nresult -1\n");
}

// --- rates ---

TEST(TxRates, MaxAndMinFollowTheReports) {
  struct {
    const char* name;
    std::vector<uint64_t> rates;
    std::vector<float> max;
    std::vector<float> min;
  } cases[] = {
      {"dip and recover", {2000, 3, 2000}, {2000, 2000, 2000}, {2000, 3, 2000}},
      {"dip above the floor stays", {2000, 1500, 2000}, {2000, 2000, 2000}, {2000, 1500, 1500}},
      {"stalled start", {0, 0, 800, 900}, {0, 0, 800, 900}, {0, 0, 800, 800}},
      {"rate exactly at the floor stays", {10, 2000}, {10, 2000}, {10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tx_run run = {};
    for (size_t i = 0; i < c.rates.size(); i++) {
      run.tx_count += c.rates[i];
      tx_update_rates(&run, 1000000);
      EXPECT_EQ(run.rate, static_cast<float>(c.rates[i])) << "report " << i;
      EXPECT_EQ(run.max_rate, c.max[i]) << "report " << i;
      EXPECT_EQ(run.min_rate, c.min[i]) << "report " << i;
      EXPECT_EQ(run.count_at_last_report, run.tx_count);
    }
  }
}

TEST(TxRates, RateIsAWholeFrameCountPerSecond) {
  struct {
    uint64_t sent;
    uint64_t elapsed_us;
    float rate;
  } cases[] = {
      {1999, 1000001, 1998},  // 1998.998 truncated
      {3000, 1500000, 2000},
      {1, 1999999, 0},
      {5000000, 1000000, 5000000},
  };
  for (const auto& c : cases) {
    tx_run run = {};
    run.tx_count = 10000000000ull + c.sent;
    run.count_at_last_report = 10000000000ull;
    tx_update_rates(&run, c.elapsed_us);
    EXPECT_EQ(run.rate, c.rate) << c.sent << " in " << c.elapsed_us;
  }
}

// --- status line ---

TEST(TxStatus, ShowsCountRateAndWrappedDifferences) {
  struct {
    const char* name;
    std::function<void(tx_run*)> setup;
    const char* line;
  } cases[] = {
      {"nothing yet", [](tx_run*) {},
       "tx cnt: 0, rate: 0.00 f/s, te: 0(0), re: 0(0), 0 0 0 0 0 0"},
      {"error counter one below its start",
       [](tx_run* r) {
         r->tx_count = 123456;
         r->rate = 2000;
         r->start_berr = {5, 7};
         r->cur_berr = {4, 9};
         r->te_max = 6;
         r->re_max = 9;
       },
       "tx cnt: 123456, rate: 2000.00 f/s, te: 4294967295(6), re: 2(9), 0 0 0 0 0 0"},
      {"statistics moved both ways",
       [](tx_run* r) {
         r->start_stats = {10, 0, 0, 0xFFFFFFFF, 7, 3};
         r->cur_stats = {7, 1, 2, 1, 0x80000006, 3};
       },
       "tx cnt: 0, rate: 0.00 f/s, te: 0(0), re: 0(0), -3 1 2 2 2147483647 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tx_run run = {};
    c.setup(&run);
    EXPECT_EQ(capture([&](FILE* f) { tx_print_status(f, &run); }), erase_sequence() + c.line);
  }
}

TEST(TxStatus, ErrorCounterMaximaAreTheLargestRead) {
  tx_run run = {};
  run.start_berr = {100, 100};
  run.cur_berr = {100, 100};
  struct {
    can_berr_counter read;
    uint32_t te_max, re_max;
  } reads[] = {{{3, 200}, 3, 200}, {{1, 0}, 3, 200}, {{255, 128}, 255, 200}, {{0, 0}, 255, 200}};
  for (const auto& r : reads) {
    tx_note_berr(&run, &r.read);
    EXPECT_EQ(run.cur_berr.txerr, r.read.txerr);
    EXPECT_EQ(run.cur_berr.rxerr, r.read.rxerr);
    EXPECT_EQ(run.te_max, r.te_max);
    EXPECT_EQ(run.re_max, r.re_max);
  }
  EXPECT_EQ(capture([&](FILE* f) { tx_print_status(f, &run); }),
            erase_sequence() + "tx cnt: 0, rate: 0.00 f/s, te: 4294967196(255), re: 4294967196(200), 0 0 0 0 0 0");
}

// --- quit summary ---

TEST(TxSummary, ListsEachFrameWithItsCountThenTheRates) {
  soil_device_table();
  apply({0x123, 0, 500, 0, 2, 1, 0});
  ASSERT_EQ(tx_build_pattern(stdout), 0);
  strcpy(can_device, "can0");
  tx_run run = {};
  tx_prepare_send(&run);

  EXPECT_EQ(capture([&](FILE* f) { tx_print_summary(f, &run, SUMMARY_CLOSING_USER); }),
            "[can0]: 123#[2]0000: 0\n"
                "[can0]: 124#[2]1010: 0\n"
                "[can0]: 125#[2]2020: 0\n"
                "[can0]: 126#[2]3030: 0\n"
                "tx cnt: 0, rate: 0.00, max: 0.00, min: 0.00 frame/sec\n"
                "breaked by user\n");

  device[0].count = 5000000000ull;
  device[1].count = 6;
  device[2].count = 7;
  device[3].count = 8;
  run.tx_count = 5000000021ull;
  run.rate = 1999;
  run.max_rate = 2100;
  run.min_rate = 3;
  EXPECT_EQ(capture([&](FILE* f) { tx_print_summary(f, &run, SUMMARY_CLOSING_USER); }),
            "[can0]: 123#[2]0000: 5000000000\n"
                "[can0]: 124#[2]1010: 6\n"
                "[can0]: 125#[2]2020: 7\n"
                "[can0]: 126#[2]3030: 8\n"
                "tx cnt: 5000000021, rate: 1999.00, max: 2100.00, min: 3.00 frame/sec\n"
                "breaked by user\n");
}

TEST(TxSummary, RemoteAndExtendedFramesRenderAsSent) {
  soil_device_table();
  apply({0x1FFFFFFF, 0x80000000, 500, 0, 0, 1, 0});
  ASSERT_EQ(tx_build_pattern(stdout), 0);
  strcpy(can_device, "can1");
  tx_run run = {};
  tx_prepare_send(&run);
  EXPECT_EQ(capture([&](FILE* f) { tx_print_summary(f, &run, SUMMARY_CLOSING_USER); }),
            "[can1]: 1FFFFFFF#[R]: 0\n"
                "[can1]: 00000000#[R]: 0\n"
                "[can1]: 00000001#[R]: 0\n"
                "[can1]: 00000002#[R]: 0\n"
                "tx cnt: 0, rate: 0.00, max: 0.00, min: 0.00 frame/sec\n"
                "breaked by user\n");
}

TEST(TxSummary, StartsBelowTheLastStatusLine) {
  soil_device_table();
  apply({0x123, 0, 500, 0, 8, 1, 0});
  ASSERT_EQ(tx_build_pattern(stdout), 0);
  strcpy(can_device, "can0");
  tx_run run = {};
  tx_prepare_send(&run);
  for (int k = 0; k < MAX_SET; k++) device[k].count = 957;
  run.tx_count = 3828;
  run.rate = 1234;
  run.max_rate = 1234;
  run.min_rate = 1234;
  run.start_stats = {0, 0, 0, 0, 0, 0xFFFFFFF0};
  // A long status line, then a shorter one, then the summary: nothing of an earlier line stays,
  // and the last one stays on screen above the summary.
  std::string out = capture([&](FILE* f) { tx_print_status(f, &run); });
  run.start_stats = {};
  run.rate = 3;
  out += capture([&](FILE* f) { tx_print_status(f, &run); });
  EXPECT_EQ(screen(out), std::vector<std::string>{"tx cnt: 3828, rate: 3.00 f/s, te: 0(0), re: 0(0), 0 0 0 0 0 0"});
  std::string summary = capture([&](FILE* f) { tx_print_summary(f, &run, SUMMARY_CLOSING_USER); });
  EXPECT_EQ(summary.substr(0, 2), "\n[") << "a file or pipe gets the summary on a line of its own";
  EXPECT_EQ(screen(out + summary), (std::vector<std::string>{
                                       "tx cnt: 3828, rate: 3.00 f/s, te: 0(0), re: 0(0), 0 0 0 0 0 0",
                                       "[can0]: 123#[8]0000000000000000: 957",
                                       "[can0]: 124#[8]1010101010101010: 957",
                                       "[can0]: 125#[8]2020202020202020: 957",
                                       "[can0]: 126#[8]3030303030303030: 957",
                                       "tx cnt: 3828, rate: 3.00, max: 1234.00, min: 1234.00 frame/sec",
                                       "breaked by user",
                                       "",
                                   }));
  // Printed again (nothing unfinished any more), it adds no empty line.
  EXPECT_EQ(capture([&](FILE* f) { tx_print_summary(f, &run, SUMMARY_CLOSING_USER); }).substr(0, 1), "[");
}

// Standard output that is no terminal (a log file, a pipe): each status line on its own line,
// the same text without erase characters, so tail -f, grep and less show every one.
TEST(TxStatus, OutsideATerminalEachStatusLineEndsItsOwnLine) {
  ASSERT_EQ(tx_build_pattern(stdout), 0);
  strcpy(can_device, "can0");
  tx_run run = {};
  tx_prepare_send(&run);
  for (int k = 0; k < MAX_SET; k++) device[k].count = 1;
  run.tx_count = 4;
  run.rate = 1234;
  set_status_lines_in_place(false);
  std::string out = capture([&](FILE* f) { tx_print_status(f, &run); });
  run.rate = 3;
  out += capture([&](FILE* f) { tx_print_status(f, &run); });
  out += capture([&](FILE* f) { tx_print_summary(f, &run, SUMMARY_CLOSING_USER); });
  set_status_lines_in_place(true);
  const std::string status_lines =
      "tx cnt: 4, rate: 1234.00 f/s, te: 0(0), re: 0(0), 0 0 0 0 0 0\n"
      "tx cnt: 4, rate: 3.00 f/s, te: 0(0), re: 0(0), 0 0 0 0 0 0\n";
  // The summary follows at once, without an empty line.
  EXPECT_EQ(out.substr(0, status_lines.size() + 1), status_lines + "t");
  EXPECT_EQ(out.find('\b'), std::string::npos);
}

// --- bookkeeping after a send ---

TEST(TxBookkeeping, PartialBatchesWalkTheGroupWithoutSkipOrDouble) {
  struct {
    const char* name;
    int groups;
    std::vector<int> sent;  // results of successive sends
    std::vector<uint64_t> counts;
    int group, pos;
  } cases[] = {
      {"whole batches", 1, {4, 4, 4}, {3, 3, 3, 3}, 0, 0},
      {"partials finish the group", 1, {1, 2, 1, 3, 1}, {2, 2, 2, 2}, 0, 0},
      {"empty batch changes nothing", 1, {0, 2, 0, 0}, {1, 1, 0, 0}, 0, 2},
      {"single frames", 1, {1, 1, 1, 1, 1}, {2, 1, 1, 1}, 0, 1},
      {"group end moves to the next group", 2, {3, 1, 2}, {1, 1, 1, 1, 1, 1, 0, 0}, 1, 2},
      {"last group wraps to the first", 2, {4, 4, 1}, {2, 1, 1, 1, 1, 1, 1, 1}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    soil_device_table();
    tx_run run = {};
    run.groups = c.groups;
    uint64_t total = 0;
    for (int m : c.sent) {
      tx_count_sent(&run, m);
      total += static_cast<uint64_t>(m);
    }
    for (size_t k = 0; k < c.counts.size(); k++) EXPECT_EQ(device[k].count, c.counts[k]) << "record " << k;
    EXPECT_EQ(device[c.counts.size()].count, 0u);
    EXPECT_EQ(run.tx_count, total);
    EXPECT_EQ(run.group, c.group);
    EXPECT_EQ(run.pos, c.pos);
  }
}

TEST(TxBookkeeping, OnlyAWholeFrameWriteCounts) {
  struct {
    int frame_size;
    ssize_t result;
    int err;
    tx_write_result outcome;
  } cases[] = {
      {16, 16, 0, tx_write_result::sent},
      {72, 72, 0, tx_write_result::sent},
      {16, -1, ENOBUFS, tx_write_result::retry},
      {72, -1, EAGAIN, tx_write_result::retry},
      {16, -1, EINTR, tx_write_result::retry},  // a signal that ends the test
      {16, -1, ENETDOWN, tx_write_result::fatal},
      {16, -1, EINVAL, tx_write_result::fatal},
      {72, 16, 0, tx_write_result::fatal},  // a short write is not a sent frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result << " errno " << c.err);
    soil_device_table();
    tx_run run = {};
    run.groups = 1;
    run.frame_size = c.frame_size;
    run.pos = 2;
    EXPECT_EQ(tx_after_write(&run, c.result, c.err), c.outcome);
    bool sent = c.outcome == tx_write_result::sent;
    EXPECT_EQ(device[2].count, sent ? 1u : 0u);
    EXPECT_EQ(run.tx_count, sent ? 1u : 0u);
    EXPECT_EQ(run.pos, sent ? 3 : 2);
  }
}

TEST(TxBookkeeping, AFailedBatchIsRetriedOnlyWhenTheQueueIsFullOrASignalCutItShort) {
  struct {
    int sent;
    int err;
    tx_write_result outcome;
  } cases[] = {
      {2, 0, tx_write_result::sent},
      {0, 0, tx_write_result::sent},  // nothing went out: the same frames next pass
      {-1, ENOBUFS, tx_write_result::retry},
      {-1, EAGAIN, tx_write_result::retry},
      {-1, EINTR, tx_write_result::retry},
      {-1, ENETDOWN, tx_write_result::fatal},
      {-1, EINVAL, tx_write_result::fatal},
      {-1, ENXIO, tx_write_result::fatal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sent << " errno " << c.err);
    soil_device_table();
    tx_run run = {};
    run.groups = 1;
    run.pos = 1;
    EXPECT_EQ(tx_after_batch(&run, c.sent, c.err), c.outcome);
    int counted = c.sent > 0 ? c.sent : 0;
    EXPECT_EQ(device[1].count + device[2].count, static_cast<uint64_t>(counted));
    EXPECT_EQ(run.tx_count, static_cast<uint64_t>(counted));
    EXPECT_EQ(run.pos, 1 + counted);
    if (c.outcome == tx_write_result::fatal) {
      EXPECT_EQ(capture([&](FILE* f) { tx_print_send_failure(f, &run); }),
                "do_tx: error: -1 " + std::to_string(c.err) + "\n");
    }
  }
}

// --- the send pass on a socket ---

// A datagram socket connected to a receiver that is not connected back: it reports writable
// while the receiver's queue has room and refuses (EAGAIN) once it is full, so batches are cut
// short the way a full CAN transmit queue cuts them.
struct datagram_link {
  int rx = -1;
  int tx = -1;
  bool open() {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "tx_test.%d", getpid());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
    rx = socket(AF_UNIX, SOCK_DGRAM, 0);
    tx = socket(AF_UNIX, SOCK_DGRAM, 0);
    return rx >= 0 && tx >= 0 && bind(rx, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
           connect(tx, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~datagram_link() {
    if (rx >= 0) close(rx);
    if (tx >= 0) close(tx);
  }
};

struct socket_case {
  const char* name;
  int32_t fd_bitrate;
  int32_t delay;
};

void PrintTo(const socket_case& c, std::ostream* os) { *os << c.name; }

class TxSendPass : public testing::TestWithParam<socket_case> {};

TEST_P(TxSendPass, EveryFrameArrivesOnceInPatternOrder) {
  const socket_case& c = GetParam();
  soil_device_table();
  apply({0x123, 0, 500, c.fd_bitrate, 8, 1, c.delay});
  ASSERT_EQ(tx_build_pattern(stdout), 0);
  tx_run run = {};
  tx_prepare_send(&run);
  const size_t frame_size = c.fd_bitrate != 0 ? CANFD_MTU : CAN_MTU;

  datagram_link link;
  ASSERT_TRUE(link.open()) << strerror(errno);

  std::vector<canfd_frame> received;
  auto drain = [&](int most) {
    for (int i = 0; i < most; i++) {
      unsigned char buf[sizeof(canfd_frame) + 16];
      ssize_t n = recv(link.rx, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) break;
      ASSERT_EQ(static_cast<size_t>(n), frame_size);
      canfd_frame fr = {};
      memcpy(&fr, buf, frame_size);
      received.push_back(fr);
    }
  };

  int partial_batches = 0;
  // Bounded, so a send that never counts fails the checks below instead of hanging.
  for (int pass = 0; pass < 100000 && run.tx_count < 1000; pass++) {
    uint64_t before = run.tx_count;
    int room = MAX_SET - run.pos;
    tx_send_once(link.tx, &run);
    uint64_t sent = run.tx_count - before;
    if (sent > 0 && sent < static_cast<uint64_t>(room)) partial_batches++;
    // Take three at a time whenever the queue stalls, so later batches start mid-group.
    if (sent == 0) drain(3);
  }
  drain(100000);

  if (c.delay == 0) {
    EXPECT_GT(partial_batches, 0) << "the queue never cut a batch short";
  }
  ASSERT_EQ(received.size(), run.tx_count);
  uint64_t per_frame[MAX_SET] = {};
  for (size_t i = 0; i < received.size(); i++) {
    const canfd_frame& want = device[i % MAX_SET].tx_frame;
    ASSERT_EQ(memcmp(&received[i], &want, frame_size), 0) << "frame " << i;
    per_frame[i % MAX_SET]++;
  }
  for (int k = 0; k < MAX_SET; k++) EXPECT_EQ(device[k].count, per_frame[k]) << "record " << k;
  EXPECT_EQ(static_cast<uint64_t>(run.pos), run.tx_count % MAX_SET);
}

INSTANTIATE_TEST_SUITE_P(Modes, TxSendPass,
                         testing::Values(socket_case{"batch_classic", 0, 0}, socket_case{"batch_fd", 2000, 0},
                                         socket_case{"delay_classic", 0, 1}, socket_case{"delay_fd", 2000, 1}),
                         [](const testing::TestParamInfo<socket_case>& info) { return std::string(info.param.name); });

// A burst fills the socket in one pass: it stops at the first batch the socket cannot take, or
// once the bound is reached (a whole batch may go past it), never after a pause-mode frame.
TEST(TxSendBurst, StopsWhenTheSocketIsFullOrTheBoundIsReached) {
  struct {
    const char* name;
    int32_t delay;
    int start_pos;  // frames of the group sent before the burst
    uint64_t bound;
    bool fills;      // the receiver's queue fills before the bound
    uint64_t sent;   // frames the burst hands over, when the bound stops it
  } cases[] = {
      {"bound at a group's end", 0, 0, 8, false, 8},
      {"bound within a batch: the batch goes whole", 0, 0, 6, false, 8},
      {"starts mid-group", 0, 1, 4, false, 7},
      {"pause mode: one frame", 1, 0, 8, false, 1},
      {"the socket fills first", 0, 3, 100000, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    soil_device_table();
    apply({0x123, 0, 500, 0, 8, 1, c.delay});
    ASSERT_EQ(tx_build_pattern(stdout), 0);
    tx_run run = {};
    tx_prepare_send(&run);
    datagram_link link;
    ASSERT_TRUE(link.open()) << strerror(errno);
    for (int i = 0; i < c.start_pos; i++) ASSERT_EQ(tx_after_write(&run, run.frame_size, 0), tx_write_result::sent);
    const uint64_t before = run.written;

    const tx_write_result outcome = tx_send_burst(link.tx, &run, c.bound);

    const uint64_t sent = run.written - before;
    if (c.fills) {
      EXPECT_EQ(outcome, tx_write_result::retry);
      EXPECT_TRUE(run.socket_full);
      EXPECT_GT(sent, 0u);
    } else {
      EXPECT_EQ(outcome, tx_write_result::sent);
      EXPECT_FALSE(run.socket_full);
      EXPECT_EQ(sent, c.sent);
    }
    // What the burst handed over is exactly what arrived, in pattern order from where it began.
    uint64_t arrived = 0;
    canfd_frame fr;
    while (recv(link.rx, &fr, sizeof(fr), MSG_DONTWAIT) == CAN_MTU) {
      ASSERT_EQ(memcmp(&fr, &device[(static_cast<uint64_t>(c.start_pos) + arrived) % MAX_SET].tx_frame, CAN_MTU), 0)
          << "frame " << arrived;
      arrived++;
    }
    EXPECT_EQ(arrived, sent);
    EXPECT_EQ(run.tx_count, run.written) << "counted as accepted without confirmations";
  }
}

// About one frame's time on the bus, never a spin: rate unknown, slow and fast buses.
TEST(TxFullQueue, WaitsAboutOneFrameTime) {
  const std::pair<int32_t, uint32_t> cases[] = {
      {0, 1000}, {-5, 1000}, {10, 12500}, {125, 1000}, {500, 250}, {1000, 125}, {5000, 50},
  };
  for (const auto& [kbps, us] : cases) EXPECT_EQ(tx_full_queue_wait_us(kbps), us) << kbps;
}

// A send that fails for good ends the send passes in both modes; its line starts on a line of
// its own, also right after a status line.
TEST(TxWriteFailure, IsFatalInBothModes) {
  for (int32_t delay : {1, 0}) {
    SCOPED_TRACE(delay ? "delay mode" : "batch mode");
    soil_device_table();
    apply({0x123, 0, 500, 0, 8, 1, delay});
    ASSERT_EQ(tx_build_pattern(stdout), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    close(sv[1]);
    tx_run run = {};
    tx_prepare_send(&run);
    std::string out = capture([&](FILE* f) { tx_print_status(f, &run); });
    sighandler_t old = signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(tx_send_once(sv[0], &run), tx_write_result::fatal);
    signal(SIGPIPE, old);
    close(sv[0]);
    EXPECT_EQ(run.tx_count, 0u);
    out += capture([&](FILE* f) { tx_print_send_failure(f, &run); });
    EXPECT_EQ(screen(out), (std::vector<std::string>{"tx cnt: 0, rate: 0.00 f/s, te: 0(0), re: 0(0), 0 0 0 0 0 0",
                                                     "do_tx: error: -1 32", ""}));
    EXPECT_STREQ(run.failure, "do_tx: error: -1 32") << "kept for the report";
  }
}

}  // namespace
