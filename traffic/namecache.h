// Interface index to name, cached for the receive test in all-interfaces mode.
#pragma once

#include <net/if.h>

constexpr int MAX_DEV_NAMES = 30;

extern int dindex[MAX_DEV_NAMES];
extern char devname[MAX_DEV_NAMES][17];

// Slot number (0..29) holding the name of ifindex, or -1 when all slots hold live interfaces.
int idx2dindex(int ifindex, int sock);

// Kernel name of ifindex into name (IFNAMSIZ bytes, NUL-terminated): 0, or -1 with errno set.
using ifname_lookup_fn = int (*)(int sock, int ifindex, char* name);
// The SIOCGIFNAME lookup that idx2dindex uses.
int ifname_by_index(int sock, int ifindex, char* name);
// idx2dindex with the name lookup supplied by the caller.
int idx2dindex_with(int ifindex, int sock, ifname_lookup_fn lookup);

// Name to print for a frame that arrived on ifindex: the cached kernel name in all-interfaces
// mode, else the interface the test was started on. When the cache has no room for ifindex, the
// name the kernel gives now, read into the caller's uncached (empty if none), and *cache_full,
// when given, is set: the receive test fails then, but still names what it counted.
const char* rx_ifname(int ifindex, int sock, char (&uncached)[IFNAMSIZ], bool* cache_full = nullptr);
