#include "pair/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// The figures of one timeline line into s.
void take_side(const json& j, side_progress* s) {
  auto number = [&](const char* key) -> uint64_t {
    auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  };
  s->seen = true;
  s->frames_total = number("frames_total");
  s->errors_total = number("error_frames_total") + number("warning_frames_total");
  auto rate = j.find("rate");
  s->rate = rate != j.end() && rate->is_number() ? rate->get<double>() : 0.0;
  auto state = j.find("state");
  s->state = state != j.end() && state->is_string() ? state->get<std::string>() : "";
  progress_point& at = s->recent[s->taken++ % 16];
  at = progress_point{};
  auto time = j.find("time");
  if (time != j.end() && time->is_string() && time->get_ref<const std::string&>().size() >= 19)
    snprintf(at.second, sizeof(at.second), "%.19s", time->get_ref<const std::string&>().c_str());
  at.frames_total = s->frames_total;
  at.errors_total = s->errors_total;
  at.rate = s->rate;
}

// The latest second of a side's timeline, or nullptr when it has none to go by.
const char* latest_second(const side_progress& s) {
  if (s.taken == 0 || s.recent[(s.taken - 1) % 16].second[0] == '\0') return nullptr;
  return s.recent[(s.taken - 1) % 16].second;
}

// Narrows common to a seen side's latest second when that is earlier; a side whose lines give no
// time sets unknown (each side is then shown as its latest).
void take_earlier(const char** common, bool* unknown, const side_progress& s) {
  if (!s.seen) return;
  const char* second = latest_second(s);
  if (second == nullptr) *unknown = true;
  else if (*common == nullptr || strcmp(second, *common) < 0) *common = second;
}

// A side's counts as of second: its last line in or before it (the oldest kept when all are
// later); its latest when second is nullptr.
progress_point as_of(const side_progress& s, const char* second) {
  progress_point latest;
  latest.frames_total = s.frames_total;
  latest.errors_total = s.errors_total;
  latest.rate = s.rate;
  if (second == nullptr || s.taken == 0) return latest;
  const uint64_t kept = s.taken < 16 ? s.taken : 16;
  for (uint64_t back = 1; back <= kept; back++) {
    const progress_point& p = s.recent[(s.taken - back) % 16];
    if (strcmp(p.second, second) <= 0 || back == kept) return p;
  }
  return latest;
}

// "tx" or "rx" from a timeline line, or "" when it is none.
std::string direction_of(const json& j) {
  auto dir = j.find("direction");
  if (dir == j.end() || !dir->is_string()) return "";
  return *dir == "tx" || *dir == "rx" ? dir->get<std::string>() : "";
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

bool progress_take_line(const std::string& line, progress* p) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  const std::string dir = direction_of(j);
  if (dir.empty()) return false;
  take_side(j, dir == "tx" ? &p->tx : &p->rx);
  return true;
}

void follow_timeline(timeline_follower* f, progress* p) {
  follow_lines(f, [p](const std::string& line) { progress_take_line(line, p); });
}

bool ports_progress_take_line(const std::string& line, ports_progress* p) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  const std::string dir = direction_of(j);
  auto port = j.find("interface");
  if (dir.empty() || port == j.end() || !port->is_string()) return false;
  for (int i = 0; i < p->port_count && i < 16; i++)
    if (*port == p->ports[i]) {
      take_side(j, dir == "tx" ? &p->tx[i] : &p->rx[i]);
      return true;
    }
  return false;
}

void follow_ports_timeline(timeline_follower* f, ports_progress* p) {
  follow_lines(f, [p](const std::string& line) { ports_progress_take_line(line, p); });
}

std::string ports_progress_text(const ports_progress& p, long long seconds_left) {
  const char* common = nullptr;
  bool unknown = false;
  for (int i = 0; i < p.port_count && i < 16; i++) {
    take_earlier(&common, &unknown, p.tx[i]);
    take_earlier(&common, &unknown, p.rx[i]);
  }
  if (unknown) common = nullptr;
  uint64_t sent = 0, received = 0, errors = 0;
  std::string states;
  for (int i = 0; i < p.port_count && i < 16; i++) {
    sent += as_of(p.tx[i], common).frames_total;
    const progress_point rx = as_of(p.rx[i], common);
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
  const char* common = nullptr;
  bool unknown = false;
  take_earlier(&common, &unknown, p.tx);
  take_earlier(&common, &unknown, p.rx);
  if (unknown) common = nullptr;
  const progress_point sent = as_of(p.tx, common), received = as_of(p.rx, common);
  char text[256];
  snprintf(text, sizeof(text),
           "%s -> %s: %lld s left, sent %" PRIu64 ", received %" PRIu64 ", %.0f f/s, error frames %" PRIu64,
           tx, rx, seconds_left < 0 ? 0 : seconds_left, sent.frames_total, received.frames_total, sent.rate,
           received.errors_total);
  std::string line = text;
  if (!p.tx.state.empty()) line += std::string(", ") + tx + " " + p.tx.state;
  return line;
}
