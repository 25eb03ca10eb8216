/*
 * Reads timeline files as they grow and turns their newest figures into one line of text.
 * follow_timeline cuts new bytes into whole lines, progress_take_line stores each under its
 * direction, and progress_text formats the result.
 */
#include "pair/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

bool progress_take_line(const std::string& line, progress* p) {
  // The false turns exceptions off: bad JSON gives a discarded value, which is not an object.
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  auto dir = j.find("direction");
  if (dir == j.end() || !dir->is_string()) return false;
  side_progress* s = *dir == "tx" ? &p->tx : *dir == "rx" ? &p->rx : nullptr;
  if (s == nullptr) return false;
  // A missing, negative or fractional value counts as 0, so old figures never linger.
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
  return true;
}

void follow_timeline(timeline_follower* f, progress* p) {
  const int fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened, perhaps not yet created, is simply tried again next call.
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
    progress_take_line(f->partial.substr(start, end - start), p);
    start = end + 1;
  }
  // Keeps an unfinished last line until its newline arrives.
  f->partial.erase(0, start);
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
