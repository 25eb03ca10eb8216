// What the adapter makes of the lines the kernel's slcan sends it: frames, which wait in the
// controller's queue for the bus, and slcan's commands (open, close, listen-only, bit rate).
// Nothing here talks to the kernel: the lines have been read into the controller already.
#pragma once

#include <cstdint>
#include <string>

#include "lab/busemu/state.h"

namespace busemu {

// One line without its CR, read at `now` (monotonic ns).
void handle_kernel_line(Controller& c, const std::string& line, int64_t now);
// Handles complete lines until the queue of frames waiting for the bus is full; the rest wait in
// `in` for room.
void take_lines(Controller& c, int64_t now);
// Whether the adapter should read more: frames read but not yet handled count against the
// queue, so a streaming read stops in time.
bool wants_read(const Controller& c);

}  // namespace busemu
