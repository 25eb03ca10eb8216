#include "traffic/tests.h"

// Placeholder until the transmit test lands.
int do_tx(int) { return 1; }
