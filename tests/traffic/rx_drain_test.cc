// The receive test draining its socket: a scripted socket stands in for the kernel's, with its
// drop counts and receive stamps; the pacing of its wake-ups; and interfaces beyond the name
// cache.
#include "traffic/rx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can/error.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/clocks.h"
#include "core/config.h"
#include "traffic/device.h"
#include "traffic/frame_log.h"
#include "traffic/namecache.h"
#include "traffic/tests_entry.h"
#include "tests/traffic/rx_fixture.h"

namespace {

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
