#include "traffic/tests.h"

// Placeholder until the receive test lands.
void do_rx(int) {}
