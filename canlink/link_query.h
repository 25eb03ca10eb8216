// Link queries: each dumps every interface over rtnetlink and copies one attribute of the
// interface with the requested name into the caller's record. The status query of a running test
// instead asks for the one interface, once, and takes all it needs from the one reply.
#pragma once

#include <linux/can/netlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Acquire modes: what a query copies.
enum : uint8_t {
  GET_STATE = 1,
  GET_RESTART_MS = 2,
  GET_BITTIMING = 3,
  GET_CTRLMODE = 4,
  GET_CLOCK = 5,
  GET_BITTIMING_CONST = 6,
  GET_BERR_COUNTER = 7,
  GET_XSTATS = 8,
  GET_FD_BITTIMING = 9,
  GET_CTRLMODE_INFO = 10,  // struct can_ctrlmode_info
  GET_IDENTITY = 11,       // struct link_identity, of any interface, CAN or not
};

constexpr size_t LINK_DUMP_BUF_SIZE = 8192;
constexpr size_t LINK_DUMP_CTRL_SIZE = 64;
// Highest attribute type indexed at each level of a link reply.
constexpr int LINK_ATTR_MAX = 65;
constexpr int LINKINFO_ATTR_MAX = 5;
constexpr int CAN_ATTR_MAX = IFLA_CAN_CTRLMODE_EXT;
constexpr int CTRLMODE_EXT_ATTR_MAX = IFLA_CAN_CTRLMODE_SUPPORTED;

int get_link(const char* name, uint8_t acquire, void* res);
int do_get_nl_link(int fd, uint8_t acquire, const char* name, void* res);

enum class dump_progress { done, more, fail };
// Walks one received buffer of the link dump: len bytes, with the receive's msg_flags and the
// length of the sender's address. Copies the requested item of the interface called name into
// res and sets *result to 0 when found; prints the reports of a missing item. done: the query
// ends with *result; more: the next receive follows; fail: the query ends with -1.
dump_progress walk_link_dump(const char* buf, size_t len, int msg_flags, socklen_t addr_len,
                             const char* name, uint8_t acquire, void* res, int* result);

// What a status line shows of a controller: its statistics (the test cannot go on without them)
// and its error counters, where the driver has them.
struct link_status {
  bool stats_ok;
  struct can_device_stats stats;
  bool berr_ok;
  struct can_berr_counter berr;
  bool state_ok;   // the controller's state (CAN_STATE_*), read without a word when missing
  uint32_t state;
  uint32_t link_flags;  // the interface's flags (IFF_UP; IFF_LOWER_UP: it has a carrier)
};

// The request for the one interface called name, as `ip link show dev NAME` sends it, into buf:
// its length, or 0 when name is no interface name or the request does not fit.
size_t build_link_request(char* buf, size_t size, const char* name, uint32_t seq);

// Walks the reply to that request: one RTM_NEWLINK, or an error message (no such interface).
// done with *result 0 when the interface's statistics were found (st filled as far as the reply
// holds it), -1 when they were not; more: the reply is still to come; fail: a broken reply.
// quiet: a missing item is not said on standard error (the end-of-test read, where it would
// only add noise after the summary).
dump_progress walk_link_status(const char* buf, size_t len, int msg_flags, socklen_t addr_len,
                               const char* name, link_status* st, int* result, bool quiet = false);

// One request and its reply on a socket of its own: 0 when the statistics were read.
int can_get_link_status(const char* name, link_status* st, bool quiet = false);
