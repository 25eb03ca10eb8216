#include "pair/verdict_metrics.h"

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pair/station.h"
#include "pair/test_process.h"
#include "report/timeline.h"

// A port's name may hold any byte but "/": the labels are escaped as the tests' own.
std::string verdict_labels(const char* tx_name, const char* rx_name) {
  char tx[2 * 16 + 1], rx[2 * 16 + 1];
  label_escape_into(tx, sizeof(tx), tx_name);
  label_escape_into(rx, sizeof(rx), rx_name);
  return std::string("tx=\"") + tx + "\",rx=\"" + rx + "\"";
}

// The verdict for the metrics collector, beside the tests' own files; previous_pass as
// run_time_metrics takes it.
std::string verdict_metrics_text(const char* tx_name, const char* rx_name, bool pass, int status, const timespec& end,
                                 double previous_pass) {
  char tx[2 * 16 + 1], rx[2 * 16 + 1];
  label_escape_into(tx, sizeof(tx), tx_name);
  label_escape_into(rx, sizeof(rx), rx_name);
  char text[1024];
  snprintf(text, sizeof(text),
           "# HELP canburnin_pair_verdict 1 when the pair's verdict is PASS, 0 for FAIL.\n"
           "# TYPE canburnin_pair_verdict gauge\n"
           "canburnin_pair_verdict{tx=\"%s\",rx=\"%s\"} %d\n"
           "# HELP canburnin_pair_exit_status canburnin-pair's exit status.\n"
           "# TYPE canburnin_pair_exit_status gauge\n"
           "canburnin_pair_exit_status{tx=\"%s\",rx=\"%s\"} %d\n",
           tx, rx, pass ? 1 : 0, tx, rx, status);
  return text + run_time_metrics(verdict_labels(tx_name, rx_name), end, status == PAIR_PASS, previous_pass);
}

// The verdict for the metrics collector: the verdict, the exit status, and each pair's frames.
// A port's name may hold any byte but "/": the labels are escaped as the tests' own.
std::string all_ports_label(const all_verdict& v) {
  char name[2 * sizeof(v.ports[0]) + 1];
  std::string ports;
  for (int i = 0; i < v.port_count; i++) {
    label_escape_into(name, sizeof(name), v.ports[i]);
    ports += (i > 0 ? "," : "") + std::string(name);
  }
  return ports;
}

// previous_pass as run_time_metrics takes it.
std::string all_metrics_text(const all_verdict& v, int status, const timespec& end, double previous_pass) {
  char names[ALL_MAX_PORTS][2 * sizeof(v.ports[0]) + 1];
  for (int i = 0; i < v.port_count; i++) label_escape_into(names[i], sizeof(names[i]), v.ports[i]);
  const std::string ports = all_ports_label(v);
  std::string text =
      "# HELP canburnin_pair_all_verdict 1 when the all-ports verdict is PASS, 0 for FAIL.\n"
      "# TYPE canburnin_pair_all_verdict gauge\n"
      "canburnin_pair_all_verdict{ports=\"" + ports + "\"} " + (v.pass ? "1" : "0") + "\n"
      "# HELP canburnin_pair_all_exit_status canburnin-pair's exit status.\n"
      "# TYPE canburnin_pair_all_exit_status gauge\n"
      "canburnin_pair_all_exit_status{ports=\"" + ports + "\"} " + std::to_string(status) + "\n";
  const struct { const char* name; const char* help; uint64_t all_cell::*field; } series[] = {
      {"canburnin_pair_all_expected_frames", "Frames the sender sent, expected at the receiver.",
       &all_cell::expected},
      {"canburnin_pair_all_missing_frames", "Frames the sender sent that the receiver missed.",
       &all_cell::missing},
      {"canburnin_pair_all_extra_frames", "Frames the receiver got beyond those the sender sent.",
       &all_cell::extra}};
  for (const auto& s : series) {
    text += std::string("# HELP ") + s.name + " " + s.help + "\n# TYPE " + s.name + " gauge\n";
    for (int i = 0; i < v.port_count; i++)
      for (int k = 0; k < v.port_count; k++)
        if (i != k)
          text += std::string(s.name) + "{sender=\"" + names[i] + "\",receiver=\"" + names[k] +
                  "\"} " + std::to_string(v.cells[i][k].*s.field) + "\n";
  }
  return text + run_time_metrics("ports=\"" + ports + "\"", end, status == PAIR_PASS, previous_pass);
}

namespace {
const char kLastPass[] = "canburnin_pair_last_pass_timestamp_seconds";
}

std::string run_time_metrics(const std::string& labels, const timespec& end, bool pass, double previous_pass) {
  char text[160];
  const double ended = static_cast<double>(end.tv_sec) + static_cast<double>(end.tv_nsec) / 1e9;
  std::string out =
      "# HELP canburnin_pair_last_run_timestamp_seconds When this verdict's run ended, in seconds since the epoch.\n"
      "# TYPE canburnin_pair_last_run_timestamp_seconds gauge\n";
  snprintf(text, sizeof(text), "canburnin_pair_last_run_timestamp_seconds{%s} %.3f\n", labels.c_str(), ended);
  out += text;
  const double last_pass = pass ? ended : previous_pass;
  if (last_pass < 0) return out;
  out += std::string("# HELP ") + kLastPass + " When the last PASS of these ports ended, in seconds since the epoch.\n"
         "# TYPE " + kLastPass + " gauge\n";
  snprintf(text, sizeof(text), "%s{%s} %.3f\n", kLastPass, labels.c_str(), last_pass);
  return out + text;
}

double previous_pass_time(const std::string& text, const std::string& labels) {
  const std::string head = std::string(kLastPass) + "{" + labels + "} ";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, head.size(), head) == 0 && end > at + head.size()) {
      const std::string value = text.substr(at + head.size(), end - at - head.size());
      char* rest = nullptr;
      errno = 0;
      const double t = strtod(value.c_str(), &rest);
      // A time the file holds in full: no trailing bytes, finite, not before the epoch.
      if (errno == 0 && rest != value.c_str() && *rest == '\0' && t >= 0 && t < 1e12) return t;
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
