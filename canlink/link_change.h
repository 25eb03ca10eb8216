// Link changes: one acknowledged RTM_NEWLINK message per change, on a socket of its own.
#pragma once

#include <linux/can/netlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>

// Link state argument.
enum : uint8_t { LINK_STATE_KEEP = 0, LINK_STATE_UP = 1, LINK_STATE_DOWN = 2 };

// What a change carries besides the state. The records referred to belong to the caller.
struct link_change {
  bool restart_now;
  bool autorestart_off;  // send restart_ms even when it is 0
  uint32_t restart_ms;
  struct can_ctrlmode* ctrlmode;
  struct can_bittiming* bittiming;
  struct can_bittiming* fd_bittiming;
};

constexpr size_t LINK_ATTR_SPACE = 1024;

// The change message: zero-filled, headers, then attribute space.
struct nl_link_request {
  struct nlmsghdr n;
  struct ifinfomsg i;
  char buf[LINK_ATTR_SPACE];
};
static_assert(sizeof(nl_link_request) == 1056);

// Builds the change of interface ifindex into req without sending it. -1 (reported) for a
// state other than keep, up and down.
int build_link_change(nl_link_request* req, int ifindex, uint8_t state, const link_change* lc);

int do_set_nl_link(int fd, uint8_t state, const char* name, const link_change* lc);
int set_link(const char* name, uint8_t state, const link_change* lc);
