// The controllers: each is a pseudo-terminal whose master side carries the kernel's slcan line
// discipline, so the kernel sees a real CAN controller (bit rates, states, statistics) named as
// requested. The slave side is the adapter: frames the kernel transmits arrive there as slcan
// text lines (adapter.h makes them frames waiting for the bus), and what the bus hands the
// controller is written back there.
//
// Each adapter reads up to 256 frames ahead; beyond them it stops reading, the pseudo-terminal
// fills and the kernel stops its transmit queue, as with hardware.
//
// slcan hands over its next frame only once the adapter has read the last one, and in the lab
// guest every system call is dear: read one frame at a time, the guest cannot carry 500 kbit/s.
// So while a controller's sender fills at least a chunk of 64 bytes a tick, the controller
// streams: its reads wait inside the kernel for a whole chunk, slcan refilling the line in
// between, so that one read takes several frames; and the program no longer wakes for each frame
// start, but at a periodic tick (4 ms), which also ends a read the sender leaves unfinished. Each
// wake-up starts by the bus clock every frame due since, as after any late wake-up. The frames
// of one pass of reads count as read when the pass ends, at most a tick after the first of them
// arrived: behind frames that already wait for the bus this changes nothing, while a bus that
// has run dry starts them that much later. It streams no longer once its sender fills less than
// half a chunk a tick. Slower senders, and every sender on a bus slower than that, are read a
// frame at a time, as they arrive.
#pragma once

#include <cstdint>
#include <string>

#include "lab/busemu/state.h"

namespace busemu {

constexpr int64_t kTickNs = 4000000;  // wake-up period while a controller streams

// New controller NAME on bus BUS (made when new), at the adapter's own BITRATE until the kernel
// sets one. Returns the control reply: "ok NAME IFINDEX" or "err <reason>".
std::string add_controller(Emulator& emu, const std::string& bus, const std::string& name,
                           uint32_t bitrate);
// Closes the controller, so the kernel removes its interface; a bus left without controllers
// goes too. Returns the control reply.
std::string remove_controller(Emulator& emu, const std::string& name);
void close_controller(Controller& c);

// Reads what the kernel sent, without handling it yet; returns whether anything was read.
bool read_controller(Controller& c);
// Writes what waits for the kernel, as far as the pseudo-terminal takes it.
void write_controller(Controller& c);
// Starts or stops streaming by the sender's byte rate, measured over a tick or more.
void update_streaming(Controller& c, int64_t now);

}  // namespace busemu
