/*
 * Asks the kernel about an interface over rtnetlink and copies fixed-size records out of the
 * nested attributes of the reply. A plain query runs from get_link through do_get_nl_link and
 * receive_replies to walk_link_dump, which hands link messages to examine_link. The status query
 * builds its own request, and walk_link_status runs examine_link three times over one message.
 * Both paths share a result that starts at -1 and becomes 0 once the wanted record has been
 * copied.
 */
#include "canlink/link_query.h"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "canlink/canlink.h"
#include "canlink/netlink.h"

namespace {

// size is both the least payload accepted and the number of bytes written through the caller's
// untyped pointer, so it must match the record type that the can_get_ function for that mode
// passes in.
struct can_item {
  int type;       // attribute in the CAN data nest
  size_t size;    // bytes copied into the caller's record
  const char* missing;
};

// Indexed by acquire mode; mode 8 reads the link-info statistics instead.
constexpr can_item can_items[] = {
    {0, 0, nullptr},
    {IFLA_CAN_STATE, sizeof(uint32_t), "no state data found\n"},
    {IFLA_CAN_RESTART_MS, sizeof(uint32_t), "no restart_ms data found\n"},
    {IFLA_CAN_BITTIMING, sizeof(struct can_bittiming), "no bittiming data found\n"},
    {IFLA_CAN_CTRLMODE, sizeof(struct can_ctrlmode), "no ctrlmode data found\n"},
    {IFLA_CAN_CLOCK, sizeof(struct can_clock), "no clock parameter data found\n"},
    {IFLA_CAN_BITTIMING_CONST, sizeof(struct can_bittiming_const),
     "no bittiming_const data found\n"},
    {IFLA_CAN_BERR_COUNTER, sizeof(struct can_berr_counter), "no berr_counter data found\n"},
    {0, 0, nullptr},
    {IFLA_CAN_DATA_BITTIMING, sizeof(struct can_bittiming), "no fd bittiming data found\n"},
};
// Ten rows, modes 0 to 9. GET_CTRLMODE_INFO (10) and GET_IDENTITY (11) have none, so examine_link
// must branch off for them before checking this bound.
constexpr int can_item_count = sizeof can_items / sizeof can_items[0];

// The whole name, terminated inside the attribute: neither a prefix nor a read past its end.
bool name_matches(const struct rtattr* ifname, const char* name) {
  // For the name can1, n is 4 and the payload must hold at least 5 bytes, which keeps text[4]
  // inside the attribute. An interface called can10 agrees in four bytes but has '0' at text[4],
  // so it does not match.
  size_t n = strlen(name);
  int payload_len = rta_payload_len(ifname);
  if (payload_len < 0 || static_cast<size_t>(payload_len) <= n) return false;
  const char* text = rta_payload(ifname);
  return memcmp(text, name, n) == 0 && text[n] == '\0';
}

const struct rtattr* first_attr(const char* at) {
  return reinterpret_cast<const struct rtattr*>(at);
}

// The controller-mode record, and the supported modes from the extended controller-mode nest
// where the kernel sends one. Without the record nothing is copied.
void copy_ctrlmode_info(const struct rtattr* const can_attr[], void* res, int* result) {
  // Filled locally and copied out last, so a failure leaves the caller's record untouched. Without
  // an extended nest supported_known stays false.
  struct can_ctrlmode_info info = {};
  if (!can_attr[IFLA_CAN_CTRLMODE] ||
      !rta_copy(can_attr[IFLA_CAN_CTRLMODE], &info.cm, sizeof(info.cm))) {
    fprintf(stderr, "no ctrlmode data found\n");
    return;
  }
  if (const struct rtattr* ext = can_attr[IFLA_CAN_CTRLMODE_EXT]) {
    const struct rtattr* ext_attr[CTRLMODE_EXT_ATTR_MAX + 1];
    parse_rtattr(ext_attr, CTRLMODE_EXT_ATTR_MAX, first_attr(rta_payload(ext)),
                 rta_payload_len(ext), NLA_F_NESTED);
    info.supported_known = ext_attr[IFLA_CAN_CTRLMODE_SUPPORTED] &&
                           rta_copy(ext_attr[IFLA_CAN_CTRLMODE_SUPPORTED], &info.supported,
                                    sizeof(info.supported));
  }
  memcpy(res, &info, sizeof(info));
  *result = 0;
}

// Succeeds once the interface has been matched by name, whatever else the message lacks: an absent
// or short attribute leaves its field 0, and no link kind leaves an empty string.
void copy_identity(const char* msg, int msg_len, const struct rtattr* const tb[], void* res,
                   int* result) {
  struct link_identity id = {};
  struct ifinfomsg ifi = {};
  if (msg_len >= static_cast<int>(NLMSG_LENGTH(sizeof ifi))) memcpy(&ifi, msg + NLMSG_HDRLEN, sizeof ifi);
  id.type = ifi.ifi_type;
  id.flags = ifi.ifi_flags;
  if (tb[IFLA_MTU]) rta_copy(tb[IFLA_MTU], &id.mtu, sizeof id.mtu);
  if (tb[IFLA_TXQLEN]) rta_copy(tb[IFLA_TXQLEN], &id.txqlen, sizeof id.txqlen);
  if (tb[IFLA_LINKINFO]) {
    const struct rtattr* linkinfo[LINKINFO_ATTR_MAX + 1];
    parse_rtattr(linkinfo, LINKINFO_ATTR_MAX, first_attr(rta_payload(tb[IFLA_LINKINFO])),
                 rta_payload_len(tb[IFLA_LINKINFO]));
    if (const struct rtattr* kind = linkinfo[IFLA_INFO_KIND]) {
      int n = rta_payload_len(kind);
      if (n > 0) {
        // strnlen stops at the payload's end when the kind has no terminator. At most 15 bytes go
        // into the zero-filled 16, so a kind of 20 characters is cut but still terminated.
        const size_t len = strnlen(rta_payload(kind), static_cast<size_t>(n));
        memcpy(id.kind, rta_payload(kind), len < sizeof id.kind ? len : sizeof id.kind - 1);
      }
    }
  }
  memcpy(res, &id, sizeof id);
  *result = 0;
}

// One RTM_NEWLINK message of the dump. Returns false when the query must end at once.
bool examine_link(const char* msg, int msg_len, const char* name, uint8_t acquire, void* res,
                  int* result, bool quiet = false) {
  const struct rtattr* tb[LINK_ATTR_MAX + 1];
  const int head = NLMSG_LENGTH(sizeof(struct ifinfomsg));
  parse_rtattr(tb, LINK_ATTR_MAX, first_attr(msg + head), msg_len - head);
  if (!tb[IFLA_IFNAME] || !name_matches(tb[IFLA_IFNAME], name)) return true;
  // Answered before the link-info check below, since an interface without link info still has an
  // identity.
  if (acquire == GET_IDENTITY) {
    copy_identity(msg, msg_len, tb, res, result);
    return false;
  }
  if (!tb[IFLA_LINKINFO]) return true;

  const struct rtattr* linkinfo[LINKINFO_ATTR_MAX + 1];
  parse_rtattr(linkinfo, LINKINFO_ATTR_MAX, first_attr(rta_payload(tb[IFLA_LINKINFO])),
               rta_payload_len(tb[IFLA_LINKINFO]));

  // The statistics sit beside the CAN data nest, not in it, so they are read before that nest is
  // required. Returning true lets the walk go on to the end of the dump.
  if (acquire == GET_XSTATS) {
    if (linkinfo[IFLA_INFO_XSTATS] &&
        rta_copy(linkinfo[IFLA_INFO_XSTATS], res, sizeof(struct can_device_stats)))
      *result = 0;
    else if (!quiet)
      fprintf(stderr, "no can statistics found\n");
    return true;
  }

  if (!linkinfo[IFLA_INFO_DATA]) {
    if (!quiet) fprintf(stderr, "no link data found\n");
    return false;
  }
  const struct rtattr* can_attr[CAN_ATTR_MAX + 1];
  parse_rtattr(can_attr, CAN_ATTR_MAX, first_attr(rta_payload(linkinfo[IFLA_INFO_DATA])),
               rta_payload_len(linkinfo[IFLA_INFO_DATA]), NLA_F_NESTED);

  if (acquire == GET_CTRLMODE_INFO) {
    copy_ctrlmode_info(can_attr, res, result);
    return true;
  }
  // Guards the table index. Modes 8, 10 and 11 have left by now, so 1 to 7 and 9 go on to a row
  // with a real attribute, while 0 and 12 upward stop here with result unchanged.
  if (acquire == 0 || acquire >= can_item_count) {
    fprintf(stderr, "unknown acquire mode\n");
    return true;
  }
  const can_item& item = can_items[acquire];
  // A payload shorter than the record counts as missing: the record is never partly filled.
  if (can_attr[item.type] && rta_copy(can_attr[item.type], res, item.size))
    *result = 0;
  else if (!quiet)
    fprintf(stderr, "%s", item.missing);
  return true;
}

}  // namespace

dump_progress walk_link_dump(const char* buf, size_t len, int msg_flags, socklen_t addr_len,
                             const char* name, uint8_t acquire, void* res, int* result) {
  // A reply cut off at the buffer's end has lost attributes, and walking the rest could report an
  // item as missing that the kernel did send.
  if (addr_len != sizeof(struct sockaddr_nl) || (msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    fprintf(stderr, "Uhoh... truncated message.\n");
    return dump_progress::fail;
  }
  bool dump_done = false;
  size_t off = 0;
  while (off + sizeof(struct nlmsghdr) <= len) {
    struct nlmsghdr h;
    memcpy(&h, buf + off, sizeof h);
    // The length comes from the message itself: at 0 the walk would stand still, and above the
    // remaining bytes it would read past the receive.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) break;
    if (h.nlmsg_type == NLMSG_DONE) {
      dump_done = true;
    } else if (h.nlmsg_type == NLMSG_ERROR) {
      // A refused dump gets an error message and no end-of-dump message after it: waiting
      // for one would block for ever.
      struct nlmsgerr e = {};
      // An error message too short to hold a code leaves e zeroed, so the query ends without a
      // report. A code of -19 becomes errno 19.
      if (h.nlmsg_len - sizeof h >= sizeof e) memcpy(&e, buf + off + sizeof h, sizeof e);
      if (e.error != 0) {
        // Negating the one value without a positive counterpart would overflow.
        errno = e.error == INT32_MIN ? INT32_MAX : -e.error;
        perror("RTNETLINK answers");
      }
      return dump_progress::done;
    } else if (h.nlmsg_type == RTM_NEWLINK) {
      if (!examine_link(buf + off, static_cast<int>(h.nlmsg_len), name, acquire, res, result))
        return dump_progress::done;
    }
    // Messages start on 4-byte boundaries: a length of 1246 advances off by 1248. After the last
    // one off may pass len, and the loop condition then fails before len - off could wrap.
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return dump_done ? dump_progress::done : dump_progress::more;
}

namespace {

// Receives the kernel's replies on fd and hands each receive to walk, until walk says the
// exchange has ended (its result) or failed, or the socket fails (-1).
template <class Walk>
int receive_replies(int fd, int* result, Walk walk) {
  alignas(struct nlmsghdr) char buf[LINK_DUMP_BUF_SIZE];
  char ctrl[LINK_DUMP_CTRL_SIZE];
  struct sockaddr_nl from;
  struct iovec iov = {buf, sizeof buf};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    // recvmsg overwrites the name length, control length and flags with what it received, so they
    // are set again before each call; a leftover shorter length would limit the next receive.
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    msg.msg_flags = 0;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n <= 0) return *result;
    // Only the kernel answers; a message another process sent to this port is dropped.
    if (msg.msg_namelen == sizeof from && from.nl_pid != 0) continue;
    switch (walk(buf, static_cast<size_t>(n), msg.msg_flags, msg.msg_namelen)) {
      case dump_progress::done:
        return *result;
      case dump_progress::fail:
        return -1;
      case dump_progress::more:
        break;
    }
  }
}

}  // namespace

// walk_link_dump sets result and receive_replies returns it. An interface absent from the dump
// leaves it alone, so the -1 comes back without a message.
int do_get_nl_link(int fd, uint8_t acquire, const char* name, void* res) {
  int result = -1;
  if (send_dump_request(fd, AF_PACKET, RTM_GETLINK) < 0) {
    perror("Cannot send dump request");
    return -1;
  }
  return receive_replies(fd, &result, [&](const char* buf, size_t len, int flags, socklen_t addr_len) {
    return walk_link_dump(buf, len, flags, addr_len, name, acquire, res, &result);
  });
}

// res must point to the record that belongs to acquire; the void pointer hides a mismatch from the
// compiler. The socket lives for this one query.
int get_link(const char* name, uint8_t acquire, void* res) {
  int fd = open_nl_sock();
  if (fd < 0) return -1;
  int result = do_get_nl_link(fd, acquire, name, res);
  close(fd);
  return result;
}

int can_get_state(const char* name, uint32_t* state) { return get_link(name, GET_STATE, state); }

int can_get_restart_ms(const char* name, uint32_t* restart_ms) {
  return get_link(name, GET_RESTART_MS, restart_ms);
}

int can_get_bittiming(const char* name, struct can_bittiming* bt) {
  return get_link(name, GET_BITTIMING, bt);
}

int can_get_fd_bittiming(const char* name, struct can_bittiming* dbt) {
  return get_link(name, GET_FD_BITTIMING, dbt);
}

int can_get_ctrlmode(const char* name, struct can_ctrlmode* cm) {
  return get_link(name, GET_CTRLMODE, cm);
}

int can_get_ctrlmode_info(const char* name, struct can_ctrlmode_info* info) {
  return get_link(name, GET_CTRLMODE_INFO, info);
}

int can_get_link_identity(const char* name, struct link_identity* id) {
  return get_link(name, GET_IDENTITY, id);
}

int can_get_clock(const char* name, struct can_clock* clock) {
  return get_link(name, GET_CLOCK, clock);
}

int can_get_bittiming_const(const char* name, struct can_bittiming_const* btc) {
  return get_link(name, GET_BITTIMING_CONST, btc);
}

int can_get_berr_counter(const char* name, struct can_berr_counter* bc) {
  return get_link(name, GET_BERR_COUNTER, bc);
}

int can_get_device_stats(const char* name, struct can_device_stats* cds) {
  return get_link(name, GET_XSTATS, cds);
}

size_t build_link_request(char* buf, size_t size, const char* name, uint32_t seq) {
  const size_t name_len = strnlen(name, IFNAMSIZ);
  if (name_len == 0 || name_len >= IFNAMSIZ) return 0;
  // For can0: 32 bytes of headers, then 4 of attribute header and 5 of name with terminator,
  // padded to 12, make 44. The attribute's own rta_len below is 9, without the padding.
  const size_t len = NLMSG_LENGTH(sizeof(struct ifinfomsg)) + RTA_SPACE(name_len + 1);
  if (size < len) return 0;
  // Supplies the name's terminator and the padding, which are not written later.
  memset(buf, 0, len);
  struct nlmsghdr h = {};
  h.nlmsg_len = static_cast<uint32_t>(len);
  h.nlmsg_type = RTM_GETLINK;
  // No NLM_F_DUMP: the kernel then looks up a single interface, by the name attribute since the
  // index stays 0.
  h.nlmsg_flags = NLM_F_REQUEST;
  h.nlmsg_seq = seq;
  memcpy(buf, &h, sizeof h);
  struct ifinfomsg ifi = {};
  ifi.ifi_family = AF_UNSPEC;
  memcpy(buf + NLMSG_HDRLEN, &ifi, sizeof ifi);
  struct rtattr a = {};
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(name_len + 1));
  a.rta_type = IFLA_IFNAME;
  char* at = buf + NLMSG_LENGTH(sizeof ifi);
  memcpy(at, &a, sizeof a);
  memcpy(at + RTA_LENGTH(0), name, name_len);
  return len;
}

dump_progress walk_link_status(const char* buf, size_t len, int msg_flags, socklen_t addr_len,
                               const char* name, link_status* st, int* result, bool quiet) {
  if (addr_len != sizeof(struct sockaddr_nl) || (msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    fprintf(stderr, "Uhoh... truncated message.\n");
    return dump_progress::fail;
  }
  size_t off = 0;
  while (off + sizeof(struct nlmsghdr) <= len) {
    struct nlmsghdr h;
    memcpy(&h, buf + off, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) break;
    // An interface that is gone is told by an error message: no statistics, as with a dump
    // that does not list it.
    if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) {
      *result = -1;
      return dump_progress::done;
    }
    if (h.nlmsg_type == RTM_NEWLINK) {
      const char* msg = buf + off;
      const int msg_len = static_cast<int>(h.nlmsg_len);
      // Each read has a result of its own, so a driver without error counters does not hide the
      // statistics. What examine_link returns is ignored, as it only steers a dump.
      int stats = -1, berr = -1, state = -1;
      struct can_device_stats cds = {};
      struct can_berr_counter bc = {};
      uint32_t can_state = 0;
      examine_link(msg, msg_len, name, GET_XSTATS, &cds, &stats, quiet);
      examine_link(msg, msg_len, name, GET_BERR_COUNTER, &bc, &berr, quiet);
      // The status line never showed the state: its absence is not said there either.
      examine_link(msg, msg_len, name, GET_STATE, &can_state, &state, true);
      // Values are copied only where found. The returned result follows the statistics alone, so
      // missing counters or state show up just in their flags.
      st->stats_ok = stats == 0;
      st->berr_ok = berr == 0;
      st->state_ok = state == 0;
      if (st->stats_ok) st->stats = cds;
      if (st->berr_ok) st->berr = bc;
      if (st->state_ok) st->state = can_state;
      struct ifinfomsg ifi = {};
      if (msg_len >= static_cast<int>(NLMSG_LENGTH(sizeof ifi))) memcpy(&ifi, msg + NLMSG_HDRLEN, sizeof ifi);
      st->link_flags = ifi.ifi_flags;
      *result = stats;
      return dump_progress::done;
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return dump_progress::more;
}

// st is cleared before anything can fail, so after a bad name, a socket error or a refusal its ok
// flags are all false.
int can_get_link_status(const char* name, link_status* st, bool quiet) {
  *st = link_status{};
  // Room for the longest accepted name: 32 + RTA_SPACE(16) = 52 bytes, which 15 characters and the
  // terminator use in full.
  alignas(struct nlmsghdr) char req[NLMSG_SPACE(sizeof(struct ifinfomsg)) + RTA_SPACE(IFNAMSIZ)];
  const size_t req_len = build_link_request(req, sizeof req, name, 1);
  if (req_len == 0) return -1;
  const int fd = open_nl_sock();
  if (fd < 0) return -1;
  int result = -1;
  if (send(fd, req, req_len, 0) != static_cast<ssize_t>(req_len)) {
    perror("Cannot send link request");
  } else {
    result = receive_replies(fd, &result, [&](const char* buf, size_t len, int flags, socklen_t addr_len) {
      return walk_link_status(buf, len, flags, addr_len, name, st, &result, quiet);
    });
  }
  close(fd);
  return result;
}
