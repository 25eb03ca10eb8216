// Finding a record in a receive's control data without trusting the lengths the records claim.
#pragma once

#include <sys/socket.h>

#include <cstddef>

// The data of the first control record of msg with this level and type that holds at least
// min_len bytes, or nullptr. A record whose length runs past the control data, or is shorter than
// its own header, ends the walk: the C library's stepping macros would follow such a length out
// of the buffer.
const unsigned char* control_record(const struct msghdr* msg, int level, int type, size_t min_len);
