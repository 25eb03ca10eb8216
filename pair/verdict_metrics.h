// The verdict's own metrics file, beside the tests' files in the metrics folder: the verdict, the
// exit status and the run's times; for all ports also each sender -> receiver pair's frames.
#pragma once

#include <time.h>

#include <string>

#include "pair/all_verdict.h"
#include "report/metrics_text.h"

// A verdict's run times for the metrics collector, under labels (the file's other series' labels,
// `tx="can0",rx="can1"`): when this run ended, and when the last PASS of the same ports ended
// (this run's when pass, else previous_pass; no series when that is below 0, as there never was
// one).
std::string run_time_metrics(const metrics_labels& labels, const timespec& end, bool pass, double previous_pass);
// The last PASS's time that the previous verdict metrics file (its text) holds for the same
// labels (metrics_labels' text), or -1 when it holds none that reads as a time.
double previous_pass_time(const std::string& text, const std::string& labels);
// The same from the file at path: -1 when there is none or it cannot be read.
double previous_pass_time_of(const std::string& path, const std::string& labels);

// The two-port verdict's labels: `tx="can0",rx="can1"`.
metrics_labels verdict_labels(const char* tx, const char* rx);
// previous_pass as run_time_metrics takes it.
std::string verdict_metrics_text(const char* tx, const char* rx, bool pass, int status, const timespec& end,
                                 double previous_pass);

// The all-ports verdict's labels: `ports="can0,can1,can2"`.
metrics_labels all_ports_labels(const all_verdict& v);
std::string all_metrics_text(const all_verdict& v, int status, const timespec& end, double previous_pass);
