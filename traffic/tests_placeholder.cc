#include "traffic/tests.h"

// Placeholder until the tests land.
int do_tx(int) { return 1; }
void do_rx(int) {}
