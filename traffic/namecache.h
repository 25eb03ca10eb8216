// Interface index to name, cached for the receive test in all-interfaces mode.
#pragma once

constexpr int MAX_DEV_NAMES = 30;

extern int dindex[MAX_DEV_NAMES];
extern char devname[MAX_DEV_NAMES][17];

// Slot number (0..29) holding the name of ifindex; exits 1 when all slots hold live interfaces.
int idx2dindex(int ifindex, int sock);
