#include "bringup/bringup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/can.h>
#include <net/if_arp.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bringup/reconcile.h"
#include "canlink/canlink.h"
#include "core/config.h"

namespace {

constexpr int RCVBUF_SIZE = 83886080;
constexpr int CANFD_FRAME_SIZE = 72;

// Options both kinds of test socket share: no local loopback of our own frames, every error
// class delivered, every data frame accepted.
void set_common_raw_options(int sock) {
  int loopback = 0;
  can_err_mask_t err_mask = CAN_ERR_MASK;
  struct can_filter filter = {0, 0};
  setsockopt(sock, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &loopback, sizeof(loopback));
  setsockopt(sock, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &err_mask, sizeof(err_mask));
  setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof(filter));
}

int enable_fd_frames(int sock) {
  int on = 1;
  return setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof(on));
}

int fail_closed(int sock, const char* label, bringup_failure_line& why) {
  if (label) bringup_note_failure(why, stderr, "%s: %s", label, strerror(errno));
  close(sock);
  return -1;
}

// Raised, never lowered: a station that allows more keeps it. The outcome is deliberately not
// examined: a lower limit only shrinks the receive buffer.
void raise_rmem_max() {
  const char* setting = "/proc/sys/net/core/rmem_max";
  char value[16] = "";
  int fd = open(setting, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t got = read(fd, value, sizeof(value) - 1);
    close(fd);
    if (got > 0 && strtol(value, nullptr, 10) >= RCVBUF_SIZE) return;
  }
  fd = open(setting, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  const int n = snprintf(value, sizeof(value), "%d\n", RCVBUF_SIZE);
  [[maybe_unused]] const ssize_t written = write(fd, value, static_cast<size_t>(n));
  close(fd);
}

// A burst that outruns the test would otherwise overflow the socket's default buffer and be
// dropped by the kernel without a trace in the counts.
void set_large_receive_buffer(int sock) {
  raise_rmem_max();
  int rcvbuf = RCVBUF_SIZE;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) < 0)
    fprintf(stderr, "Error setting sock opts..\n");
}

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Whether the bring-up may change the interface at all: it must be a CAN interface and able to
// take what was asked for. When not, one line says why and nothing has been changed.
bool interface_fits(const char* name, bringup_failure_line& why) {
  struct link_identity id = {};
  const bool found = can_get_link_identity(name, &id) == 0;
  struct can_ctrlmode_info modes = {};
  if (found && id.type == ARPHRD_CAN && strcmp(id.kind, "can") == 0 && can_bitrate_bps != 0 &&
      can_fd_bitrate_bps != 0)
    can_get_ctrlmode_info(name, &modes);
  char line[192];
  interface_refusal(name, found, id, modes, can_bitrate_bps, can_fd_bitrate_bps, line, sizeof(line));
  if (line[0] == '\0') return true;
  bringup_note_failure(why, stdout, "%s", line);
  return false;
}

bool is_can_device(const char* name) {
  struct link_identity id = {};
  return can_get_link_identity(name, &id) == 0 && id.type == ARPHRD_CAN;
}

}  // namespace

// Runs tc with the given arguments (the program name first), its output discarded, and waits
// for it to end.
static void run_tc(char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid;
  if (posix_spawnp(&pid, "tc", &actions, nullptr, argv, environ) == 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

int tc_control(const char* name) {
  char* argv[] = {const_cast<char*>("tc"),     const_cast<char*>("qdisc"), const_cast<char*>("add"),
                  const_cast<char*>("dev"),    const_cast<char*>(name),    const_cast<char*>("root"),
                  const_cast<char*>("handle"), const_cast<char*>("1:"),    const_cast<char*>("pfifo"),
                  nullptr};
  run_tc(argv);
  return 0;
}

void tc_set_queue_limit(const char* name, int limit) {
  char frames[16];
  snprintf(frames, sizeof(frames), "%d", limit);
  // "change" alters only a root pfifo with handle 1: and creates nothing; any other queueing
  // discipline makes tc fail and stays as it is.
  char* argv[] = {const_cast<char*>("tc"),     const_cast<char*>("qdisc"), const_cast<char*>("change"),
                  const_cast<char*>("dev"),    const_cast<char*>(name),    const_cast<char*>("root"),
                  const_cast<char*>("handle"), const_cast<char*>("1:"),    const_cast<char*>("pfifo"),
                  const_cast<char*>("limit"),  frames,                     nullptr};
  run_tc(argv);
}

int init_canbus(const char* name, bringup_failure_line& why) {
  // The kernel's interface requests carry at most IFNAMSIZ - 1 characters; a longer name would
  // be cut silently and could name another interface, so it is refused before anything changes.
  if (strlen(name) >= IFNAMSIZ) {
    bringup_note_failure(why, stderr, "init_canbus: interface name \"%s\" is longer than %d characters",
                         name, IFNAMSIZ - 1);
    return -1;
  }
  if (!interface_fits(name, why)) return -1;
  snprintf(can_device, sizeof(can_device), "%s", name);
  // The queueing discipline only once the rates are in force: a refused rate then leaves
  // nothing of ours behind.
  if (reconcile_canbus(name, why) != 0) return -1;
  tc_control(name);

  int sock = socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (sock < 0) {
    bringup_note_failure(why, stderr, "socket: %s", strerror(errno));
    return -1;
  }
  struct ifreq ifr = {};
  memcpy(ifr.ifr_name, name, strlen(name) + 1);
  if (ioctl(sock, SIOCGIFINDEX, &ifr) < 0) return fail_closed(sock, "SIOCGIFINDEX", why);
  struct sockaddr_can addr = {};
  addr.can_family = AF_CAN;
  addr.can_ifindex = ifr.ifr_ifindex;

  if (ioctl(sock, SIOCGIFTXQLEN, &ifr) < 0) return fail_closed(sock, "SIOCGIFTXQLEN", why);
  if (ifr.ifr_qlen != can_qlen) {
    ifr.ifr_qlen = can_qlen;
    if (ioctl(sock, SIOCSIFTXQLEN, &ifr) < 0) return fail_closed(sock, "SIOCSIFTXQLEN", why);
  }
  // A pfifo takes its limit from the queue length at the time it is attached, which was the
  // driver's short default (10 frames) then, or whatever an earlier run left.
  tc_set_queue_limit(name, can_qlen);

  set_common_raw_options(sock);

  if (can_fd_bitrate_bps != 0) {
    if (ioctl(sock, SIOCGIFMTU, &ifr) < 0) return fail_closed(sock, "SIOCGIFMTU", why);
    if (ifr.ifr_mtu != CANFD_FRAME_SIZE) {
      bringup_note_failure(why, stdout, "CAN interface is not CAN FD capable - sorry.");
      return fail_closed(sock, nullptr, why);
    }
    if (enable_fd_frames(sock) != 0) {
      bringup_note_failure(why, stdout, "error when enabling CAN FD support");
      return fail_closed(sock, nullptr, why);
    }
  }

  set_large_receive_buffer(sock);

  if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0)
    return fail_closed(sock, "bind", why);

  printf("%s: init canbus: %s ok\n", "init_canbus", name);
  return sock;
}

int init_canbus_all(const char* arg, bringup_failure_line& why) {
  if (strcmp(arg, "any") == 0) is_any_dev = 1;
  if (!is_any_dev) return init_canbus(arg, why);

  if (can_tx_rx_mode == 2) {
    bringup_note_failure(why, stdout, "TX mode cant with \"any\" device");
    return -1;
  }

  struct dirent** entries;
  int n = scandir("/sys/class/net/", &entries, nullptr, alphasort);
  if (n < 0) {
    bringup_note_failure(why, stderr, "/sys/class/net: %s", strerror(errno));
    return -1;
  }
  // Every interface is checked before the first is changed: a refusal leaves them all as found.
  // An interface named can* that is no CAN interface is not ours to touch.
  bool failed = false;
  for (int i = 0; i < n; i++) {
    const char* name = entries[i]->d_name;
    if (!starts_with(name, "can")) continue;
    if (!is_can_device(name)) {
      printf("%s is not a CAN interface, left alone\n", name);
      entries[i]->d_name[0] = '\0';  // not taken below
    } else if (!interface_fits(name, why)) {
      failed = true;
    }
  }
  for (int i = 0; i < n; i++) {
    const char* name = entries[i]->d_name;
    if (!failed && starts_with(name, "can")) {
      int sock = init_canbus(name, why);
      if (sock >= 0) {
        close(sock);
      } else {
        printf("Init %s failed\n", name);
        failed = true;
      }
    }
  }
  for (int i = 0; i < n; i++) free(entries[i]);
  free(entries);
  if (failed) return -1;

  int sock = socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (sock < 0) {
    bringup_note_failure(why, stderr, "socket: %s", strerror(errno));
    return -1;
  }
  struct timeval timeout = {1, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  set_common_raw_options(sock);
  if (can_fd_bitrate_bps != 0 && enable_fd_frames(sock) != 0) {
    bringup_note_failure(why, stdout, "error when enabling CAN FD support");
    return fail_closed(sock, nullptr, why);
  }
  // Frames of every interface share this one socket, so it needs the large buffer most.
  set_large_receive_buffer(sock);
  struct sockaddr_can addr = {};
  addr.can_family = AF_CAN;
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0)
    return fail_closed(sock, "bind", why);

  // Each interface has rates of its own: none stands for the run.
  can_bitrate_set = can_fd_bitrate_set = 0;
  printf("%s: init canbus: %s ok\n", "init_canbus_all", arg);
  return sock;
}
