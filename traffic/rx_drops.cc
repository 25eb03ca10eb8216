#include "traffic/rx_drops.h"

#include <linux/sock_diag.h>

#include <cstring>

int rx_drops_enable(int sock) {
  int on = 1;
  return setsockopt(sock, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

bool rx_drops_from_control(const struct msghdr* msg, uint32_t* dropped) {
  for (const struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<struct msghdr*>(msg), const_cast<struct cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    const char* end = static_cast<const char*>(msg->msg_control) + msg->msg_controllen;
    if (c->cmsg_len < CMSG_LEN(sizeof *dropped) ||
        reinterpret_cast<const char*>(c) + CMSG_LEN(sizeof *dropped) > end)
      continue;
    memcpy(dropped, CMSG_DATA(c), sizeof *dropped);
    return true;
  }
  return false;
}

bool rx_drops_now(int sock, uint32_t* dropped) {
  uint32_t meminfo[SK_MEMINFO_VARS];
  socklen_t len = sizeof meminfo;
  if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, meminfo, &len) != 0 ||
      len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
    return false;
  *dropped = meminfo[SK_MEMINFO_DROPS];
  return true;
}
