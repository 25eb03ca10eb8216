// The all-ports verdict as documents: JSON, and JUnit XML with a test case for each sender ->
// receiver pair.
#include "pair/all_verdict.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/frame_json.h"
#include "report/junit.h"

namespace {

std::string reason_text(const all_verdict& v, int i) { return fixed_text(v.reasons[i], sizeof(v.reasons[i])); }

}  // namespace

std::string all_verdict_json(const all_verdict& v, const pair_run_info& info) {
  using json = nlohmann::json;
  const int n = v.port_count;
  json j = verdict_run_json(info);
  j["mode"] = "all";
  json ports = json::array();
  for (int i = 0; i < n; i++) ports.push_back(fixed_text(v.ports[i], sizeof(v.ports[i])));
  j["ports"] = ports;
  pair_put_verdict(&j, v.pass, v.reason_count < ALL_MAX_REASONS ? v.reason_count : ALL_MAX_REASONS, v.reasons,
                   v.causes, v.cause_ports);
  j["reasons_untold"] = v.reasons_untold;
  // Unknown counts (a report missing) are null.
  json matrix = json::array();
  for (int s = 0; s < n; s++) {
    for (int r = 0; r < n; r++) {
      if (!all_cell_shown(v, s, r)) continue;
      const all_cell& c = v.cells[s][r];
      const bool tx = s == r || v.tx_known[s];
      const bool rx = v.rx_known[r];
      matrix.push_back({{"sender", ports[static_cast<size_t>(s)]},
                        {"receiver", ports[static_cast<size_t>(r)]},
                        {"expected", tx ? json(c.expected) : json(nullptr)},
                        {"received", rx ? json(c.received) : json(nullptr)},
                        {"missing", tx && rx ? json(c.missing) : json(nullptr)},
                        {"extra", tx && rx ? json(c.extra) : json(nullptr)}});
      if (v.sequence.on) matrix.back()["sequence"] = rx ? sequence_counts_json(v.sequence_cells[s][r]) : json(nullptr);
    }
  }
  j["matrix"] = matrix;
  json detail = json::array();
  for (int i = 0; i < n; i++) {
    const bool tx = v.tx_known[i], rx = v.rx_known[i];
    detail.push_back({{"port", ports[static_cast<size_t>(i)]},
                      {"sent", tx ? json(v.sent[i]) : json(nullptr)},
                      {"share", tx ? json(v.share[i]) : json(nullptr)},
                      {"heard", rx ? json(v.heard[i]) : json(nullptr)},
                      {"foreign", rx ? json(v.foreign[i]) : json(nullptr)},
                      {"error_frames", rx ? json(v.error_frames[i]) : json(nullptr)},
                      {"warning_frames", rx ? json(v.warning_frames[i]) : json(nullptr)},
                      {"kernel_dropped", rx ? json(v.kernel_dropped[i]) : json(nullptr)}});
  }
  j["ports_detail"] = detail;
  json foreign = json::array();
  for (int i = 0; i < v.foreign_count && i < ALL_MAX_FOREIGN; i++) {
    const all_foreign& f = v.foreign_frames[i];
    json k = report_frame_json(f.frame, false);
    k["count"] = f.count;
    json receivers = json::array();
    for (int r = 0; r < n; r++)
      if ((f.receivers >> r) & 1U) receivers.push_back(ports[static_cast<size_t>(r)]);
    k["receivers"] = receivers;
    foreign.push_back(k);
  }
  j["foreign_frames"] = foreign;
  j["foreign_untold"] = v.foreign_untold;
  if (v.sequence.on) {
    json seq = sequence_counts_json(v.sequence_total);
    seq.update(verdict_sequence_events_json(v.sequence));
    j["sequence"] = seq;
  }
  j["bus"] = {{"frames", v.bus_frames}, {"seconds", v.bus_seconds}, {"line_fps", v.line_fps}, {"load", v.load},
              {"bus_time_s", v.bus_time_s}, {"past_end_s", v.past_end_s}};
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

int port_index(const all_verdict& v, const char* name) {
  if (name[0] == '\0') return -1;
  for (int i = 0; i < v.port_count; i++)
    if (strcmp(v.ports[i], name) == 0) return i;
  return -1;
}

// Whether reason i fails the test case sender s -> receiver r. The matrix's own causes are told
// by the cell's line instead, and a receiver's kernel drops beside the cells that miss frames;
// what a receiver got beside the pattern concerns it as receiver,
// what a sender's report counts wrongly it as sender; anything else about a port fails every
// case of that port, and a reason about no port every case.
bool reason_concerns(const all_verdict& v, int i, int s, int r) {
  switch (v.causes[i]) {
    case pair_cause::frames_missing:
    case pair_cause::frames_extra:
    case pair_cause::frames_reach_nobody:
    case pair_cause::hears_nothing:
    case pair_cause::sequence_faults:  // its port pair's case alone: from the cell below
      return false;
    default: break;
  }
  const int p = port_index(v, v.cause_ports[i]);
  if (p < 0) return true;
  switch (v.causes[i]) {
    case pair_cause::kernel_dropped:  // the frames it dropped are missing in some cells: those
      return p == r && all_cell_known(v, s, r) && v.cells[s][r].missing > 0;
    case pair_cause::error_frames:
    case pair_cause::foreign_frames:
      return p == r;
    case pair_cause::tx_not_sent:
    case pair_cause::nothing_sent:
    case pair_cause::totals_disagree:
      return p == s;
    default: return p == s || p == r;
  }
}

// Why the case sender s -> receiver r fails, one line a cause; none when it passes.
std::vector<std::string> case_lines(const all_verdict& v, int s, int r) {
  std::vector<std::string> lines;
  for (int i = 0; i < v.reason_count && i < ALL_MAX_REASONS; i++)
    if (reason_concerns(v, i, s, r)) lines.push_back(reason_text(v, i));
  const std::string sender = v.ports[s], receiver = v.ports[r];
  if (all_cell_known(v, s, r)) {
    const all_cell& c = v.cells[s][r];
    const std::string of = " of " + sender + "'s " + std::to_string(c.expected) + " frames";
    if (c.missing > 0 && c.extra > 0)
      lines.push_back(receiver + " missed " + std::to_string(c.missing) + of + " and received " +
                      std::to_string(c.extra) + " extra");
    else if (c.missing > 0)
      lines.push_back(receiver + " missed " + std::to_string(c.missing) + of);
    else if (c.extra > 0)
      lines.push_back(receiver + " received " + std::to_string(c.extra) + " extra frames of " + sender + "'s (" +
                      std::to_string(c.expected) + " sent)");
  }
  const sequence_counts& q = v.sequence_cells[s][r];
  if (sequence_counts_any(q)) {
    char line[200];
    snprintf(line, sizeof(line),
             "%s found %s's frames out of sequence: %" PRIu64 " lost, %" PRIu64 " duplicated, %" PRIu64 " late, %" PRIu64
             " damaged",
             receiver.c_str(), sender.c_str(), q.lost, q.duplicated, q.late, q.damaged);
    lines.push_back(line);
  }
  // Its own frames at a receiver: that receiver's every case is in doubt.
  if (v.rx_known[r] && v.cells[r][r].extra > 0)
    lines.push_back(receiver + " received " + std::to_string(v.cells[r][r].extra) + " of its own frames");
  return lines;
}

}  // namespace

std::string all_verdict_junit(const all_verdict& v, const pair_run_info& info, bool station_error,
                              const pair_junit_run& run) {
  const int n = v.port_count;
  std::string port_names;
  for (int i = 0; i < n; i++) port_names += (i > 0 ? "," : "") + std::string(v.ports[i]);
  junit_suite suite = verdict_junit_suite(info, run,
                                          {{"version", info.version}, {"mode", "all"}, {"ports", port_names},
                                           {"bitrate", info.bitrate}, {"seconds", std::to_string(info.seconds)},
                                           {"bus_frames", std::to_string(v.bus_frames)}});
  const auto log = [](const std::vector<std::string>& logs, int i) {
    return static_cast<size_t>(i) < logs.size() ? logs[static_cast<size_t>(i)] : std::string();
  };
  for (int s = 0; s < n; s++) {
    for (int r = 0; r < n; r++) {
      if (s == r) continue;
      suite.cases.push_back(verdict_junit_case(std::string(v.ports[s]) + " -> " + v.ports[r], case_lines(v, s, r),
                                               station_error, std::string("transmit test on ") + v.ports[s],
                                               log(run.tx_logs, s), std::string("receive test on ") + v.ports[r],
                                               log(run.rx_logs, r)));
    }
  }
  return junit_document(suite);
}
