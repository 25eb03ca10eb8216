#include "pair/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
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
  uint64_t sent = 0, received = 0, errors = 0;
  std::string states;
  for (int i = 0; i < p.port_count && i < 16; i++) {
    sent += p.tx[i].frames_total;
    received += p.rx[i].frames_total;
    errors += p.rx[i].errors_total;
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
  char text[256];
  snprintf(text, sizeof(text),
           "%s -> %s: %lld s left, sent %" PRIu64 ", received %" PRIu64 ", %.0f f/s, error frames %" PRIu64,
           tx, rx, seconds_left < 0 ? 0 : seconds_left, p.tx.frames_total, p.rx.frames_total, p.tx.rate,
           p.rx.errors_total);
  std::string line = text;
  if (!p.tx.state.empty()) line += std::string(", ") + tx + " " + p.tx.state;
  return line;
}
