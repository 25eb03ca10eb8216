// Link control against the running kernel's rtnetlink, on interfaces that are not CAN
// controllers. Anything that changes an interface runs in a child process inside a network
// namespace of its own, so no interface of the machine is touched.
#include <gtest/gtest.h>
#include <linux/can/netlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "canlink/canlink.h"
#include "canlink/link_change.h"
#include "canlink/link_query.h"
#include "canlink/netlink.h"
#include "tests/canlink/nl_bytes.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// One call: "label: result | what it printed".
std::string call(const char* label, const std::function<int()>& fn) {
  CaptureStderr();
  int r = fn();
  std::string err = GetCapturedStderr();
  return std::string(label) + ": " + std::to_string(r) + " | " + err;
}

// Every query of the public interface on one name.
std::vector<std::pair<const char*, std::function<int(const char*)>>> queries() {
  static uint32_t u32;
  static struct can_bittiming bt;
  static struct can_ctrlmode cm;
  static struct can_clock clock;
  static struct can_bittiming_const btc;
  static struct can_berr_counter bc;
  static struct can_device_stats cds;
  return {
      {"state", [](const char* n) { return can_get_state(n, &u32); }},
      {"restart_ms", [](const char* n) { return can_get_restart_ms(n, &u32); }},
      {"bittiming", [](const char* n) { return can_get_bittiming(n, &bt); }},
      {"fd_bittiming", [](const char* n) { return can_get_fd_bittiming(n, &bt); }},
      {"ctrlmode", [](const char* n) { return can_get_ctrlmode(n, &cm); }},
      {"clock", [](const char* n) { return can_get_clock(n, &clock); }},
      {"bittiming_const", [](const char* n) { return can_get_bittiming_const(n, &btc); }},
      {"berr_counter", [](const char* n) { return can_get_berr_counter(n, &bc); }},
      {"device_stats", [](const char* n) { return can_get_device_stats(n, &cds); }},
      {"mode 0", [](const char* n) { return get_link(n, 0, &btc); }},
  };
}

TEST(KernelQuery, SilentFailureWithoutLinkInfoOrWithoutTheName) {
  // lo carries no link info; the others name no interface ("l" is a prefix of "lo").
  for (const char* name : {"lo", "l", "nosuchcan0", ""}) {
    for (auto& [label, query] : queries()) {
      EXPECT_EQ(call(label, [&] { return query(name); }), std::string(label) + ": -1 | ")
          << name;
    }
  }
}

TEST(KernelChange, MissingInterfaceReportedAndNothingSent) {
  struct can_ctrlmode cm = {CAN_CTRLMODE_LISTENONLY, CAN_CTRLMODE_LISTENONLY};
  const char* missing = "Cannot find device \"nosuchcan0\"\n";
  EXPECT_EQ(call("start", [] { return can_do_start("nosuchcan0"); }),
            std::string("start: -1 | ") + missing);
  EXPECT_EQ(call("stop", [] { return can_do_stop("nosuchcan0"); }),
            std::string("stop: -1 | ") + missing);
  EXPECT_EQ(call("ctrlmode", [&] { return can_set_ctrlmode("nosuchcan0", &cm); }),
            std::string("ctrlmode: -1 | ") + missing);
  EXPECT_EQ(call("fd_bitrate", [] { return can_set_fd_bitrate("nosuchcan0", 500000, 2000000); }),
            std::string("fd_bitrate: -1 | ") + missing);
  // The name is looked up before the state is checked.
  EXPECT_EQ(call("bad state", [] { return set_link("nosuchcan0", 3, nullptr); }),
            std::string("bad state: -1 | ") + missing);
  EXPECT_EQ(call("restart", [] { return can_do_restart("nosuchcan0"); }),
            "restart: -1 | cannot get bustate, something is seriously wrong\n");
}

constexpr char kNoNetns[] = "no network namespace: ";

// Runs body in a child process inside a fresh network namespace (only a loopback device, down)
// and returns what it returned, or kNoNetns and the reason when the namespace was refused.
std::string in_private_netns(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) < 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = unshare(CLONE_NEWNET) == 0
                          ? body()
                          : std::string(kNoNetns) + "unshare(CLONE_NEWNET): " + strerror(errno) +
                                " (effective uid " + std::to_string(geteuid()) + ")";
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// A refused namespace fails the test with the kernel's reason: these tests need CAP_SYS_ADMIN,
// which a container's policy may withhold even from root. Skipping would report a run as green
// that never checked anything.
#define ASSERT_NETNS(out)                             \
  do {                                                \
    if ((out).rfind(kNoNetns, 0) == 0) FAIL() << (out); \
  } while (0)

std::string loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "lo");
  int r = ioctl(s, SIOCGIFFLAGS, &ifr);
  close(s);
  if (r < 0) return "?";
  return (ifr.ifr_flags & IFF_UP) ? "up" : "down";
}

TEST(KernelChange, StartAndStopAcknowledged) {
  std::string out = in_private_netns([] {
    std::string s = "lo " + loopback_up() + "\n";
    s += call("start", [] { return can_do_start("lo"); });
    s += "lo " + loopback_up() + "\n";
    s += call("start again", [] { return can_do_start("lo"); });
    s += "lo " + loopback_up() + "\n";
    s += call("stop", [] { return can_do_stop("lo"); });
    s += "lo " + loopback_up() + "\n";
    return s;
  });
  ASSERT_NETNS(out);
  EXPECT_EQ(out,
            "lo down\n"
            "start: 0 | lo up\n"
            "start again: 0 | lo up\n"
            "stop: 0 | lo down\n");
}

TEST(KernelChange, RefusalReportedWithTheKernelsCode) {
  std::string out = in_private_netns([] {
    std::string s;
    int code = 0;
    s += call("bitrate", [&] {
      int r = can_set_bitrate("lo", 500000);
      code = errno;
      return r;
    });
    s += std::string("errno ") + (code == EOPNOTSUPP ? "EOPNOTSUPP" : strerror(code)) + "\n";
    s += call("restart_ms", [] { return can_set_restart_ms("lo", 0); });
    s += call("restart", [] { return can_do_restart("lo"); });
    return s;
  });
  ASSERT_NETNS(out);
  EXPECT_EQ(out,
            "bitrate: -1 | RTNETLINK answers: Operation not supported\n"
            "errno EOPNOTSUPP\n"
            "restart_ms: -1 | RTNETLINK answers: Operation not supported\n"
            "restart: -1 | cannot get bustate, something is seriously wrong\n");
}

// ifb links carry link info of their own kind and no data nest. Forty of them make a dump that
// takes several receives; the last one made is found all the same.
TEST(KernelQuery, LinkInfoWithoutDataNestAcrossAMultiPartDump) {
  std::string out = in_private_netns([] {
    if (system("for i in $(seq 1 40); do ip link add ifbq$i type ifb || exit 1; done") != 0)
      return std::string("ip link add failed\n");
    struct can_bittiming bt;
    struct can_device_stats cds;
    std::string s;
    s += call("bittiming ifbq40", [&] { return can_get_bittiming("ifbq40", &bt); });
    s += call("device_stats ifbq40", [&] { return can_get_device_stats("ifbq40", &cds); });
    s += call("state ifbq", [&] { return can_get_state("ifbq", &bt.bitrate); });
    s += call("state ifbq41", [&] { return can_get_state("ifbq41", &bt.bitrate); });
    return s;
  });
  ASSERT_NETNS(out);
  EXPECT_EQ(out,
            "bittiming ifbq40: -1 | no link data found\n"
            "device_stats ifbq40: -1 | no can statistics found\n"
            "state ifbq: -1 | "
            "state ifbq41: -1 | ");
}

uint32_t port_of(int fd) {
  struct sockaddr_nl a = {};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len);
  return a.nl_pid;
}

// Sends bytes to another netlink socket of this process, as any privileged process could.
void send_as_peer(uint32_t port, const nl_bytes& bytes) {
  int peer = open_nl_sock();
  struct sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  sendto(peer, bytes.b.data(), bytes.b.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
         sizeof to);
  close(peer);
}

TEST(KernelChange, OnlyTheKernelAnswers) {
  std::string out = in_private_netns([] {
    std::string s;
    nl_bytes fake_ack;
    fake_ack.error(0);
    int fd = open_nl_sock();
    send_as_peer(port_of(fd), fake_ack);
    struct can_bittiming bt = {};
    bt.bitrate = 500000;
    link_change lc = {};
    lc.bittiming = &bt;
    s += call("change after a forged ack", [&] { return do_set_nl_link(fd, 0, "lo", &lc); });
    close(fd);

    nl_bytes fake_dump;
    size_t msg = fake_dump.open_link(42);
    fake_dump.name("forged0");
    size_t li = fake_dump.open_attr(IFLA_LINKINFO);
    struct can_device_stats cds = {1, 2, 3, 4, 5, 6};
    fake_dump.attr(IFLA_INFO_XSTATS, cds);
    fake_dump.close_attr(li);
    fake_dump.close_msg(msg);
    fake_dump.done();
    fd = open_nl_sock();
    send_as_peer(port_of(fd), fake_dump);
    s += call("query after a forged dump",
              [&] { return do_get_nl_link(fd, GET_XSTATS, "forged0", &cds); });
    close(fd);
    return s;
  });
  ASSERT_NETNS(out);
  EXPECT_EQ(out,
            "change after a forged ack: -1 | RTNETLINK answers: Operation not supported\n"
            "query after a forged dump: -1 | ");
}

}  // namespace
