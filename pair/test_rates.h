// The <bitrate> argument each port's transmit test gets in an all-ports run. Decisions only.
#pragma once

#include <cstdint>
#include <string>

#include "pair/pair_args.h"

// A port's receive test brought it up; its transmit test keeps the rates it finds ("0//SIZE")
// and changes nothing, so the receive test beside it never sees its port go down. Kept rates
// decide the frames, though: a port left in CAN FD mode (a classic rate leaves it so) would get
// CAN FD frames that no classic receive test takes. Where kept rates would send other frames
// than the run asks for (CAN FD or not, bit-rate switch or not), the transmit test gets the
// run's own rates. port_bps, port_data_bps: the rates in force on the port, 0 where there is
// none (no data bit rate: classic).
std::string transmit_rate_argument(const pair_args& a, uint32_t port_bps, uint32_t port_data_bps);
