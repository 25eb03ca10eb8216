// The kernel's count of frames it dropped for the receive test's socket because the socket's
// receive queue was full: frames that arrived but that the test never read.
#pragma once

#include <sys/socket.h>

#include <cstdint>

// Asks the kernel to attach its drop count to the frames read (SO_RXQ_OVFL). 0, or -1 with errno.
int rx_drops_enable(int sock);

// The drop count a read's control data carries, into *dropped. False, leaving *dropped, when it
// carries none: the kernel attaches the count only once frames were dropped.
bool rx_drops_from_control(const struct msghdr* msg, uint32_t* dropped);

// The socket's drop count at this moment (SO_MEMINFO). A frame carries the count as it was when
// the frame was queued, so frames dropped after the last one read (a flood that outlasts the
// test's reading, or a test stopped while the queue filled) show only here. False when the kernel
// does not say.
bool rx_drops_now(int sock, uint32_t* dropped);
