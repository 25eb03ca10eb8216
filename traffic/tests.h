// The two burn-in tests. Both close the socket before returning normally.
#pragma once

// Returns the process exit status the entry should end with: 0 after Enter, 1 when the
// pattern does not fit the device table (the socket is then left open).
int do_tx(int sock);
// Returns after Enter; fatal conditions end the process with status 1.
void do_rx(int sock);
