// The all-ports verdict as people read it: the matrix, the frames no port sent, the ports, the bus.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/rate_text.h"
#include "pair/all_verdict.h"

namespace {

// A pair fails in the table when frames went missing or came extra, or a report is missing.
bool cell_fails(const all_verdict& v, int s, int r) {
  // A pair without its reports fails before its counts are looked at, so zeros there never pass
  // for a good result.
  if (!all_cell_known(v, s, r)) return true;
  return v.cells[s][r].missing > 0 || v.cells[s][r].extra > 0 || sequence_counts_any(v.sequence_cells[s][r]);
}

// Sequence mode: each port pair's four counts, the failing pairs first as in the matrix, then
// the totals and the first events.
void print_sequence(FILE* out, const all_verdict& v, int pair_w) {
  if (!v.sequence.on) return;
  fprintf(out, "%-*s %12s %12s %12s %12s\n", pair_w, "sequence", "lost", "duplicated", "late", "damaged");
  // Two passes over the same pairs: the comparison with failing lets each shown pair through in
  // exactly one of them.
  for (const bool failing : {true, false})
    for (int s = 0; s < v.port_count; s++)
      for (int r = 0; r < v.port_count; r++) {
        const sequence_counts& c = v.sequence_cells[s][r];
        // Failing here means sequence counts alone: a pair that fails the matrix on missing frames
        // but has none of these counts comes in the second pass, without FAIL.
        if (s == r || !all_cell_shown(v, s, r) || sequence_counts_any(c) != failing) continue;
        const std::string name = std::string(v.ports[s]) + " -> " + v.ports[r];
        // These counts hang on the receiver's report only, so without it the row is dashes,
        // whichever pass prints it.
        if (!v.rx_known[r]) {
          fprintf(out, "%-*s %12s %12s %12s %12s\n", pair_w, name.c_str(), "-", "-", "-", "-");
          continue;
        }
        fprintf(out, "%-*s %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %12" PRIu64 "%s\n", pair_w, name.c_str(),
                c.lost, c.duplicated, c.late, c.damaged, failing ? "  FAIL" : "");
      }
  verdict_sequence_print(out, v.sequence, v.sequence_total);
}

// The dash keeps a count nobody reported apart from a real 0.
std::string count_or_dash(bool known, uint64_t n) { return known ? std::to_string(n) : "-"; }

// Bit i of receivers stands for v.ports[i]: 5 (binary 101) names the first and third ports. Bits
// from port_count up are ignored.
std::string ports_text(const all_verdict& v, uint32_t receivers) {
  std::string out;
  for (int i = 0; i < v.port_count; i++)
    if ((receivers >> i) & 1U) out += (out.empty() ? "" : ", ") + std::string(v.ports[i]);
  return out;
}

}  // namespace

void all_print(FILE* out, const all_verdict& v, uint32_t bitrate_bps) {
  const int n = v.port_count;
  size_t name_width = 4;
  for (int i = 0; i < n; i++) name_width = std::max(name_width, strlen(v.ports[i]));
  // 18 is the length of the heading "sender -> receiver", and 4 that of " -> ": names of 10
  // characters give 24, names of 4 stay at 18.
  const int pair_w = static_cast<int>(std::max<size_t>(18, 2 * name_width + 4));
  fprintf(out, "%-*s %12s %12s %12s %12s\n", pair_w, "sender -> receiver", "expected", "received", "missing",
          "extra");
  // Failing pairs first, so that at 16 ports what went wrong is not lost among 240 lines.
  for (const bool failing : {true, false}) {
    for (int s = 0; s < n; s++) {
      for (int r = 0; r < n; r++) {
        // A pair with sequence faults alone is also listed as failing here, even with 0 missing
        // and 0 extra.
        if (!all_cell_shown(v, s, r) || cell_fails(v, s, r) != failing) continue;
        const all_cell& c = v.cells[s][r];
        // A port's row with itself shows its expected count even without that port's transmit
        // report; missing and extra then need the receive report alone.
        const bool tx = s == r || v.tx_known[s];
        const bool rx = v.rx_known[r];
        const std::string name = std::string(v.ports[s]) + " -> " + v.ports[r];
        fprintf(out, "%-*s %12s %12s %12s %12s%s\n", pair_w, name.c_str(), count_or_dash(tx, c.expected).c_str(),
                count_or_dash(rx, c.received).c_str(), count_or_dash(tx && rx, c.missing).c_str(),
                count_or_dash(tx && rx, c.extra).c_str(), failing ? "  FAIL" : "");
      }
    }
  }
  print_sequence(out, v, pair_w);
  if (v.foreign_count > 0 || v.foreign_untold > 0) {
    fprintf(out, "frames no port sent:\n");
    for (int i = 0; i < v.foreign_count; i++) {
      const all_foreign& f = v.foreign_frames[i];
      // The two leading spaces are taken off the width, which keeps the counts under the matrix's
      // first column; pair_w is at least 18, so the width stays positive.
      fprintf(out, "  %-*s %12" PRIu64 "  at %s\n", pair_w - 2, pair_frame_text(f.frame).c_str(), f.count,
              ports_text(v, f.receivers).c_str());
    }
    if (v.foreign_untold > 0)
      fprintf(out, "  %-*s %12" PRIu64 "\n", pair_w - 2, "frames of other kinds", v.foreign_untold);
  }
  const int port_w = static_cast<int>(std::max<size_t>(4, name_width));
  fprintf(out, "%-*s %12s %7s %12s %10s %10s %10s\n", port_w, "port", "sent", "share", "heard", "errors",
          "warnings", "dropped");
  for (int i = 0; i < n; i++) {
    char share[16] = "-";
    // The share is a fraction: 0.25 prints as "25.0 %".
    if (v.tx_known[i]) snprintf(share, sizeof(share), "%.1f %%", v.share[i] * 100.0);
    const bool rx = v.rx_known[i];
    fprintf(out, "%-*s %12s %7s %12s %10s %10s %10s\n", port_w, v.ports[i],
            count_or_dash(v.tx_known[i], v.sent[i]).c_str(), share, count_or_dash(rx, v.heard[i]).c_str(),
            count_or_dash(rx, v.error_frames[i]).c_str(), count_or_dash(rx, v.warning_frames[i]).c_str(),
            count_or_dash(rx, v.kernel_dropped[i]).c_str());
  }
  fprintf(out, "bus: %" PRIu64 " frames", v.bus_frames);
  // Guards the division below: with no bus time the line ends after the frame count.
  if (v.bus_seconds > 0) {
    fprintf(out, " in %.1f s, %.0f frames/s", v.bus_seconds, v.bus_frames / v.bus_seconds);
    if (v.line_fps > 0) {
      char kbit[32];
      kbit_text(bitrate_bps, kbit, sizeof(kbit));
      fprintf(out, ": %.1f %% of the line (%.0f frames/s at %s kbit/s)", v.load * 100.0, v.line_fps, kbit);
    }
    // Said, never folded in: a counting fault would show as extra frames in the matrix.
    if (v.past_end_s > 0)
      fprintf(out, ", %.3f s of it past the tests' end (frames the adapters held then)", v.past_end_s);
  }
  fprintf(out, "\n");
  if (v.pass) {
    if (n - 1 == 1)
      fprintf(out, "VERDICT: PASS: 2 ports, every frame each sent was received exactly once on the other, "
                   "no error frames\n");
    else
      fprintf(out, "VERDICT: PASS: %d ports, every frame each sent was received exactly once on the %d others, "
                   "no error frames\n", n, n - 1);
  } else {
    print_fail_line(out, v.reason_count, v.reasons, v.reasons_untold);
  }
  // A stdout that is not a terminal is buffered in blocks; the flush puts the verdict out before
  // whatever the caller does next.
  fflush(out);
}
