// One frame as a line of the log other CAN tools read and replay: "(seconds.microseconds)
// interface frame", the frame as candump's log lines write it.
#pragma once

#include <linux/can.h>

#include <cstddef>
#include <cstdint>

// The longest line: a 20-digit time, an interface name, an 8-digit identifier, a CAN FD frame's
// flags and 64 data bytes.
constexpr size_t LOG_LINE_MAX = 2 + 20 + 1 + 6 + 2 + 16 + 1 + 8 + 3 + 2 * CANFD_MAX_DLEN + 1;

// Writes the line for frame, taken at sec.usec on interface ifname, into out (LOG_LINE_MAX bytes),
// its newline included and no NUL; returns its length. fd: the frame is a CAN FD frame ("##" and
// the flags nibble). A standard identifier takes 3 digits, an extended one or an error frame's
// (its error flag kept) 8; a remote frame is "R" and its length when not 0.
size_t log_line(char* out, uint64_t sec, uint32_t usec, const char* ifname, const struct canfd_frame& frame,
                bool fd);
