// Shared by the all-ports verdict's unit tests: report records of a station whose every port
// got every other port's frames exactly once, for the tests to spoil, and the verdict as printed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pair/all_verdict.h"
#include "tests/report/frame_fixture.h"

inline const char* const kNames[] = {"can0", "can1", "can2", "can3"};
inline constexpr uint32_t kFirstId[] = {0x100, 0x200, 0x300, 0x400};

// Port p's pattern as canburnin sends it: four identifiers from its first, data bytes f*16.
inline report_frame pattern_frame(int p, int f, uint64_t count) {
  const uint8_t b = static_cast<uint8_t>(f * 16);
  return frame((kFirstId[p] + static_cast<uint32_t>(f)) & 0x7FF, {b, b}, count);
}

// A station of n ports, each having sent `each` of every frame of its pattern, each receiver
// having got every other port's frames exactly once; tests then spoil it.
struct station {
  int n;
  std::unique_ptr<burnin_report> tx[4], rx[4];
  all_port ports[4];

  explicit station(int count, uint64_t each = 10) : n(count) {
    for (int p = 0; p < n; p++) {
      tx[p] = std::make_unique<burnin_report>();
      rx[p] = std::make_unique<burnin_report>();
      snprintf(tx[p]->interface, sizeof(tx[p]->interface), "%s", kNames[p]);
      snprintf(rx[p]->interface, sizeof(rx[p]->interface), "%s", kNames[p]);
      tx[p]->start = {1765818245, 0};
      tx[p]->end = {1765818255, 0};
      for (int f = 0; f < 4; f++) add(tx[p].get(), pattern_frame(p, f, each));
    }
    for (int r = 0; r < n; r++)
      for (int s = 0; s < n; s++)
        if (s != r)
          for (int f = 0; f < 4; f++) add(rx[r].get(), pattern_frame(s, f, each));
  }
  static void add(burnin_report* r, const report_frame& f) {
    r->frames[r->frame_count++] = f;
    r->total += f.count;
  }
  // Receiver r got count of that frame instead of what it had.
  void set_received(int r, const report_frame& f) {
    burnin_report& x = *rx[r];
    for (int i = 0; i < x.frame_count; i++) {
      if (same_frame(x.frames[i], f)) {
        x.total = x.total - x.frames[i].count + f.count;
        x.frames[i].count = f.count;
        return;
      }
    }
    add(&x, f);
  }
  std::unique_ptr<all_verdict> decide(double line_fps = 0, all_verdict* noted = nullptr) {
    for (int p = 0; p < n; p++) ports[p] = {kNames[p], kFirstId[p], false, tx[p].get(), rx[p].get()};
    auto v = std::make_unique<all_verdict>();
    if (noted != nullptr) *v = *noted;
    all_decide(ports, n, line_fps, v.get());
    return v;
  }
};

inline std::string printed(const all_verdict& v) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  all_print(f, v, 500000);
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

inline std::string verdict_line(const all_verdict& v) {
  const std::string s = printed(v);
  return s.substr(s.rfind("VERDICT"));
}

// "code@port" for each cause, "@" alone for none.
inline std::vector<std::string> causes(const all_verdict& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.reason_count; i++) out.push_back(std::string(pair_cause_code(v.causes[i])) + "@" + v.cause_ports[i]);
  return out;
}

inline const char* const kTags[] = {"serial=A<1>"};
inline const pair_run_info kInfo = {"1.03", "", "", "500", 500000, 0, 2, 10, {1765818245, 0}, {1765818255, 500000000}, kTags, 1};
