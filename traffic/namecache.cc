/*
 * Keeps interface names in a small table so that the kernel is asked on a miss, not for each
 * frame. rx_ifname bypasses the table unless all interfaces are received; otherwise it goes
 * through idx2dindex and falls back on the caller's buffer when no slot is free.
 */
#include "traffic/namecache.h"

#include <net/if.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>

#include "core/config.h"

// 0 marks a free slot.
int dindex[MAX_DEV_NAMES];
char devname[MAX_DEV_NAMES][17];

int ifname_by_index(int sock, int ifindex, char* name) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_ifindex = ifindex;
  if (ioctl(sock, SIOCGIFNAME, &ifr) < 0) return -1;
  memcpy(name, ifr.ifr_name, IFNAMSIZ);
  name[IFNAMSIZ - 1] = '\0';
  return 0;
}

int idx2dindex_with(int ifindex, int sock, ifname_lookup_fn lookup) {
  for (int i = 0; i < MAX_DEV_NAMES; i++)
    if (dindex[i] == ifindex) return i;

  // On a miss, give back the slots of interfaces that have gone away.
  char name[IFNAMSIZ];
  for (int i = 0; i < MAX_DEV_NAMES; i++)
    if (dindex[i] != 0 && lookup(sock, dindex[i], name) < 0) dindex[i] = 0;

  int slot = 0;
  while (slot < MAX_DEV_NAMES && dindex[slot] != 0) slot++;
  if (slot == MAX_DEV_NAMES) return -1;

  // Claimed even if the lookup fails, so that the next frame from this interface is a hit and does
  // not repeat the error.
  dindex[slot] = ifindex;
  if (lookup(sock, ifindex, name) < 0) {
    // The slot stays claimed; the interface just has no name to show.
    perror("SIOCGIFNAME");
    name[0] = '\0';
  }
  memcpy(devname[slot], name, strlen(name) + 1);
  return slot;
}

int idx2dindex(int ifindex, int sock) { return idx2dindex_with(ifindex, sock, ifname_by_index); }

// The result may point into uncached or into a slot that is later reused, so use it before either
// changes.
const char* rx_ifname(int ifindex, int sock, char (&uncached)[IFNAMSIZ], bool* cache_full) {
  if (!is_any_dev) return can_device;
  const int slot = idx2dindex(ifindex, sock);
  if (slot >= 0) return devname[slot];
  if (cache_full != nullptr) *cache_full = true;
  if (ifname_by_index(sock, ifindex, uncached) < 0) uncached[0] = '\0';
  return uncached;
}
