// Transmit test: the frame pattern, the refusals, rates, and the status and summary lines.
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
#include "traffic/tests_entry.h"
#include "tests/traffic/tx_fixture.h"

namespace {

std::string erase_sequence() { return std::string(120, '\b') + std::string(120, ' ') + std::string(120, '\b'); }

struct child_result {
  int exit_status;  // -1 when the child did not exit normally
  std::string out;
};

// Runs body in a child process with standard output on a pipe; a body that returns ends the
// child with status 0.
child_result run_in_child(const std::function<void()>& body) {
  // Anything still buffered here would be copied into the child by fork and could reach the pipe
  // ahead of the body's own output.
  fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    body();
    // _exit does not flush stdio, so text still in the buffer would be lost without this.
    fflush(stdout);
    // _exit also skips the exit handlers inherited from the test runner; returning from here
    // instead would let the child run the rest of the suite a second time.
    _exit(0);
  }
  // The read loop ends at end of file, which comes once no write end is open. With this one left
  // open the parent would wait on itself.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // The child is reaped after the pipe is drained. Waiting first could hang: a child with more
  // output than the pipe holds blocks in its write and does not exit.
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// --- pattern ---

struct pattern_case {
  const char* name;
  // Filled by position in the tables: first identifier, sender type, bit rate, data bit rate (0
  // for classic CAN), payload length, number of groups, delay.
  tx_config cfg;
  uint32_t ids[MAX_SET];  // identifier words, flags included
  uint8_t len;
  uint8_t flags;
};

const uint32_t EFF = CAN_EFF_FLAG;
const uint32_t RTR = CAN_RTR_FLAG;

// 0x1234 & 0x7FF is 0x234; 0xFFFFFFFE keeps its low 29 bits, 0x1FFFFFFE, so its third identifier
// is 0. The low 8 bits of 300 are 44, which rises to 48, the next CAN FD size. Those of 256 are 0,
// yet the frames are not remote: that choice follows the full configured length.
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
    tx_settings s = settings_of(c.cfg);
    std::string out = capture([&](FILE* f) { EXPECT_EQ(tx_build_pattern(f, s), 0); });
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
  tx_settings s = settings_of({0x100, 0, 500, 0, 2, 3, 0});
  ASSERT_EQ(tx_build_pattern(stdout, s), 0);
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
    tx_settings s = settings_of({0x100, 0, 500, 0, 8, c.groups, 0});
    int result = 0;
    tx_run run = {};
    std::string out = capture([&](FILE* f) { result = tx_build_pattern(f, s, &run); });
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
    tx_settings s = settings_of({0x123, 0, 500, c.fd_bitrate, c.tx_len, 1, 0});
    int result = 1;
    EXPECT_EQ(capture([&](FILE* f) { result = tx_check_length(f, s); }), c.out);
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
    tx_settings s = settings_of({0x123, 0, 500, c.fd_bitrate, 8, 1, 0});
    tx_run run = {};
    run.pos = 3;
    tx_prepare_send(&run, s);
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
  tx_settings s = settings_of({0x123, 0, 500, 0, 8, 2, 0});
  child_result r = run_in_child([&s] {
    if (tx_build_pattern(stdout, s) != 0) return;
    tx_run run = {};
    printf("result %d\n", tx_prepare_send(&run, s));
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
      // The count has to move up with each report; left behind, the next rate would include these
      // frames again.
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
    // The total is past 32 bits and past what a float holds exactly: near 10000000000 neighbouring
    // floats are 1024 apart. A difference of 1999 survives because it is taken in integers before
    // the conversion to float.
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
      {"the bus's load, the rates known",
       [](tx_run* r) {
         r->rates.nominal_bps = 125000;
         r->load.second_pct = 99.96;
         r->load.run_pct = 49.94;
       },
       "tx cnt: 0, rate: 0.00 f/s, te: 0(0), re: 0(0), 0 0 0 0 0 0, load: 100.0 % (run 49.9 %)"},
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
  // The start values stay out of the maxima: after a first read of 3 the transmit maximum is 3,
  // not 100.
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
  // The last reading is 0 against a start of 100, so both differences wrap to 4294967296 - 100 =
  // 4294967196, while the maxima stay.
  EXPECT_EQ(capture([&](FILE* f) { tx_print_status(f, &run); }),
            erase_sequence() + "tx cnt: 0, rate: 0.00 f/s, te: 4294967196(255), re: 4294967196(200), 0 0 0 0 0 0");
}

// --- quit summary ---

TEST(TxSummary, ListsEachFrameWithItsCountThenTheRates) {
  soil_device_table();
  tx_settings s = settings_of({0x123, 0, 500, 0, 2, 1, 0});
  ASSERT_EQ(tx_build_pattern(stdout, s), 0);
  s.device = "can0";
  tx_run run = {};
  tx_prepare_send(&run, s);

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
  tx_settings s = settings_of({0x1FFFFFFF, 0x80000000, 500, 0, 0, 1, 0});
  ASSERT_EQ(tx_build_pattern(stdout, s), 0);
  s.device = "can1";
  tx_run run = {};
  tx_prepare_send(&run, s);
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
  tx_settings s = settings_of({0x123, 0, 500, 0, 8, 1, 0});
  ASSERT_EQ(tx_build_pattern(stdout, s), 0);
  s.device = "can0";
  tx_run run = {};
  tx_prepare_send(&run, s);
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
  const tx_settings s = settings_of({0x123, 0, 500, 0, 8, 0, 0});  // no pattern lines
  ASSERT_EQ(tx_build_pattern(stdout, s), 0);
  tx_run run = {};
  tx_prepare_send(&run, s);
  for (int k = 0; k < MAX_SET; k++) device[k].count = 1;
  run.tx_count = 4;
  run.rate = 1234;
  run.status_in_place = false;
  std::string out = capture([&](FILE* f) { tx_print_status(f, &run); });
  run.rate = 3;
  out += capture([&](FILE* f) { tx_print_status(f, &run); });
  out += capture([&](FILE* f) { tx_print_summary(f, &run, SUMMARY_CLOSING_USER); });
  const std::string status_lines =
      "tx cnt: 4, rate: 1234.00 f/s, te: 0(0), re: 0(0), 0 0 0 0 0 0\n"
      "tx cnt: 4, rate: 3.00 f/s, te: 0(0), re: 0(0), 0 0 0 0 0 0\n";
  // The summary follows at once, without an empty line.
  EXPECT_EQ(out.substr(0, status_lines.size() + 1), status_lines + "t");
  EXPECT_EQ(out.find('\b'), std::string::npos);
}

// --- bookkeeping after a send ---

}  // namespace
