/*
 * Gets the kernel's drop count for a socket, from a message's control data or from the socket
 * itself. Both are running totals, so each reading replaces the previous one and is never added to
 * it.
 */
#include "traffic/rx_drops.h"

#include <linux/sock_diag.h>

#include <cstring>

#include "traffic/control_data.h"
#include "traffic/socket_memory.h"

int rx_drops_enable(int sock) {
  int on = 1;
  return setsockopt(sock, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

bool rx_drops_from_control(const struct msghdr* msg, uint32_t* dropped) {
  const unsigned char* count = control_record(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof *dropped);
  if (count == nullptr) return false;
  memcpy(dropped, count, sizeof *dropped);
  return true;
}

bool rx_drops_now(int sock, uint32_t* dropped) { return socket_meminfo(sock, SK_MEMINFO_DROPS, dropped); }
