/*
 * Moves request lines and replies between the control clients and handle_request. The sockets are
 * non-blocking and each Client buffers both directions, so a slow client never stalls the buses. A
 * finished client is only marked with fd -1; the main loop erases it later, which keeps its client
 * indexes valid during a pass.
 */
#include "lab/busemu/server.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "lab/busemu/control.h"

namespace busemu {

bool open_control(Emulator& emu, const std::string& path) {
  sockaddr_un addr{};
  // A path that just fills sun_path is refused too, which leaves room for the ending zero from the
  // cleared addr.
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "busemu: control path too long\n");
    return false;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  emu.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (emu.listen_fd < 0) {
    perror("busemu: socket");
    return false;
  }
  // bind fails on a path that already exists, even when no process listens there.
  unlink(path.c_str());
  if (bind(emu.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      listen(emu.listen_fd, 16) < 0) {
    perror("busemu: control socket");
    return false;
  }
  return true;
}

void accept_client(Emulator& emu) {
  int fd = accept4(emu.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    auto cl = std::make_unique<Client>();
    cl->fd = fd;
    emu.clients.push_back(std::move(cl));
  }
}

void read_client(Emulator& emu, Client& cl) {
  char buf[4096];
  ssize_t n = read(cl.fd, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close(cl.fd);
    cl.fd = -1;
    return;
  }
  cl.in.append(buf, size_t(n));
  size_t end;
  // An unfinished line waits in cl.in for the next read: "list\nsta" answers "list" and keeps
  // "sta".
  while ((end = cl.in.find('\n')) != std::string::npos) {
    std::string line = cl.in.substr(0, end);
    cl.in.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    cl.out += handle_request(emu, line) + "\n";
  }
}

void write_client(Client& cl) {
  while (cl.fd >= 0 && !cl.out.empty()) {
    ssize_t n = write(cl.fd, cl.out.data(), cl.out.size());
    if (n > 0) {
      cl.out.erase(0, size_t(n));
      continue;
    }
    // The rest stays in cl.out, and the main loop polls for POLLOUT while it is not empty.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close(cl.fd);
    cl.fd = -1;
    return;
  }
}

}  // namespace busemu
