/*
 * Fetches a socket's whole counter array and picks one entry.
 */
#include "traffic/socket_memory.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

bool socket_meminfo(int sock, int field, uint32_t* value) {
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof meminfo;
  // Field 8 needs len to be at least 36 bytes; on failure *value is left untouched.
  if (field < 0 || field >= SK_MEMINFO_VARS ||
      getsockopt(sock, SOL_SOCKET, SO_MEMINFO, meminfo, &len) != 0 ||
      len < (static_cast<socklen_t>(field) + 1) * sizeof(uint32_t))
    return false;
  *value = meminfo[field];
  return true;
}
