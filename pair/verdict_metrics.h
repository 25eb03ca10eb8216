// The verdict's own metrics file, beside the tests' files in the metrics folder: the verdict, the
// exit status and the run's times; for all ports also each sender -> receiver pair's frames.
#pragma once

#include <time.h>

#include <string>

#include "pair/all_verdict.h"

// A verdict's run times for the metrics collector, under labels (the file's other series' labels,
// `tx="can0",rx="can1"`): when this run ended, and when the last PASS of the same ports ended
// (this run's when pass, else previous_pass; no series when that is below 0, as there never was
// one).
std::string run_time_metrics(const std::string& labels, const timespec& end, bool pass, double previous_pass);
// The last PASS's time that the previous verdict metrics file (its text) holds for the same
// labels, or -1 when it holds none that reads as a time.
double previous_pass_time(const std::string& text, const std::string& labels);
// The same from the file at path: -1 when there is none or it cannot be read.
double previous_pass_time_of(const std::string& path, const std::string& labels);

// The two-port verdict's labels: `tx="can0",rx="can1"`, escaped as the tests' own.
std::string verdict_labels(const char* tx, const char* rx);
// previous_pass as run_time_metrics takes it.
std::string verdict_metrics_text(const char* tx, const char* rx, bool pass, int status, const timespec& end,
                                 double previous_pass);

// "can0,can1,can2": the all-ports verdict's ports label value, each name escaped.
std::string all_ports_label(const all_verdict& v);
std::string all_metrics_text(const all_verdict& v, int status, const timespec& end, double previous_pass);
