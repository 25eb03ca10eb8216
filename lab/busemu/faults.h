// Faults made on the bus for the lab's tests: each acts on data frames of one identifier that one
// controller sends, as the bus takes them, so a test can say which frame was dropped, doubled,
// swapped or changed (control.h gives the commands).
//
// A fault first lets `skip` frames of its identifier pass, then acts on the next `count`:
//   drop    the frame never reaches the bus;
//   twice   it goes out, and once more as its controller's next frame;
//   swap    it is held back, and sent as its controller's next frame after the next frame of
//           its identifier (count frames held back all go out after that one, in their order);
//   byte    payload byte `index` is XORed with `mask` (frames too short to have that byte do
//           not count for it);
//   length  it goes out with `len` data bytes: cut, or filled up with zeros.
// Every fault of the controller sees every such frame it sends, in the order the faults were
// made, and their effects add up. Frames a fault sent again or held back are not acted on again.
// Nothing here talks to the kernel.
#pragma once

#include <string>
#include <vector>

#include "lab/busemu/state.h"

namespace busemu {

// The fault of "KIND ID [ARGS] [COUNT [SKIP]]" (the words after the controller's name), or
// false with the reason in error. ID is hexadecimal as in slcan: up to 3 digits for a standard
// identifier, 8 for an extended one.
bool parse_fault(const std::vector<std::string>& words, Fault& fault, std::string& error);

// Takes frame q, which controller c is about to put on the bus, through c's faults: true when q
// (perhaps changed) goes on the bus now. Frames to follow it as c's next ones are put at the
// front of c's queue.
bool take_through_faults(Controller& c, Queued& q);

// "NAME KIND ID [ARGS] skip=N left=N held=N done=N frames=DATA,..." for the control's faults
// list: done counts the frames acted on, frames gives the first kMaxFaultHits of them as the
// controller sent them (their data as hex, "-" for none).
std::string fault_line(const std::string& controller, const Fault& fault);

}  // namespace busemu
