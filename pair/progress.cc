#include "pair/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "report/timeline_read.h"

namespace {

// The figures of one timeline line into s.
void take_side(const timeline_line& l, side_progress* s) {
  s->seen = true;
  s->frames_total = l.frames_total;
  s->errors_total = l.error_frames_total + l.warning_frames_total;
  s->rate = l.rate;
  s->state = l.state;
  progress_point& at = s->recent[s->taken++ % 16];
  at = progress_point{};
  at.at = l.time_s;
  at.frames_total = s->frames_total;
  at.errors_total = s->errors_total;
  at.rate = s->rate;
}

// The moment both (or all) seen sides have reached: the earliest of their latest lines' times;
// -1 when a seen side's line gives no time.
void take_earlier(double* common, bool* unknown, const side_progress& s) {
  if (!s.seen) return;
  const double latest = s.recent[(s.taken - 1) % 16].at;
  if (latest < 0) *unknown = true;
  else if (*common < 0 || latest < *common) *common = latest;
}

// Whole lines added to the file since the last call, each handed to take.
template <typename Take>
void follow_lines(timeline_follower* f, Take take) {
  const int fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[8192];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof(buf), f->offset)) > 0) {
    f->offset += n;
    f->partial.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t start = 0, end;
  while ((end = f->partial.find('\n', start)) != std::string::npos) {
    take(f->partial.substr(start, end - start));
    start = end + 1;
  }
  f->partial.erase(0, start);
}

}  // namespace

progress_point side_progress_at(const side_progress& s, double at) {
  progress_point latest;
  latest.frames_total = s.frames_total;
  latest.errors_total = s.errors_total;
  latest.rate = s.rate;
  if (at < 0 || s.taken == 0) return latest;
  const uint64_t kept = s.taken < 16 ? s.taken : 16;
  const progress_point* later = nullptr;
  for (uint64_t back = 1; back <= kept; back++) {
    const progress_point& p = s.recent[(s.taken - back) % 16];
    if (p.at < 0) return latest;
    if (p.at <= at) {
      progress_point out = p;
      if (later != nullptr && later->at > p.at && later->frames_total > p.frames_total)
        out.frames_total += static_cast<uint64_t>(static_cast<double>(later->frames_total - p.frames_total) *
                                                  (at - p.at) / (later->at - p.at));
      return out;
    }
    later = &p;
  }
  return *later;
}

bool progress_take_line(const std::string& line, progress* p) {
  timeline_line l;
  if (!timeline_read_line(line, &l)) return false;
  take_side(l, l.direction == "tx" ? &p->tx : &p->rx);
  return true;
}

void follow_timeline(timeline_follower* f, progress* p) {
  follow_lines(f, [p](const std::string& line) { progress_take_line(line, p); });
}

bool ports_progress_take_line(const std::string& line, ports_progress* p) {
  timeline_line l;
  if (!timeline_read_line(line, &l) || !l.has_interface) return false;
  for (int i = 0; i < p->port_count && i < 16; i++)
    if (l.interface == p->ports[i]) {
      take_side(l, l.direction == "tx" ? &p->tx[i] : &p->rx[i]);
      return true;
    }
  return false;
}

void follow_ports_timeline(timeline_follower* f, ports_progress* p) {
  follow_lines(f, [p](const std::string& line) { ports_progress_take_line(line, p); });
}

std::string ports_progress_text(const ports_progress& p, long long seconds_left) {
  double common = -1;
  bool unknown = false;
  for (int i = 0; i < p.port_count && i < 16; i++) {
    take_earlier(&common, &unknown, p.tx[i]);
    take_earlier(&common, &unknown, p.rx[i]);
  }
  if (unknown) common = -1;
  uint64_t sent = 0, received = 0, errors = 0;
  std::string states;
  for (int i = 0; i < p.port_count && i < 16; i++) {
    sent += side_progress_at(p.tx[i], common).frames_total;
    const progress_point rx = side_progress_at(p.rx[i], common);
    received += rx.frames_total;
    errors += rx.errors_total;
    if (!p.tx[i].state.empty() && p.tx[i].state != "error-active")
      states += std::string(", ") + p.ports[i] + " " + p.tx[i].state;
  }
  char text[160];
  snprintf(text, sizeof(text),
           "%d ports: %lld s left, sent %" PRIu64 ", received %" PRIu64 ", error frames %" PRIu64,
           p.port_count, seconds_left < 0 ? 0 : seconds_left, sent, received, errors);
  return text + states;
}

std::string progress_text(const progress& p, const char* tx, const char* rx, long long seconds_left) {
  double common = -1;
  bool unknown = false;
  take_earlier(&common, &unknown, p.tx);
  take_earlier(&common, &unknown, p.rx);
  if (unknown) common = -1;
  const progress_point sent = side_progress_at(p.tx, common), received = side_progress_at(p.rx, common);
  char text[256];
  snprintf(text, sizeof(text),
           "%s -> %s: %lld s left, sent %" PRIu64 ", received %" PRIu64 ", %.0f f/s, error frames %" PRIu64,
           tx, rx, seconds_left < 0 ? 0 : seconds_left, sent.frames_total, received.frames_total, sent.rate,
           received.errors_total);
  std::string line = text;
  if (!p.tx.state.empty()) line += std::string(", ") + tx + " " + p.tx.state;
  return line;
}
