/*
 * Carries rtnetlink requests and their answers. A caller takes a bound socket from open_nl_sock,
 * grows a message with the two addattr functions, and hands it to send_mod_request, which feeds
 * each datagram from the kernel to walk_ack_reply until that reaches a verdict. send_dump_request
 * only sends, and parse_rtattr and rta_copy pick attributes out of received bytes. The building
 * steps share nlmsg_len, so it must already cover the fixed headers before the first attribute is
 * appended.
 */
#include "canlink/netlink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int open_nl_sock() {
  int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (fd < 0) {
    perror("Cannot open netlink socket");
    return -1;
  }
  int size = NL_SOCK_BUF_SIZE;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  // nl_pid stays 0, so the kernel assigns a free port ID at bind and several sockets can be open
  // in one process.
  struct sockaddr_nl local = {};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0) {
    perror("Cannot bind netlink socket");
    close(fd);
    return -1;
  }
  socklen_t addr_len = sizeof local;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &addr_len) < 0) {
    perror("Cannot getsockname");
    close(fd);
    return -1;
  }
  if (addr_len != sizeof local) {
    fprintf(stderr, "Wrong address length %u\n", static_cast<unsigned>(addr_len));
    close(fd);
    return -1;
  }
  if (local.nl_family != AF_NETLINK) {
    fprintf(stderr, "Wrong address family %d\n", local.nl_family);
    close(fd);
    return -1;
  }
  return fd;
}

// Rounds nlmsg_len up to 4 bytes, because an attribute header must start on that boundary.
static char* message_tail(struct nlmsghdr* n) {
  return reinterpret_cast<char*>(n) + NLMSG_ALIGN(n->nlmsg_len);
}

static void put_rta_header(char* at, size_t rta_len, int type) {
  struct rtattr h;
  h.rta_len = static_cast<unsigned short>(rta_len);
  h.rta_type = static_cast<unsigned short>(type);
  std::memcpy(at, &h, sizeof h);
}

int addattr32(struct nlmsghdr* n, size_t maxlen, int type, uint32_t data) {
  // A 4-byte value makes an 8-byte attribute that needs no padding: a 32-byte message grows to 40.
  size_t total = NLMSG_ALIGN(n->nlmsg_len) + RTA_LENGTH(sizeof data);
  if (total > maxlen) {
    fprintf(stderr, "addattr32: Error! max allowed bound %zu exceeded\n", maxlen);
    return -1;
  }
  char* at = message_tail(n);
  put_rta_header(at, RTA_LENGTH(sizeof data), type);
  std::memcpy(at + RTA_LENGTH(0), &data, sizeof data);
  n->nlmsg_len = static_cast<uint32_t>(total);
  return 0;
}

int addattr_l(struct nlmsghdr* n, size_t maxlen, int type, const void* data, int alen) {
  size_t len = RTA_LENGTH(alen);
  // rta_len keeps the unpadded length while the message grows by the padded one: alen 5 gives
  // rta_len 9 and 12 more bytes in the message.
  size_t total = NLMSG_ALIGN(n->nlmsg_len) + RTA_ALIGN(len);
  if (total > maxlen) {
    fprintf(stderr, "addattr_l ERROR: message exceeded bound of %zu\n", maxlen);
    return -1;
  }
  char* at = message_tail(n);
  put_rta_header(at, len, type);
  if (alen > 0) std::memcpy(at + RTA_LENGTH(0), data, alen);
  n->nlmsg_len = static_cast<uint32_t>(total);
  return 0;
}

void parse_rtattr(const struct rtattr* tb[], int max, const struct rtattr* rta, int len,
                  unsigned short ignored_flags) {
  for (int i = 0; i <= max; i++) tb[i] = nullptr;
  while (len >= static_cast<int>(sizeof(struct rtattr))) {
    struct rtattr h = rta_header(rta);
    // A length below the 4-byte header could leave the walk standing still, and one above len
    // would lead it past the buffer. Attributes indexed before this point stay in tb.
    if (h.rta_len < sizeof h || h.rta_len > len) break;
    int type = h.rta_type & ~ignored_flags;
    // A repeated type overwrites its slot, so the last one wins; types above max are skipped.
    if (type <= max) tb[type] = rta;
    // May go negative when the last attribute comes without its padding (9 bytes left, 12 taken,
    // -3), which is why the loop compares as signed int.
    len -= RTA_ALIGN(h.rta_len);
    rta = reinterpret_cast<const struct rtattr*>(reinterpret_cast<const char*>(rta) +
                                                 RTA_ALIGN(h.rta_len));
  }
}

bool rta_copy(const struct rtattr* rta, void* out, size_t size) {
  if (rta_payload_len(rta) < static_cast<int>(size)) return false;
  std::memcpy(out, rta_payload(rta), size);
  return true;
}

ack_walk walk_ack_reply(const char* buf, size_t len, int msg_flags) {
  size_t off = 0;
  while (off + sizeof(struct nlmsghdr) <= len) {
    struct nlmsghdr h;
    std::memcpy(&h, buf + off, sizeof h);
    // off is at most len here because of the loop condition, so the subtraction cannot wrap.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) {
      if (msg_flags & MSG_TRUNC)
        fprintf(stderr, "Truncated message\n");
      else
        fprintf(stderr, "!!!malformed message: len=%d\n", static_cast<int>(h.nlmsg_len));
      return ack_walk::broken;
    }
    // An acknowledgement is also an NLMSG_ERROR message, with error code 0. Messages of other
    // types are stepped over.
    if (h.nlmsg_type == NLMSG_ERROR) {
      if (h.nlmsg_len - sizeof h < sizeof(struct nlmsgerr)) {
        fprintf(stderr, "ERROR truncated\n");
        return ack_walk::broken;
      }
      int error;
      std::memcpy(&error, buf + off + sizeof h + offsetof(struct nlmsgerr, error), sizeof error);
      // Negating the one value without a positive counterpart would overflow.
      int code = error == INT32_MIN ? INT32_MAX : -error;
      errno = code;
      if (code == 0) return ack_walk::ack;
      perror("RTNETLINK answers");
      // perror may itself change errno, so the code is stored again for the caller.
      errno = code;
      return ack_walk::refused;
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return ack_walk::need_more;
}

int send_mod_request(int fd, struct nlmsghdr* n) {
  struct sockaddr_nl nladdr = {};
  nladdr.nl_family = AF_NETLINK;
  struct iovec iov = {n, 0};
  struct msghdr msg = {};
  msg.msg_name = &nladdr;
  msg.msg_namelen = sizeof nladdr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;

  // Replies are not matched by sequence number; the first error message from the kernel counts as
  // the answer.
  n->nlmsg_seq = 0;
  n->nlmsg_flags |= NLM_F_ACK;
  iov.iov_len = n->nlmsg_len;
  if (sendmsg(fd, &msg, 0) < 0) {
    perror("Cannot talk to rtnetlink");
    return -1;
  }

  alignas(struct nlmsghdr) char buf[NL_ACK_BUF_SIZE];
  // The same msghdr now serves for receiving, and nladdr turns from destination into sender.
  iov.iov_base = buf;
  for (;;) {
    iov.iov_len = sizeof buf;
    // recvmsg overwrites the name length and the flags, so both are set afresh for each receive.
    msg.msg_namelen = sizeof nladdr;
    msg.msg_flags = 0;
    ssize_t status = recvmsg(fd, &msg, 0);
    if (status < 0) {
      fprintf(stderr, "!!!malformed message: len=%d\n", static_cast<int>(status));
      return -1;
    }
    // Only the kernel answers a change; a message another process sent to this port is dropped.
    if (msg.msg_namelen != sizeof nladdr || nladdr.nl_pid != 0) continue;
    switch (walk_ack_reply(buf, static_cast<size_t>(status), msg.msg_flags)) {
      case ack_walk::ack:
        return 0;
      case ack_walk::refused:
      case ack_walk::broken:
        return -1;
      case ack_walk::need_more:
        break;
    }
  }
}

// Returns the byte count sent or -1 and leaves the reply on the socket. The pad rounds the 1-byte
// rtgenmsg up to 4, giving 16 + 4 = 20 bytes.
int send_dump_request(int fd, int family, int type) {
  struct {
    struct nlmsghdr n;
    struct rtgenmsg g;
    char pad[3];
  } req = {};
  static_assert(sizeof req == 20);
  req.n.nlmsg_len = sizeof req;
  req.n.nlmsg_type = static_cast<uint16_t>(type);
  req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.g.rtgen_family = static_cast<unsigned char>(family);
  return static_cast<int>(send(fd, &req, sizeof req, 0));
}
