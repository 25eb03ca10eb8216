// One of the kernel's memory counters for a socket (SO_MEMINFO, the SK_MEMINFO_* fields).
#pragma once

#include <cstdint>

// The counter at field into *value. False when the kernel does not say.
bool socket_meminfo(int sock, int field, uint32_t* value);
