// When the transmit test stops sending for its link. With the interface up but its carrier off
// (a bus-off, and after it until the controller is restarted) the kernel swaps the device's
// queue for one that accepts every frame and throws it away: a sender that goes on would only
// spin on a core. The test waits instead, and looks at the link again at each status line.
#pragma once

#include "canlink/link_query.h"
#include "traffic/tx_run.h"

// Whether frames handed over now can reach the controller, by the link's status. An interface
// that is down takes none either, but there a send fails, and that ends the test.
bool tx_link_takes_frames(const link_status& status);

// A fresh look at the link's status: holds the sending or lets it go on, and starts a new
// streak.
void tx_note_link(tx_run* run, const link_status& status);

// A frame the socket refused (a full queue or socket): the frames in flight are on their way.
void tx_note_refusal(tx_run* run);

// Whether to look at the link before the next status line: the socket took at least
// TX_BURST_FRAMES frames in a row without refusing one and, with confirmations, that many of
// them never came back. A controller sending at the bus's pace fills its queue long before;
// a queue that throws frames away never fills. At most once between two status lines, so a
// link that takes frames as fast as they come (no controller behind it) costs one look a
// second.
bool tx_look_due(const tx_run* run);
