#include "bringup/bringup.h"

// Placeholder until the bring-up lands: every bring-up fails.
int init_canbus_all(const char*) { return -1; }
