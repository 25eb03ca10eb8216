/*
 * Builds the text of a verdict's metrics and reads one timestamp back out of an earlier text. Both
 * verdict builders take the same path: labels first, then the verdict and exit status, then the
 * run times, all gathered in a local string. The time of the last PASS outlives failing runs by
 * travelling through the stored text: previous_pass_time finds it and the builders write it again.
 * The old text therefore has to be read before a new one replaces it, and with the same labels.
 */
#include "pair/verdict_metrics.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pair/station.h"
#include "pair/test_process.h"
#include "pair/verdict_parts.h"

namespace {

const char kLastPass[] = "canburnin_pair_last_pass_timestamp_seconds";

void add_run_times(metrics_text* m, const metrics_labels& labels, const timespec& end, bool pass,
                   double previous_pass) {
  const double ended = static_cast<double>(end.tv_sec) + static_cast<double>(end.tv_nsec) / 1e9;
  metrics_family(m, "canburnin_pair_last_run_timestamp_seconds", "gauge",
                 "When this verdict's run ended, in seconds since the epoch.");
  metrics_sample(m, "canburnin_pair_last_run_timestamp_seconds", labels, "%.3f", ended);
  // A failing run repeats the earlier time: with previous_pass 1000.5 and a FAIL ending at 2000,
  // the last run is 2000.000 and the last pass stays 1000.500.
  const double last_pass = pass ? ended : previous_pass;
  if (last_pass < 0) return;
  metrics_family(m, kLastPass, "gauge", "When the last PASS of these ports ended, in seconds since the epoch.");
  metrics_sample(m, kLastPass, labels, "%.3f", last_pass);
}

// The verdict and the exit status, under labels.
void add_verdict(metrics_text* m, const char* verdict, const char* verdict_help, const char* status,
                 const metrics_labels& labels, bool pass, int exit_status) {
  metrics_family(m, verdict, "gauge", verdict_help);
  metrics_sample(m, verdict, labels, "%d", pass ? 1 : 0);
  metrics_family(m, status, "gauge", "canburnin-pair's exit status.");
  metrics_sample(m, status, labels, "%d", exit_status);
}

}  // namespace

std::string run_time_metrics(const metrics_labels& labels, const timespec& end, bool pass, double previous_pass) {
  std::string text;
  metrics_text m = metrics_into(&text);
  add_run_times(&m, labels, end, pass, previous_pass);
  return text;
}

// A port's name may hold any byte but "/": the labels are escaped as the tests' own.
metrics_labels verdict_labels(const char* tx, const char* rx) {
  metrics_labels l;
  metrics_label(&l, "tx", tx);
  metrics_label(&l, "rx", rx);
  return l;
}

std::string verdict_metrics_text(const char* tx, const char* rx, bool pass, int status, const timespec& end,
                                 double previous_pass) {
  const metrics_labels labels = verdict_labels(tx, rx);
  std::string text;
  metrics_text m = metrics_into(&text);
  add_verdict(&m, "canburnin_pair_verdict", "1 when the pair's verdict is PASS, 0 for FAIL.",
              "canburnin_pair_exit_status", labels, pass, status);
  // The verdict gauge follows pass, but the last PASS follows status: a run whose verdict passed
  // and whose status is no longer PAIR_PASS does not move that time.
  add_run_times(&m, labels, end, status == PAIR_PASS, previous_pass);
  return text;
}

metrics_labels all_ports_labels(const all_verdict& v) {
  std::string ports;
  // The port names are fixed-size fields, so each is cut at its NUL or at the field's end before
  // it is joined.
  for (int i = 0; i < v.port_count; i++) ports += (i > 0 ? "," : "") + fixed_text(v.ports[i], sizeof(v.ports[i]));
  metrics_labels l;
  metrics_label(&l, "ports", ports.c_str());
  return l;
}

std::string all_metrics_text(const all_verdict& v, int status, const timespec& end, double previous_pass) {
  const metrics_labels labels = all_ports_labels(v);
  std::string text;
  metrics_text m = metrics_into(&text);
  add_verdict(&m, "canburnin_pair_all_verdict", "1 when the all-ports verdict is PASS, 0 for FAIL.",
              "canburnin_pair_all_exit_status", labels, v.pass, status);
  // Pointers to members let one loop write all three series from the same cells.
  const struct { const char* name; const char* help; uint64_t all_cell::*field; } series[] = {
      {"canburnin_pair_all_expected_frames", "Frames the sender sent, expected at the receiver.",
       &all_cell::expected},
      {"canburnin_pair_all_missing_frames", "Frames the sender sent that the receiver missed.",
       &all_cell::missing},
      {"canburnin_pair_all_extra_frames", "Frames the receiver got beyond those the sender sent.",
       &all_cell::extra}};
  for (const auto& s : series) {
    // The family is declared once, ahead of its samples, which stay together as the text format
    // asks. Three ports give six samples per family, since a port is not paired with itself.
    metrics_family(&m, s.name, "gauge", s.help);
    for (int i = 0; i < v.port_count; i++)
      for (int k = 0; k < v.port_count; k++) {
        if (i == k) continue;
        metrics_labels pair;
        metrics_label(&pair, "sender", v.ports[i]);
        metrics_label(&pair, "receiver", v.ports[k]);
        metrics_sample(&m, s.name, pair, "%" PRIu64, v.cells[i][k].*s.field);
      }
  }
  add_run_times(&m, labels, end, status == PAIR_PASS, previous_pass);
  return text;
}

double previous_pass_time(const std::string& text, const std::string& labels) {
  // The labels have to match byte for byte, in order and escaping, so a time stored for other
  // ports is not taken. Comparing at the start of a line also passes over the "#" lines that name
  // the series.
  const std::string head = std::string(kLastPass) + "{" + labels + "} ";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, head.size(), head) == 0 && end > at + head.size()) {
      const std::string value = text.substr(at + head.size(), end - at - head.size());
      char* rest = nullptr;
      // strtod reports an out-of-range value through errno and leaves it alone on success, so it
      // is cleared first.
      errno = 0;
      const double t = strtod(value.c_str(), &rest);
      // A time the file holds in full: no trailing bytes, finite, not before the epoch.
      if (errno == 0 && rest != value.c_str() && *rest == '\0' && t >= 0 && t < 1e12) return t;
      // The first line with these labels decides: when its value is unusable, later lines are not
      // tried.
      return -1;
    }
    at = end + 1;
  }
  return -1;
}

double previous_pass_time_of(const std::string& path, const std::string& labels) {
  std::string text;
  return read_file(path, &text) ? previous_pass_time(text, labels) : -1;
}
