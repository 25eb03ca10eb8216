// Preparing CAN interfaces and opening the socket a test runs on.
#pragma once

#include "bringup/reconcile.h"

// Each returns a bound raw CAN socket (0 or greater) or -1, with the line that said why in why.
int init_canbus(const char* name, bringup_failure_line& why);
int init_canbus_all(const char* arg, bringup_failure_line& why);

// Attaches a pfifo root queueing discipline with tc; always 0.
int tc_control(const char* name);
// Lets the pfifo root queue attached by tc_control (handle 1:) hold limit frames; leaves any
// other root queueing discipline alone. Runs tc; its outcome is not examined.
void tc_set_queue_limit(const char* name, int limit);
