#include "traffic/tx_link.h"

#include <linux/can/netlink.h>
#include <net/if.h>
// After net/if.h, which lacks the carrier flag.
#include <linux/if.h>

bool tx_link_takes_frames(const link_status& status) {
  if ((status.link_flags & IFF_UP) == 0) return true;
  if ((status.link_flags & IFF_LOWER_UP) == 0) return false;
  // A controller in bus-off sends nothing, whether or not its carrier has gone yet.
  return !(status.state_ok && status.state == CAN_STATE_BUS_OFF);
}

void tx_note_refusal(tx_run* run) {
  run->streak_written = run->written;
  run->streak_count = run->tx_count;
}

// A look at the link begins a new streak, as a refusal does.
void tx_note_link(tx_run* run, const link_status& status) {
  run->link_held = !tx_link_takes_frames(status);
  tx_note_refusal(run);
}

bool tx_look_due(const tx_run* run) {
  if (run->link_held || run->looked_early) return false;
  const uint64_t taken = run->written - run->streak_written;
  // Confirmations of frames queued before the streak may outnumber the frames taken since.
  const uint64_t confirmed = run->confirm ? run->tx_count - run->streak_count : 0;
  return taken >= confirmed && taken - confirmed >= TX_BURST_FRAMES;
}
