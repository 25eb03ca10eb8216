// busemu: plays the serial adapter behind any number of slcan CAN controllers and joins them into
// named buses, inside the lab guest. The controllers are pseudo-terminals (controller.h), the
// buses carry frames by their own clock (bus.h), and tests drive it over a control socket
// (control.h, server.h).
//
// Usage: busemu --control PATH [--bus BUS:NAME[,NAME...]]...
//        busemu --ask PATH REQUEST    (one request to a running emulator, for guests without
//                                      python: prints the reply; status 0 for "ok", else 1)

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lab/busemu/adapter.h"
#include "lab/busemu/bus.h"
#include "lab/busemu/controller.h"
#include "lab/busemu/server.h"
#include "lab/busemu/state.h"

using namespace busemu;

namespace {

// Set by the signal handler, so it cannot live in the Emulator.
volatile sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

void on_tick(int) {}

void set_ticking(Emulator& emu, bool on) {
  itimerval period{};
  if (on) period.it_interval = period.it_value = {0, kTickNs / 1000};
  if (setitimer(ITIMER_REAL, &period, nullptr) == 0) emu.ticking = on;
}

void shut_down(Emulator& emu) {
  for (auto& c : emu.controllers) close_controller(*c);
  emu.controllers.clear();
  for (auto& cl : emu.clients)
    if (cl->fd >= 0) close(cl->fd);
  if (emu.listen_fd >= 0) {
    close(emu.listen_fd);
    unlink(emu.control_path.c_str());
  }
}

int usage() {
  fprintf(stderr, "usage: busemu --control PATH [--bus BUS:NAME[,NAME...]]...\n"
                  "       busemu --ask PATH REQUEST\n");
  return 2;
}

// The client side of the control socket: the reply's first line, and for the requests that list
// something ("ok N") the N lines after it.
int ask(const char* path, const std::string& request) {
  sockaddr_un addr{};
  if (strlen(path) >= sizeof addr.sun_path) return usage();
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    perror("busemu: connect");
    return 1;
  }
  std::string line = request + "\n";
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
    perror("busemu: write");
    return 1;
  }
  std::string word = request.substr(0, request.find(' '));
  bool listing = word == "record" || word == "status" || word == "list";
  std::string reply;
  long lines = -1;  // still to come after the first line, once known
  char buf[4096];
  while (lines != 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && lines != 0; i++) {
      reply += buf[i];
      if (buf[i] != '\n') continue;
      if (lines < 0)
        lines = listing && reply.rfind("ok ", 0) == 0 ? strtol(reply.c_str() + 3, nullptr, 10) : 0;
      else
        lines--;
    }
  }
  close(fd);
  fputs(reply.c_str(), stdout);
  return lines == 0 && reply.rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--ask") {
    std::string request = argv[3];
    for (int i = 4; i < argc; i++) request += std::string(" ") + argv[i];
    return ask(argv[2], request);
  }
  Emulator emu;
  std::vector<std::pair<std::string, std::string>> initial;  // bus, controller
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--control" && i + 1 < argc) {
      emu.control_path = argv[++i];
    } else if (arg == "--bus" && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t colon = spec.find(':');
      if (colon == std::string::npos || colon == 0) return usage();
      std::string names = spec.substr(colon + 1) + ",";
      size_t start = 0, comma;
      while ((comma = names.find(',', start)) != std::string::npos) {
        if (comma > start) initial.emplace_back(spec.substr(0, colon), names.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      return usage();
    }
  }
  if (emu.control_path.empty()) return usage();

  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, during_poll;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  sigprocmask(SIG_BLOCK, &blocked, &during_poll);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // No SA_RESTART: the tick is there to cut a streaming read short.
  struct sigaction tick{};
  tick.sa_handler = on_tick;
  sigaction(SIGALRM, &tick, nullptr);

  for (auto& [bus, name] : initial) {
    std::string reply = add_controller(emu, bus, name, kDefaultBitrate);
    if (reply.rfind("ok", 0) != 0) {
      fprintf(stderr, "busemu: %s: %s\n", name.c_str(), reply.c_str());
      shut_down(emu);
      return 1;
    }
  }
  // The control socket appears once the initial controllers exist: its presence means ready.
  if (!open_control(emu, emu.control_path)) {
    shut_down(emu);
    return 1;
  }

  std::vector<pollfd> fds;
  std::vector<Controller*> polled;
  std::vector<Controller*> have_read;
  int64_t now = now_ns();
  while (!stop_requested && !emu.quit_requested) {
    // Lines a full queue left unhandled count as read when they were.
    for (auto& c : emu.controllers) take_lines(*c, c->in_read_at);
    int64_t wake = -1;  // earliest moment a waiting frame may start
    for (auto& [name, bus] : emu.buses) {
      run_bus(emu, bus, now);
      bool waiting = !bus.injections.empty();
      for (auto& c : emu.controllers) waiting |= c->bus == name && !c->queue.empty();
      if (waiting && !bus.held && (wake < 0 || bus.busy_until < wake)) wake = bus.busy_until;
    }
    for (auto& c : emu.controllers) write_controller(*c);
    for (auto& cl : emu.clients) write_client(*cl);
    std::erase_if(emu.clients, [](const std::unique_ptr<Client>& cl) { return cl->fd < 0; });
    bool streaming = false;
    for (auto& c : emu.controllers) {
      update_streaming(*c, now);
      streaming |= c->streaming;
    }
    if (streaming != emu.ticking) set_ticking(emu, streaming);

    fds.clear();
    polled.clear();
    fds.push_back({emu.listen_fd, POLLIN, 0});
    for (auto& cl : emu.clients)
      fds.push_back({cl->fd, short(POLLIN | (cl->out.empty() ? 0 : POLLOUT)), 0});
    for (auto& c : emu.controllers) {
      short events = short((wants_read(*c) ? POLLIN : 0) | (c->out.empty() ? 0 : POLLOUT));
      fds.push_back({c->adapter_out, events, 0});
      polled.push_back(c.get());
    }
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    // While ticking, the tick is the wake-up for frame starts too.
    if (wake >= 0 && !emu.ticking) {
      int64_t wait = wake > now ? wake - now : 0;
      timeout.tv_sec = wait / 1000000000;
      timeout.tv_nsec = wait % 1000000000;
      timeout_ptr = &timeout;
    }
    int ready = ppoll(fds.data(), fds.size(), timeout_ptr, &during_poll);
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) {
        perror("busemu: ppoll");
        break;
      }
      now = now_ns();
      continue;
    }

    size_t client_count = emu.clients.size();
    have_read.clear();
    for (size_t i = 0; i < polled.size(); i++) {
      const pollfd& p = fds[1 + client_count + i];
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && read_controller(*polled[i]))
        have_read.push_back(polled[i]);
    }
    // One clock read serves as the time the frames were read and as the next pass's clock.
    now = now_ns();
    for (Controller* c : have_read) {
      c->in_read_at = now;
      take_lines(*c, now);
    }
    for (size_t i = 0; i < polled.size(); i++)
      if (fds[1 + client_count + i].revents & POLLOUT) write_controller(*polled[i]);
    // Requests may add or remove controllers, so they come after the controller pass.
    for (size_t i = 0; i < client_count; i++) {
      const pollfd& p = fds[1 + i];
      if (emu.clients[i]->fd >= 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)))
        read_client(emu, *emu.clients[i]);
    }
    if (fds[0].revents & POLLIN) accept_client(emu);
  }
  set_ticking(emu, false);
  for (auto& cl : emu.clients) write_client(*cl);  // the reply to "quit"
  shut_down(emu);
  return 0;
}
