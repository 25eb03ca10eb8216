// The verdict's own metrics file, beside the tests' files in the metrics folder: the verdict, the
// exit status and the run's times; for all ports also each sender -> receiver pair's frames.
#pragma once

#include <time.h>

#include <string>

#include "pair/all_verdict.h"

// The two-port verdict's labels: `tx="can0",rx="can1"`, escaped as the tests' own.
std::string verdict_labels(const char* tx, const char* rx);
// previous_pass as run_time_metrics takes it.
std::string verdict_metrics_text(const char* tx, const char* rx, bool pass, int status, const timespec& end,
                                 double previous_pass);

// "can0,can1,can2": the all-ports verdict's ports label value, each name escaped.
std::string all_ports_label(const all_verdict& v);
std::string all_metrics_text(const all_verdict& v, int status, const timespec& end, double previous_pass);
