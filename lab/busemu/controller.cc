#include "lab/busemu/controller.h"

#include <fcntl.h>
#include <net/if.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "lab/busemu/adapter.h"

namespace busemu {

namespace {

constexpr int kSlcanLineDiscipline = 17;  // N_SLCAN
// The most one blocking read of a pseudo-terminal waits for: the tty layer hands its line
// discipline 64 bytes at a time and waits only within the first of them.
constexpr cc_t kStreamChunk = 64;

// Streaming: a blocking read waits for a whole chunk (or 100 ms without a byte, should the tick
// fail). Otherwise a read returns at once with what is there.
void set_streaming(Controller& c, bool on) {
  termios tio = c.line;
  tio.c_cc[VMIN] = on ? kStreamChunk : 1;
  tio.c_cc[VTIME] = on ? 1 : 0;
  if (tcsetattr(c.adapter, TCSANOW, &tio) == 0) c.streaming = on;
}

bool set_interface_name(const char* from, const std::string& to, std::string& error) {
  if (to.size() >= IFNAMSIZ) {
    error = "name too long";
    return false;
  }
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = std::string("socket: ") + strerror(errno);
    return false;
  }
  ifreq ifr{};
  memcpy(ifr.ifr_name, from, strnlen(from, IFNAMSIZ - 1));
  memcpy(ifr.ifr_newname, to.data(), to.size());
  bool ok = ioctl(s, SIOCSIFNAME, &ifr) == 0;
  if (!ok) error = "rename " + std::string(from) + " to " + to + ": " + strerror(errno);
  close(s);
  return ok;
}

}  // namespace

// The caller stamps what was read with the clock read after every controller's reads. A
// streaming controller reads chunk after chunk while its sender keeps them full and its queue
// has room; otherwise one read takes what is there.
bool read_controller(Controller& c) {
  char buf[kReadAhead];
  bool got = false;
  while (wants_read(c)) {
    ssize_t n = read(c.adapter, buf, kReadAhead - c.in.size());
    if (n > 0) {
      c.in.append(buf, size_t(n));
      c.window_bytes += size_t(n);
      got = true;
      if (c.streaming && size_t(n) >= kStreamChunk) continue;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      fprintf(stderr, "busemu: read %s: %s\n", c.name.c_str(), strerror(errno));
    }
    break;
  }
  return got;
}

// Once a tick or more has passed: the controller streams from a chunk a tick on, and stops
// below half a chunk.
void update_streaming(Controller& c, int64_t now) {
  int64_t span = now - c.window_start;
  if (span < kTickNs) return;
  int64_t per_tick = int64_t(c.window_bytes) * kTickNs / span;
  if (!c.streaming && per_tick >= kStreamChunk)
    set_streaming(c, true);
  else if (c.streaming && per_tick < kStreamChunk / 2)
    set_streaming(c, false);
  c.window_start = now;
  c.window_bytes = 0;
}

void write_controller(Controller& c) {
  while (!c.out.empty()) {
    ssize_t n = write(c.adapter_out, c.out.data(), c.out.size());
    if (n > 0) {
      c.out.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      fprintf(stderr, "busemu: write %s: %s\n", c.name.c_str(), strerror(errno));
    return;
  }
}

void close_controller(Controller& c) {
  // Hanging up the kernel's side detaches the line discipline, which unregisters the interface.
  // On its way down slcan sends the adapter "C" and waits for it to be taken, up to a second; a
  // hang-up first wakes a writer that has a frame out, which ends that wait at once while frames
  // flow. (Merely closing both sides would release the pair without that wake-up.)
  if (c.kernel_side >= 0) ioctl(c.kernel_side, TIOCVHANGUP);
  for (int* fd : {&c.kernel_side, &c.adapter, &c.adapter_out}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string add_controller(Emulator& emu, const std::string& bus, const std::string& name,
                           uint32_t bitrate) {
  if (find_controller(emu, name)) return "err " + name + " exists";
  if (name.empty() || name.size() >= IFNAMSIZ) return "err bad interface name";
  if (if_nametoindex(name.c_str()) != 0) return "err interface " + name + " exists";
  auto c = std::make_unique<Controller>();
  c->name = name;
  c->bus = bus;
  c->bitrate = bitrate;
  if (openpty(&c->kernel_side, &c->adapter, nullptr, nullptr, nullptr) < 0)
    return std::string("err openpty: ") + strerror(errno);
  fcntl(c->kernel_side, F_SETFD, FD_CLOEXEC);
  fcntl(c->adapter, F_SETFD, FD_CLOEXEC);
  char slave_path[64];
  if (ptsname_r(c->kernel_side, slave_path, sizeof slave_path) != 0 ||
      (c->adapter_out = open(slave_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    std::string error = std::string("err open adapter side: ") + strerror(errno);
    close_controller(*c);
    return error;
  }
  // Only the slave side's termios can be set: there a blocking read can wait for more than is
  // there, which the master side's fixed termios never does. So the kernel's side is the master.
  int ldisc = kSlcanLineDiscipline;
  if (tcgetattr(c->adapter, &c->line) < 0 ||
      (cfmakeraw(&c->line), tcsetattr(c->adapter, TCSANOW, &c->line)) < 0 ||
      ioctl(c->kernel_side, TIOCSETD, &ldisc) < 0) {
    std::string error = std::string("err slcan line discipline: ") + strerror(errno);
    close_controller(*c);
    return error;
  }
  char kernel_name[IFNAMSIZ + 1] = {};
  if (ioctl(c->kernel_side, SIOCGIFNAME, kernel_name) < 0) {
    std::string error = std::string("err SIOCGIFNAME: ") + strerror(errno);
    close_controller(*c);
    return error;
  }
  std::string error;
  if (name != kernel_name && !set_interface_name(kernel_name, name, error)) {
    close_controller(*c);
    return "err " + error;
  }
  c->ifindex = int(if_nametoindex(name.c_str()));
  Bus& b = emu.buses[bus];
  b.name = bus;
  std::string reply = "ok " + name + " " + std::to_string(c->ifindex);
  emu.controllers.push_back(std::move(c));
  return reply;
}

std::string remove_controller(Emulator& emu, const std::string& name) {
  auto& controllers = emu.controllers;
  for (size_t i = 0; i < controllers.size(); i++) {
    if (controllers[i]->name != name) continue;
    std::string bus = controllers[i]->bus;
    close_controller(*controllers[i]);
    controllers.erase(controllers.begin() + long(i));
    bool members_left = false;
    for (auto& c : controllers) members_left |= c->bus == bus;
    if (!members_left) emu.buses.erase(bus);
    return "ok";
  }
  return "err no controller " + name;
}

}  // namespace busemu
