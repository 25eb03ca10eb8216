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
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/clocks.h"
#include "core/config.h"
#include "core/console.h"
#include "traffic/bus_load.h"
#include "traffic/device.h"
#include "traffic/frame_log.h"
#include "traffic/namecache.h"
#include "traffic/tests_entry.h"
#include "tests/fuzz/seed.h"
#include "tests/traffic/rx_fixture.h"

namespace {

class Rx : public ::testing::Test {
 protected:
  rx_stats st;
  char* text = nullptr;
  size_t text_size = 0;
  FILE* out = nullptr;

  void SetUp() override {
    out = open_memstream(&text, &text_size);
    reset();
  }
  void reset() {
    st = rx_stats{};
    device_setup_rx();
    is_any_dev = 0;
    strcpy(can_device, "can0");
    memset(dindex, 0, sizeof(dindex));
    time_start(&m_total_timer);
    printed();
  }
  void TearDown() override {
    fclose(out);
    free(text);
  }
  std::string printed() {
    fflush(out);
    std::string s(text, text_size);
    rewind(out);
    text_size = 0;
    return s;
  }
  rx_frame_result receive(struct canfd_frame f, int ifindex = 3, int nbytes = CAN_MTU) {
    // Single-interface mode, an empty table, one receive.
    const size_t seed_len = static_cast<size_t>(std::clamp(nbytes, 0, static_cast<int>(CANFD_MTU)));
    save_seed("rx_frame_fuzz", std::string{'\0', '\0', static_cast<char>(seed_len),
                                           static_cast<char>(ifindex)} +
                                   seed_bytes(&f, seed_len));
    return rx_handle_frame(st, &f, nbytes, ifindex, -1, out);
  }
  int patterns() {
    int k = 0;
    while (k < MAX_RX_DEVICE && device[k].in_use) k++;
    return k;
  }
};

struct match_case {
  const char* what;
  struct canfd_frame first;
  int first_if;
  struct canfd_frame second;
  int second_if;
  int second_bytes;
  bool same_pattern;
};

TEST_F(Rx, PatternMatching) {
  const match_case cases[] = {
      {"identical", make_frame(0x123, {1, 2}), 3, make_frame(0x123, {1, 2}), 3, CAN_MTU, true},
      {"short frame against a longer pattern", make_frame(0x123, {0x11, 0x22, 3, 4, 5, 6, 7, 8}), 3,
       make_frame(0x123, {0x11, 0x22}), 3, CAN_MTU, true},
      {"zero-padded long frame against a short pattern", make_frame(0x123, {0x11, 0x22}), 3,
       make_frame(0x123, {0x11, 0x22, 0, 0, 0, 0, 0, 0}), 3, CAN_MTU, true},
      {"long frame with other tail bytes", make_frame(0x123, {0x11, 0x22}), 3,
       make_frame(0x123, {0x11, 0x22, 0, 1}), 3, CAN_MTU, false},
      {"different payload", make_frame(0x123, {1, 2}), 3, make_frame(0x123, {1, 3}), 3, CAN_MTU,
       false},
      {"extended twin", make_frame(0x123, {1, 2}), 3, make_frame(CAN_EFF_FLAG | 0x123, {1, 2}), 3,
       CAN_MTU, false},
      {"remote twin", make_frame(0x123, {}), 3, make_frame(CAN_RTR_FLAG | 0x123, {}), 3, CAN_MTU,
       false},
      {"other interface", make_frame(0x123, {1, 2}), 3, make_frame(0x123, {1, 2}), 4, CAN_MTU,
       false},
      {"CAN FD frame of a classic pattern", make_frame(0x123, {1, 2}), 3, make_frame(0x123, {1, 2}),
       3, CANFD_MTU, true},
      {"flags byte not compared", make_frame(0x123, {1, 2}), 3,
       [] {
         auto f = make_frame(0x123, {1, 2});
         f.flags = CANFD_BRS;
         return f;
       }(),
       3, CANFD_MTU, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    EXPECT_EQ(receive(c.first, c.first_if), rx_frame_result::data_frame);
    EXPECT_EQ(receive(c.second, c.second_if, c.second_bytes), rx_frame_result::data_frame);
    EXPECT_EQ(st.frames, 2u);
    if (c.same_pattern) {
      EXPECT_EQ(patterns(), 1);
      EXPECT_EQ(device[0].count, 2u);
    } else {
      EXPECT_EQ(patterns(), 2);
      EXPECT_EQ(device[0].count, 1u);
      EXPECT_EQ(device[1].count, 1u);
      EXPECT_EQ(device[1].can_id, c.second.can_id);
      EXPECT_EQ(device[1].ifindex, c.second_if);
      EXPECT_EQ(device[1].data_len, c.second.len);
    }
    EXPECT_EQ(printed(), "");
  }
}

TEST_F(Rx, ClassicFrameNeverReadsPastItsEightDataBytes) {
  // Leftovers of an earlier CAN FD frame sit behind the classic data in the receive buffer.
  auto f = make_frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  receive(f, 3, CAN_MTU);
  EXPECT_EQ(device[0].data_len, 8);
  EXPECT_EQ(device[0].data[8], 0);
  receive(make_frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8}), 3, CAN_MTU);
  EXPECT_EQ(device[0].count, 2u);
}

TEST_F(Rx, CountsStayExactOverManyFrames) {
  const struct canfd_frame kinds[] = {
      make_frame(0x10, {0x00}), make_frame(0x10, {0x10}), make_frame(CAN_EFF_FLAG | 0x10, {0x00}),
      make_frame(0x7FF, {}), make_frame(CAN_RTR_FLAG | 0x10, {}, 1),
  };
  const int ifindexes[] = {3, 9};
  std::map<std::pair<int, int>, uint64_t> want;
  std::vector<std::pair<int, int>> first_seen;
  uint32_t lcg = 12345;
  for (int i = 0; i < 100000; i++) {
    lcg = lcg * 1103515245 + 12345;
    int k = (lcg >> 16) % 5, ifx = ifindexes[(lcg >> 8) & 1];
    if (want[{k, ifx}]++ == 0) first_seen.push_back({k, ifx});
    ASSERT_EQ(receive(kinds[k], ifx), rx_frame_result::data_frame);
  }
  ASSERT_EQ(patterns(), 10);
  EXPECT_EQ(st.frames, 100000u);
  for (int i = 0; i < 10; i++) {
    auto [k, ifx] = first_seen[i];
    EXPECT_EQ(device[i].can_id, kinds[k].can_id) << i;
    EXPECT_EQ(device[i].ifindex, ifx) << i;
    EXPECT_EQ(device[i].count, want[first_seen[i]]) << i;
  }
}

TEST_F(Rx, ErrorFramesGoToTheReservedRecordsAndArePrinted) {
  EXPECT_EQ(receive(make_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0})),
            rx_frame_result::error_frame);
  EXPECT_EQ(receive(make_frame(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, 0x08, 0, 0, 0, 0, 0, 0})),
            rx_frame_result::error_frame);
  EXPECT_EQ(receive(make_frame(CAN_ERR_FLAG | CAN_ERR_ACK, {0, 0, 0, 0, 0, 0, 0, 0})),
            rx_frame_result::error_frame);
  EXPECT_EQ(printed(),
            "\n[can0]: [0]: BUS-OFF(err*) 040#0000000000000000\n"
            "\n[can0]: [0]: CRTL-TX(warn) 004#0008000000000000\n"
            "\n[can0]: [0]: 020#0000000000000000\n");
  EXPECT_EQ(device[ERR_FRAME_RECORD].count, 1u);
  EXPECT_EQ(device[WARN_FRAME_RECORD].count, 2u);
  EXPECT_EQ(st.frames, 0u);
  EXPECT_EQ(patterns(), 0);
}

TEST_F(Rx, ErrorFrameNamedByItsInterfaceInAllInterfacesMode) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  is_any_dev = 1;
  auto f = make_frame(CAN_ERR_FLAG | CAN_ERR_RESTARTED, {0, 0, 0, 0, 0, 0, 0, 0});
  rx_handle_frame(st, &f, CAN_MTU, 1, sock, out);
  // The name as the C library finds it, not through the lookup under test.
  char name[IF_NAMESIZE];
  ASSERT_NE(if_indextoname(1, name), nullptr) << strerror(errno);
  EXPECT_EQ(printed(), "\n[" + std::string(name) + "]: [0]: BUS-RESTART(err*) 100#0000000000000000\n");
  close(sock);
}

TEST_F(Rx, OddSizedReceiveIsReportedAndNotCounted) {
  for (int n : {0, 5, 15, 17, 71, 73}) {
    EXPECT_EQ(receive(make_frame(0x1, {1}), 3, n), rx_frame_result::pending);
    EXPECT_EQ(printed(), "do_rx pending: " + std::to_string(n) + "\n");
  }
  EXPECT_EQ(st.frames, 0u);
  EXPECT_EQ(patterns(), 0);
}

TEST_F(Rx, RateTimerFollowsFramesUntilTheFirstDataFrame) {
  st.rate_timer = {};
  receive(make_frame(CAN_ERR_FLAG, {0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(st.rate_timer.tv_sec, 0) << "error frame before any data frame restarts the timer";
  st.rate_timer = {};
  receive(make_frame(0x1, {}));
  EXPECT_NE(st.rate_timer.tv_sec, 0) << "first data frame restarts the timer";
  st.rate_timer = {};
  receive(make_frame(0x1, {}));
  receive(make_frame(CAN_ERR_FLAG, {0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(st.rate_timer.tv_sec, 0) << "later frames leave the interval alone";
}

TEST_F(Rx, Sets) {
  // patterns in use, error count, warning count -> sets
  const std::tuple<int, int, int, int> cases[] = {
      {0, 0, 0, 0},       {1, 0, 0, 1},       {5, 3, 2, 5},       {2047, 1, 1, 2047},
      {2048, 0, 0, 2048}, {2048, 0, 1, 2048}, {2048, 1, 0, 2049}, {2048, 1, 1, 2050},
  };
  for (auto [k, err, warn, sets] : cases) {
    device_setup_rx();
    for (int i = 0; i < k; i++) {
      device[i].in_use = 1;
      device[i].count = 1;
    }
    device[ERR_FRAME_RECORD].count = err;
    device[WARN_FRAME_RECORD].count = warn;
    EXPECT_EQ(rx_sets(), sets) << k << " " << err << " " << warn;
  }
}

TEST_F(Rx, ReportLine) {
  for (int i = 0; i < 1000; i++) receive(make_frame(0x1, {static_cast<uint8_t>(i % 2)}));
  device[ERR_FRAME_RECORD].count = 2;
  device[WARN_FRAME_RECORD].count = 3;

  rx_report(st, 1500000, out);  // 666.66 f/s, truncated
  EXPECT_EQ(printed(),
            ERASE + "RX: 1000, ERR: 2, WARN: 3, rate: 666.00 f/sec, sets: 2, max_rx_set: 1");
  EXPECT_EQ(st.last_reported, 1000u);

  for (int i = 0; i < 250; i++) receive(make_frame(0x1, {0}));
  rx_report(st, 1000001, out);
  EXPECT_EQ(printed(),
            ERASE + "RX: 1250, ERR: 2, WARN: 3, rate: 249.00 f/sec, sets: 2, max_rx_set: 1");

  rx_report(st, 2000000, out);
  EXPECT_EQ(printed(),
            ERASE + "RX: 1250, ERR: 2, WARN: 3, rate: 0.00 f/sec, sets: 2, max_rx_set: 1");
}

TEST_F(Rx, SummaryWithoutTraffic) {
  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
  EXPECT_EQ(printed(),
            "breaked by user, pattern count: 0\n"
            "Total RX: 0, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n");
}

// The summary starts on a line of its own when a status line was the last thing printed, and
// adds no empty line where a line had already ended (an error frame's line, a pending notice).
TEST_F(Rx, SummaryStartsBelowTheStatusLine) {
  const std::string totals =
      "breaked by user, pattern count: 0\n"
      "Total RX: 0, ERR_FRAME: 1, WARN_FRAME: 0, max_rx_set: 1\n";
  struct {
    const char* what;
    bool status;
    bool error_frame_after;
    bool pending_after;
    bool newline;
  } cases[] = {
      {"nothing printed", false, false, false, false},
      {"status line last", true, false, false, true},
      {"error frame after the status line", true, true, false, false},
      {"pending notice after the status line", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    device[ERR_FRAME_RECORD].count = 1;
    if (c.status) rx_report(st, 1000000, out);
    if (c.error_frame_after) {
      receive(make_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0}));
      device[ERR_FRAME_RECORD].count = 1;
    }
    if (c.pending_after) receive(make_frame(0x1, {}), 3, 7);
    std::string before = printed();
    rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
    EXPECT_EQ(printed(), (c.newline ? "\n" : "") + totals) << before;
  }
}

TEST_F(Rx, SummaryNamesTheFramesTheKernelDropped) {
  receive(make_frame(0x123, {0x11}));
  printed();
  st.dropped = 41546;
  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
  EXPECT_EQ(printed(),
            "[can0]: 123#11: RX count: 1\n"
            "[can0]: total cnt: 1\n" +
                EQUALS_LINE +
                "breaked by user, pattern count: 1\n"
                "Total RX: 1, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n"
                "RX dropped: 41546 frames arrived but were dropped by the kernel, the socket's "
                "receive queue full\n");
}

TEST_F(Rx, SummarySingleInterface) {
  auto a = make_frame(0x123, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  auto b = make_frame(0x124, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  for (int i = 0; i < 5; i++) receive(a);
  for (int i = 0; i < 4; i++) receive(b);
  receive(make_frame(CAN_RTR_FLAG | 0x7FF, {}, 8));
  receive(make_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0}));
  printed();

  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
  EXPECT_EQ(printed(),
            "[can0]: 123#1122334455667788: RX count: 5\n"
            "[can0]: 124#1122334455667788: RX count: 4\n"
            "[can0]: 7FF#R: RX count: 1\n"
            "[can0]: total cnt: 10\n" +
                EQUALS_LINE +
                "breaked by user, pattern count: 3\n"
                "Total RX: 10, ERR_FRAME: 1, WARN_FRAME: 0, max_rx_set: 1\n");
  EXPECT_EQ(patterns(), 0);
  EXPECT_EQ(device[ERR_FRAME_RECORD].in_use, 1);
  EXPECT_EQ(device[WARN_FRAME_RECORD].in_use, 1);
}

// The summary frees the pattern records as it prints them: the report it is given holds every
// pattern and count all the same, taken before.
TEST_F(Rx, SummaryFillsTheReportBeforeItFreesThePatterns) {
  auto a = make_frame(0x123, {0x11});
  auto b = make_frame(0x124, {0x22, 0x33});
  for (int i = 0; i < 3; i++) receive(a);
  receive(b);
  static burnin_report rep;
  rep = burnin_report{};
  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, &rep);
  EXPECT_EQ(patterns(), 0);
  ASSERT_EQ(rep.frame_count, 2);
  EXPECT_EQ(rep.frames[0].id, 0x123u);
  EXPECT_EQ(rep.frames[0].count, 3u);
  EXPECT_STREQ(rep.frames[0].interface, "can0");
  EXPECT_EQ(rep.frames[1].id, 0x124u);
  EXPECT_EQ(rep.frames[1].len, 2);
  EXPECT_EQ(rep.frames[1].count, 1u);
  EXPECT_EQ(rep.total, 4u);
}

TEST_F(Rx, SummaryGroupsByInterfaceInFirstSeenOrder) {
  is_any_dev = 1;
  // Names already cached: lookups are hits and ask the kernel nothing.
  dindex[0] = 7;
  strcpy(devname[0], "can1");
  dindex[1] = 3;
  strcpy(devname[1], "can0");

  auto f = make_frame(0x123, {0xAA});
  receive(f, 7);
  receive(f, 3);
  receive(make_frame(CAN_EFF_FLAG | 0x1ABCDE, {}), 3);
  receive(make_frame(0x5, {1, 2}), 7);
  receive(f, 3);
  receive(f, 7);
  receive(f, 7);

  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
  EXPECT_EQ(printed(),
            "[can1]: 123#AA: RX count: 3\n"
            "[can1]: 005#0102: RX count: 1\n"
            "[can1]: total cnt: 4\n" +
                EQUALS_LINE +
                "[can0]: 123#AA: RX count: 2\n"
                "[can0]: 001ABCDE#: RX count: 1\n"
                "[can0]: total cnt: 3\n" +
                EQUALS_LINE +
                "breaked by user, pattern count: 4\n"
                "Total RX: 7, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n");
}

// Each pattern record keeps its frame's wire time; the report sums count x time, for one bus,
// or per interface with "any", where the frames of several buses make no one figure.
TEST_F(Rx, BusTimeOfTheFramesReceivedPerBusOrPerInterface) {
  st.rates = {125000, 0};
  st.load.run_s = 2.0;
  const auto a = make_frame(0x123, {0xAA});
  const auto b = make_frame(CAN_EFF_FLAG | 0x1ABCDE, {1, 2, 3, 4, 5, 6, 7, 8});
  const uint64_t a_ns = frame_bus_ns(a, false, st.rates), b_ns = frame_bus_ns(b, false, st.rates);
  for (const int any : {0, 1}) {
    SCOPED_TRACE(any);
    device_setup_rx();
    st.frames = 0;
    is_any_dev = any;
    dindex[0] = 7;
    strcpy(devname[0], "can1");
    dindex[1] = 3;
    strcpy(devname[1], "can0");
    receive(a, 7);
    receive(a, 7);
    receive(b, 3);
    EXPECT_EQ(device[0].wire_ns, a_ns);
    EXPECT_EQ(device[1].wire_ns, b_ns);
    EXPECT_EQ(records_bus_ns(0, rx_sets()), 2 * a_ns + b_ns);
    static burnin_report rep;
    rep = burnin_report{};
    st.load.bus_ns = records_bus_ns(0, rx_sets());
    st.load.run_pct = 100.0 * static_cast<double>(st.load.bus_ns) / 2e9;
    rx_summary(st, -1, out, SUMMARY_CLOSING_USER, &rep);
    if (any == 0) {
      EXPECT_TRUE(rep.bus_known);
      EXPECT_DOUBLE_EQ(rep.bus_time_s, static_cast<double>(2 * a_ns + b_ns) / 1e9);
      EXPECT_EQ(rep.bus_interface_count, 0);
    } else {
      EXPECT_FALSE(rep.bus_known);
      ASSERT_EQ(rep.bus_interface_count, 2);
      EXPECT_STREQ(rep.bus_interface[0], "can1");
      EXPECT_DOUBLE_EQ(rep.bus_interface_time_s[0], static_cast<double>(2 * a_ns) / 1e9);
      EXPECT_DOUBLE_EQ(rep.bus_interface_load[0], static_cast<double>(2 * a_ns) / 2e9);
      EXPECT_STREQ(rep.bus_interface[1], "can0");
      EXPECT_DOUBLE_EQ(rep.bus_interface_time_s[1], static_cast<double>(b_ns) / 1e9);
    }
  }
}

TEST_F(Rx, FullTableStillCountsKnownPatternsAndRefusesANewOne) {
  for (int i = 0; i < MAX_RX_DEVICE; i++)
    ASSERT_EQ(receive(make_frame(CAN_EFF_FLAG | static_cast<canid_t>(i), {})),
              rx_frame_result::data_frame);
  EXPECT_EQ(patterns(), MAX_RX_DEVICE);
  EXPECT_EQ(receive(make_frame(CAN_EFF_FLAG | 2047, {})), rx_frame_result::data_frame);
  EXPECT_EQ(device[2047].count, 2u);
  EXPECT_EQ(receive(make_frame(CAN_EFF_FLAG, {})), rx_frame_result::data_frame);
  EXPECT_EQ(device[0].count, 2u);
  EXPECT_EQ(printed(), "");

  EXPECT_EQ(receive(make_frame(0x123, {0x11, 0x22})), rx_frame_result::table_full);
  EXPECT_EQ(printed(),
            "111 not recorded\n123#1122\n222 not recorded\n\nerror max device reached\n");
  EXPECT_EQ(device[ERR_FRAME_RECORD].count, 0u);
  // The frame is in the total, as received, and counted apart: the patterns' counts and it add
  // up to the total.
  EXPECT_EQ(st.frames, MAX_RX_DEVICE + 3u);
  EXPECT_EQ(st.unrecorded, 1u);
}

// A scripted socket for rx_drain: each receive takes the next step, and once the script is done
// the socket is empty.
struct receive_step {
  int result;  // bytes received, or -errno
  struct canfd_frame frame;
  uint32_t drops;  // non-zero: the kernel's drop count comes along
  struct timeval stamp = {};  // non-zero: the kernel's receive stamp comes along
};
std::vector<receive_step> script;
size_t script_at = 0;
std::vector<int> seen_flags;
std::vector<size_t> seen_controllen;

ssize_t scripted_receive(int, struct msghdr* msg, int flags) {
  seen_flags.push_back(flags);
  seen_controllen.push_back(msg->msg_controllen);
  if (script_at == script.size()) {
    errno = EAGAIN;
    return -1;
  }
  const receive_step& step = script[script_at++];
  if (step.result < 0) {
    errno = -step.result;
    return -1;
  }
  memcpy(msg->msg_iov[0].iov_base, &step.frame, static_cast<size_t>(step.result));
  reinterpret_cast<struct sockaddr_can*>(msg->msg_name)->can_ifindex = 3;
  size_t used = 0;
  if (step.drops != 0) {
    struct cmsghdr* c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SO_RXQ_OVFL;
    c->cmsg_len = CMSG_LEN(sizeof step.drops);
    memcpy(CMSG_DATA(c), &step.drops, sizeof step.drops);
    used = CMSG_SPACE(sizeof step.drops);
  }
  if (step.stamp.tv_sec != 0) {
    struct cmsghdr* c = reinterpret_cast<struct cmsghdr*>(static_cast<char*>(msg->msg_control) + used);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_TIMESTAMP;
    c->cmsg_len = CMSG_LEN(sizeof step.stamp);
    memcpy(CMSG_DATA(c), &step.stamp, sizeof step.stamp);
    used += CMSG_SPACE(sizeof step.stamp);
  }
  msg->msg_controllen = used;  // as the kernel leaves it: what it filled
  return step.result;
}

TEST_F(Rx, DrainTakesWhatIsQueuedUpToItsBound) {
  const auto data = [](canid_t id) { return receive_step{CAN_MTU, make_frame(id, {0x11}), 0}; };
  const auto fails = [](int err) { return receive_step{-err, {}, 0}; };
  struct drain_case {
    const char* what;
    std::vector<receive_step> queued;
    bool status_line_shown;
    bool goes_on;
    size_t receives;
    uint64_t frames;
    const char* failure;
    const char* printed;
  };
  std::vector<receive_step> backlog(100, data(0x123));
  std::vector<receive_step> dropping = {data(0x123), {CAN_MTU, make_frame(0x123, {0x11}), 7},
                                        data(0x123)};
  const drain_case cases[] = {
      {"three frames, then nothing", {data(1), data(2), data(1)}, false, true, 4, 3, "", ""},
      {"a backlog longer than one drain", backlog, false, true, RX_DRAIN_MAX, RX_DRAIN_MAX, "", ""},
      {"no buffers: the next pass goes on", {data(1), fails(ENOBUFS), data(1)}, false, true, 2, 1,
       "", ""},
      {"interrupted: the next pass goes on", {fails(EINTR), data(1)}, false, true, 1, 0, "", ""},
      {"the drop count of a later frame", dropping, false, true, 4, 3, "", ""},
      {"a failure after some frames, below the status line",
       {data(1), data(1), fails(ENETDOWN), data(1)}, true, false, 3, 2,
       "do_rx: error: -1 100", "\ndo_rx: error: -1 100\n"},
  };
  for (const auto& c : cases) {
    reset();
    script = c.queued;
    script_at = 0;
    seen_flags.clear();
    seen_controllen.clear();
    st.mid_line = c.status_line_shown;
    char failure[128] = "";
    const int taken =
        rx_drain(st, -1, scripted_receive, CAN_MTU, RX_DRAIN_MAX, failure, sizeof failure, out);
    EXPECT_EQ(taken >= 0, c.goes_on) << c.what;
    if (c.goes_on) {
      EXPECT_EQ(taken, static_cast<int>(c.frames)) << c.what;
    }
    EXPECT_EQ(seen_flags.size(), c.receives) << c.what;
    EXPECT_EQ(st.frames, c.frames) << c.what;
    EXPECT_STREQ(failure, c.failure) << c.what;
    EXPECT_EQ(printed(), c.printed) << c.what;
    // Never waits, and each receive offers the whole control buffer again.
    for (int flags : seen_flags) EXPECT_EQ(flags, MSG_DONTWAIT) << c.what;
    for (size_t len : seen_controllen) EXPECT_EQ(len, seen_controllen[0]) << c.what;
  }
  reset();
  script = dropping;
  script_at = 0;
  char failure[128] = "";
  ASSERT_EQ(
      rx_drain(st, -1, scripted_receive, CAN_MTU, RX_DRAIN_MAX, failure, sizeof failure, out), 3);
  EXPECT_EQ(st.dropped, 7u);
}

// With a log, each frame and error frame the drain counts is a line at its receive stamp, the
// drop count beside it in the control data or not; a receive of no frame is not.
TEST_F(Rx, DrainLogsWhatItCountsAtTheKernelsStamps) {
  char dir[] = "/tmp/rx_log_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/frames.log";
  auto log = std::make_unique<frame_log>();
  char failure[128] = "";
  ASSERT_EQ(frame_log_open(*log, path.c_str(), failure, sizeof failure), 0) << failure;
  st.log = log.get();
  script = {{CAN_MTU, make_frame(0x123, {0x11, 0x22}), 0, {1798872488, 838611}},
            {CAN_MTU, make_frame(CAN_ERR_FLAG | CAN_ERR_BUSERROR, {0, 0, 0, 0, 0, 0, 0, 0}), 4, {1798872488, 900000}},
            {5, make_frame(0x321, {0x01}), 0, {1798872489, 1}},
            {CAN_MTU, make_frame(CAN_EFF_FLAG | 0x1234567, {}), 0, {1798872489, 2}}};
  script_at = 0;
  ASSERT_EQ(rx_drain(st, -1, scripted_receive, CAN_MTU, RX_DRAIN_MAX, failure, sizeof failure, out), 4);
  frame_log_close(*log);
  std::string text;
  char buf[1024];
  const int fd = open(path.c_str(), O_RDONLY);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path.c_str());
  rmdir(dir);
  EXPECT_EQ(text,
            "(1798872488.838611) can0 123#1122\n"
            "(1798872488.900000) can0 20000080#0000000000000000\n"
            "(1798872489.000002) can0 01234567#\n");
  EXPECT_EQ(st.frames, 2u);
  EXPECT_EQ(st.dropped, 4u);
}

// Each wake-up in turn: what its drain took, and whether the next one should let frames gather
// first. Frames that trickle in are gathered, a backlog or a fast bus is drained at once, and a
// wake-up for an error or a signal changes nothing.
TEST(RxPace, GathersFramesThatTrickleInAndDrainsABacklogAtOnce) {
  struct wake {
    int taken;
    int64_t next_gather_us;
  };
  const wake wakes[] = {
      {RX_DRAIN_MAX, 0},                 // a backlog
      {1, RX_GATHER_US},                 // frames one at a time
      {0, RX_GATHER_US},                 // woken for an error or a signal: tells nothing
      {RX_GATHER_BELOW - 1, RX_GATHER_US},
      {RX_GATHER_BELOW, 0},              // enough came during the sleep: the bus is busy
      {0, 0},
      {2, RX_GATHER_US},
  };
  rx_pace pace;
  EXPECT_EQ(rx_pace_gather_us(pace), 0) << "the first frame is taken at once";
  for (size_t i = 0; i < std::size(wakes); i++) {
    rx_pace_note(pace, wakes[i].taken);
    ASSERT_EQ(rx_pace_gather_us(pace), wakes[i].next_gather_us) << "wake-up " << i;
  }
}

TEST_F(Rx, DrainStopsAtAFullPatternTable) {
  for (int i = 0; i < MAX_RX_DEVICE; i++)
    ASSERT_EQ(receive(make_frame(CAN_EFF_FLAG | static_cast<canid_t>(i), {})),
              rx_frame_result::data_frame);
  printed();
  script = {{CAN_MTU, make_frame(CAN_EFF_FLAG | 5, {}), 0},
            {CAN_MTU, make_frame(0x123, {0x11, 0x22}), 0},
            {CAN_MTU, make_frame(CAN_EFF_FLAG | 5, {}), 0}};
  script_at = 0;
  seen_flags.clear();
  char failure[128] = "";
  EXPECT_EQ(
      rx_drain(st, -1, scripted_receive, CAN_MTU, RX_DRAIN_MAX, failure, sizeof failure, out), -1);
  EXPECT_STREQ(failure, "error max device reached");
  EXPECT_EQ(printed(),
            "111 not recorded\n123#1122\n222 not recorded\n\nerror max device reached\n");
  // Nothing is taken after the frame that did not fit.
  EXPECT_EQ(seen_flags.size(), 2u);
  EXPECT_EQ(device[5].count, 2u);
  EXPECT_EQ(st.unrecorded, 1u);
}

// All slots of the name cache hold an interface that exists (lo, which every machine has): it has
// room for no other.
void fill_name_cache_with_lo() {
  const int lo = static_cast<int>(if_nametoindex("lo"));
  ASSERT_NE(lo, 0);
  for (int i = 0; i < MAX_DEV_NAMES; i++) {
    dindex[i] = lo;
    strcpy(devname[i], "lo");
  }
}

// The interface name the kernel gives index ifindex now, "" for none.
std::string kernel_name(int ifindex) {
  char name[IF_NAMESIZE];
  return if_indextoname(static_cast<unsigned>(ifindex), name) != nullptr ? name : "";
}

TEST_F(Rx, ErrorFrameFromAnInterfaceBeyondTheNameCacheIsCountedAndEndsTheTest) {
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  is_any_dev = 1;
  fill_name_cache_with_lo();
  // The scripted socket's frames come from index 3, which the cache has no room for.
  script = {{CAN_MTU, make_frame(CAN_ERR_FLAG | CAN_ERR_RESTARTED, {0, 0, 0, 0, 0, 0, 0, 0}), 0},
            {CAN_MTU, make_frame(0x123, {0x11}), 0}};
  script_at = 0;
  seen_flags.clear();
  char failure[128] = "";
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      rx_drain(st, sock, scripted_receive, CAN_MTU, RX_DRAIN_MAX, failure, sizeof failure, out), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Interface index cache only supports 30 interfaces.\n");
  EXPECT_STREQ(failure, "Interface index cache only supports 30 interfaces.");
  // Named as the kernel names it, counted, and nothing taken after it.
  EXPECT_EQ(printed(), "\n[" + kernel_name(3) + "]: [0]: BUS-RESTART(err*) 100#0000000000000000\n");
  EXPECT_EQ(device[ERR_FRAME_RECORD].count, 1u);
  EXPECT_EQ(seen_flags.size(), 1u);
  close(sock);
}

TEST_F(Rx, EveryPatternMustBeNamedForTheSummary) {
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  const int lo = static_cast<int>(if_nametoindex("lo"));
  const int beyond = 0x7FFFFFF0;  // no interface has it, and the cache has no room for it
  struct named_case {
    const char* what;
    int any;
    std::vector<int> pattern_ifindexes;
    bool named;
  };
  const named_case cases[] = {
      {"one interface: named from the command line", 0, {beyond}, true},
      {"any, every interface cached", 1, {lo, lo}, true},
      {"any, no pattern", 1, {}, true},
      {"any, one interface beyond the cache", 1, {lo, beyond, lo}, false},
  };
  for (const auto& c : cases) {
    reset();
    is_any_dev = c.any;
    fill_name_cache_with_lo();
    for (int ifindex : c.pattern_ifindexes) receive(make_frame(0x100, {0x01}), ifindex);
    st.mid_line = true;  // a status line is on the screen
    char failure[128] = "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(rx_patterns_named(st, sock, failure, sizeof failure, out), c.named) << c.what;
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.named) {
      EXPECT_STREQ(failure, "") << c.what;
      EXPECT_EQ(said, "") << c.what;
      EXPECT_EQ(printed(), "") << c.what;
    } else {
      EXPECT_STREQ(failure, "Interface index cache only supports 30 interfaces.") << c.what;
      EXPECT_EQ(said, "Interface index cache only supports 30 interfaces.\n") << c.what;
      EXPECT_EQ(printed(), "\n") << c.what << ": below the status line";
      EXPECT_FALSE(st.mid_line) << c.what;
    }
  }
  // The summary of the last case still names every interface, that beyond the cache as the kernel
  // names it, instead of ending the program.
  rx_summary(st, sock, out, SUMMARY_CLOSING_FAILURE, nullptr);
  EXPECT_NE(printed().find("[" + kernel_name(beyond) + "]: 100#01: RX count: 1\n"), std::string::npos);
  close(sock);
}

}  // namespace
