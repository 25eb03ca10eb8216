// The transmit test's sequence mode: each pattern frame's identifier carries its own counter in
// the payload (traffic/sequence_payload.h). A frame is written with its next counter just before
// it is handed to the socket, and the counter moves on only for the frames the socket took, so a
// frame it refused goes again with the same counter.
#pragma once

#include <linux/can.h>

#include "traffic/tx_run.h"

// Writes the payloads of the count pattern frames from index first with their next counters.
void tx_sequence_fill(tx_run* run, int first, int count);

// The socket took sent frames from index first on: their counters move on.
void tx_sequence_advance(tx_run* run, int first, int sent);

// Whether frame, back from the driver, is pattern frame k as the test sent it: its identifier and
// length, and the payload of one of the counters handed over so far.
bool tx_sequence_carried(const tx_run* run, int k, const struct canfd_frame& frame);

// The summary's text of a pattern frame: its identifier and length, "123 [8] sequence", as the
// payload differs from frame to frame.
void tx_sequence_frame_text(const struct canfd_frame& frame, char* text);

// The frame with the payload of its counter 0, the one the report lists for it.
struct canfd_frame tx_sequence_first_frame(const struct canfd_frame& frame);
