// The bus model: frames waiting at the controllers of one bus compete for it, and the bus
// carries them one after another, each for as long as it takes on a real wire (stuff bits
// included), with lower identifiers winning arbitration. Every frame that crosses a bus is counted in the bus's record.
//
// Each bus keeps its own clock: a frame starts when the bus is free or when the adapter read it,
// whichever is later, not when the program gets round to it. A late wake-up then starts every
// frame that was due since, one after another, so the bus carries its line rate however coarse
// the guest's timers are.
//
// Nothing here talks to the kernel: frames come from the controllers' queues and the bus's
// injections, and go to the other controllers' output.
#pragma once

#include <cstdint>

#include "lab/busemu/codec.h"
#include "lab/busemu/state.h"

namespace busemu {

// The arbitration field as the bus sees it, left-aligned: lower wins.
uint32_t arbitration_field(const Frame& f);
// How long the frame occupies the bus at the bit rate, in ns (rounded up): its bits on a real
// wire, stuff bits and the interframe space included.
int64_t frame_ns(const Frame& f, uint32_t bitrate);
// Starts the frames of `bus` that are due by `now`, by the bus clock; see bus.cc.
void run_bus(Emulator& emu, Bus& bus, int64_t now);

}  // namespace busemu
