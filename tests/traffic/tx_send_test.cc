// Transmit test: the bookkeeping of sent frames and the send pass against a local datagram socket
// standing in for the CAN socket.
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
#include "traffic/bus_load.h"
#include "traffic/device.h"
#include "traffic/frame_line.h"
#include "traffic/status_line.h"
#include "traffic/sequence_payload.h"
#include "traffic/tests_entry.h"
#include "traffic/tx_confirm.h"
#include "traffic/tx_sequence.h"
#include "tests/traffic/tx_fixture.h"
namespace {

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
                "do_tx: error: -1 " + std::to_string(c.err) + " (" + strerror(c.err) + ")\n");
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
  tx_settings s = settings_of({0x123, 0, 500, c.fd_bitrate, 8, 1, c.delay});
  run_end end = no_console();
  ASSERT_EQ(tx_build_pattern(stdout, s), 0);
  tx_run run = {};
  tx_prepare_send(&run, s);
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
    tx_send_once(link.tx, &run, end);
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

// Sequence mode: each identifier's frames carry 0, 1, 2, ... in the order they arrive, every
// byte the payload of its counter; a batch the full socket cut short, or refused whole, sends
// the frames it did not take again with the same counters, never skipping or repeating one.
class TxSequencePass : public testing::TestWithParam<socket_case> {};

TEST_P(TxSequencePass, EachIdentifierCarriesEveryCounterOnceInOrder) {
  const socket_case& c = GetParam();
  soil_device_table();
  tx_settings s = settings_of({0x123, 0, 500, c.fd_bitrate, c.fd_bitrate != 0 ? 64 : 8, 1, c.delay});
  s.sequence = true;
  run_end end = no_console();
  ASSERT_EQ(tx_build_pattern(stdout, s), 0);
  tx_run run = {};
  tx_prepare_send(&run, s);
  const size_t frame_size = c.fd_bitrate != 0 ? CANFD_MTU : CAN_MTU;
  datagram_link link;
  ASSERT_TRUE(link.open()) << strerror(errno);

  uint64_t next[MAX_SET] = {};
  uint64_t arrived = 0;
  auto drain = [&](int most) {
    canfd_frame fr;
    for (int i = 0; i < most && recv(link.rx, &fr, sizeof(fr), MSG_DONTWAIT) == static_cast<ssize_t>(frame_size); i++) {
      const uint32_t k = (fr.can_id & CAN_SFF_MASK) - 0x123;
      ASSERT_LT(k, static_cast<uint32_t>(MAX_SET));
      ASSERT_EQ(sequence_counter_low(fr.data), next[k]) << "identifier " << k << ", frame " << arrived;
      ASSERT_TRUE(sequence_payload_matches(fr.can_id, next[k], fr.data, fr.len));
      next[k]++;
      arrived++;
    }
  };
  int refused = 0;
  for (int pass = 0; pass < 100000 && run.tx_count < 1000; pass++) {
    const uint64_t before = run.tx_count;
    tx_send_once(link.tx, &run, end);
    if (run.tx_count == before) {
      refused++;
      drain(3);
    }
  }
  drain(100000);
  EXPECT_GT(refused, 0) << "the socket never refused a send";
  EXPECT_EQ(arrived, run.tx_count);
  for (int k = 0; k < MAX_SET; k++) {
    EXPECT_EQ(run.sequence_next[k], next[k]) << "record " << k;
    EXPECT_EQ(device[k].count, next[k]) << "record " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TxSequencePass,
                         testing::Values(socket_case{"batch_classic", 0, 0}, socket_case{"batch_fd", 2000, 0},
                                         socket_case{"delay_classic", 0, 1}, socket_case{"delay_fd", 2000, 1}),
                         [](const testing::TestParamInfo<socket_case>& info) { return std::string(info.param.name); });

// With confirmations on, a frame the driver hands back counts for its record when it carries one
// of the counters handed over so far, intact; the summary shows identifier and length only, and
// the report lists the payload of counter 0.
TEST(TxSequence, ConfirmationsSummaryAndReportFrame) {
  soil_device_table();
  tx_settings s = settings_of({0x123, 0, 500, 0, 8, 1, 0});
  s.sequence = true;
  ASSERT_EQ(tx_build_pattern(stdout, s), 0);
  tx_run run = {};
  tx_prepare_send(&run, s);
  run.sequence_next[1] = 5;  // counters 0 to 4 of 0x124 were handed over
  auto back = [&](uint32_t id, uint64_t counter, int flip) {
    canfd_frame f = {};
    f.can_id = id;
    f.len = 8;
    sequence_payload(id, counter, f.data, f.len);
    if (flip >= 0) f.data[flip] ^= 1;
    return tx_confirm_record(&run, &f, CAN_MTU);
  };
  EXPECT_EQ(back(0x124, 0, -1), 1);
  EXPECT_EQ(back(0x124, 4, -1), 1);
  EXPECT_EQ(back(0x124, 5, -1), -1) << "a counter not handed over yet";
  EXPECT_EQ(back(0x124, 3, 6), -1) << "a byte that is not its counter's";
  EXPECT_EQ(back(0x123, 0, -1), -1) << "0x123 handed over nothing yet";

  char text[FRAME_TEXT_SIZE];
  tx_sequence_frame_text(device[1].tx_frame, text);
  EXPECT_STREQ(text, "124#[8] sequence");
  const canfd_frame first = tx_sequence_first_frame(device[2].tx_frame);
  EXPECT_TRUE(sequence_payload_matches(0x125, 0, first.data, 8));
}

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
    tx_settings s = settings_of({0x123, 0, 500, 0, 8, 1, c.delay});
    run_end end = no_console();
    ASSERT_EQ(tx_build_pattern(stdout, s), 0);
    tx_run run = {};
    tx_prepare_send(&run, s);
    datagram_link link;
    ASSERT_TRUE(link.open()) << strerror(errno);
    for (int i = 0; i < c.start_pos; i++) ASSERT_EQ(tx_after_write(&run, run.frame_size, 0), tx_write_result::sent);
    const uint64_t before = run.written;

    const tx_write_result outcome = tx_send_burst(link.tx, &run, c.bound, end);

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

// A refused batch waits the wire time of the frames the next try sends: a batch of them in batch
// mode (so at 1 Mbit/s a wake-up still hands over a batch, not a frame), one with a pause per
// frame, from the current position on across the pattern's end; 1 ms a frame of unknown time. A
// wait for longer frames than the pattern's would let the queue run dry: four frames of no data
// take 200 us at 1 Mbit/s, not the 500 of four 8-byte frames.
TEST(TxFullQueue, WaitsTheWireTimeOfTheFramesToSend) {
  const struct {
    const char* name;
    tx_config config;
    int pos;
    int frames;  // from pos on
    uint32_t at_least_us, at_most_us;
  } cases[] = {
      {"8 bytes, 1 Mbit/s", {0x123, 0, 1000, 0, 8, 1, 0}, 0, 4, 440, 520},
      {"no data, 1 Mbit/s", {0x123, 0, 1000, 0, 0, 1, 0}, 0, 4, 180, 215},
      {"no data, 1 Mbit/s, from mid-pattern on", {0x123, 0, 1000, 0, 0, 1, 0}, 2, 4, 180, 215},
      {"extended, 8 bytes, 125 kbit/s", {0x1234567, CAN_EFF_FLAG, 125, 0, 8, 1, 0}, 0, 4, 4200, 4900},
      {"CAN FD, 64 bytes, 500 kbit/s / 2 Mbit/s", {0x123, 0, 500, 2000, 64, 1, 0}, 0, 4, 1300, 1600},
      {"a pause per frame: one frame", {0x123, 0, 1000, 0, 8, 1, 100}, 1, 1, 110, 130},
      {"rate unknown", {0x123, 0, 0, 0, 8, 1, 0}, 0, 4, 4000, 4000},
      {"rate unknown, a pause per frame", {0x123, 0, 0, 0, 8, 1, -1}, 0, 1, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    soil_device_table();
    const tx_settings s = settings_of(c.config);
    tx_run run = {};
    ASSERT_EQ(tx_build_pattern(stdout, s), 0);
    ASSERT_EQ(tx_prepare_send(&run, s), 0);
    const bool fd = s.fd_bitrate_bps != 0;
    const bus_rates rates = {s.bitrate_bps, s.fd_bitrate_bps};
    tx_pattern_wire_times(run.groups * MAX_SET, fd, rates);
    run.group = c.pos / MAX_SET;
    run.pos = c.pos % MAX_SET;
    uint64_t ns = 0;
    for (int k = 0; k < c.frames; k++) {
      const int i = (c.pos + k) % (run.groups * MAX_SET);
      ns += rates.nominal_bps != 0 ? frame_bus_ns(device[i].tx_frame, fd, rates) : 1000000;
    }
    const uint32_t us = tx_room_wait_us(run);
    EXPECT_EQ(us, (ns + 999) / 1000);
    EXPECT_GE(us, c.at_least_us);
    EXPECT_LE(us, c.at_most_us);
  }
}

// A send that fails for good ends the send passes in both modes; its line starts on a line of
// its own, also right after a status line.
TEST(TxWriteFailure, IsFatalInBothModes) {
  for (int32_t delay : {1, 0}) {
    SCOPED_TRACE(delay ? "delay mode" : "batch mode");
    soil_device_table();
    tx_settings s = settings_of({0x123, 0, 500, 0, 8, 1, delay});
    run_end end = no_console();
    ASSERT_EQ(tx_build_pattern(stdout, s), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    close(sv[1]);
    tx_run run = {};
    tx_prepare_send(&run, s);
    std::string out = capture([&](FILE* f) { tx_print_status(f, &run); });
    sighandler_t old = signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(tx_send_once(sv[0], &run, end), tx_write_result::fatal);
    signal(SIGPIPE, old);
    close(sv[0]);
    EXPECT_EQ(run.tx_count, 0u);
    out += capture([&](FILE* f) { tx_print_send_failure(f, &run); });
    EXPECT_EQ(screen(out), (std::vector<std::string>{"tx cnt: 0, rate: 0.00 f/s, te: 0(0), re: 0(0), 0 0 0 0 0 0",
                                                     "do_tx: error: -1 32 (Broken pipe)", ""}));
    EXPECT_STREQ(run.failure, "do_tx: error: -1 32 (Broken pipe)") << "kept for the report";
  }
}

}  // namespace
