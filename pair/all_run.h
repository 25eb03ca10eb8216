// canburnin-pair --all: every port of a board wired to one bus sends and receives at once. Each
// port gets a receive test and then a transmit test of its own identifiers (both canburnin); the
// transmit tests run for SECONDS, the receive tests are stopped once the bus is idle, and every
// port's frames are looked for at every other port (all_verdict.h).
#pragma once

#include <string>

#include "pair/pair_args.h"

// Runs the whole burn-in with the canburnin at program; returns canburnin-pair's exit status.
int run_all_ports(const pair_args& a, const std::string& program);
