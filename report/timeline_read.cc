/*
 * Reads one timeline line back into a plain record, without throwing on malformed JSON. A line
 * must be an object with a known direction; after that check each field is looked up on its own,
 * and one that is missing or of the wrong type reads as its default.
 */
#include "report/timeline_read.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// "2027-01-02T03:11:51.803Z" in seconds since the epoch; -1 when it is not such a time.
double seconds_of(const std::string& text) {
  struct tm tm = {};
  double second = 0;
  char zone = 0;
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &second, &zone) != 7 || zone != 'Z' || second < 0 || second >= 61)
    return -1;
  // struct tm counts years from 1900 and months from 0. Its seconds stay 0 and are added
  // afterwards, which keeps the fraction: 1970-01-01T00:01:02.500Z gives 60 + 2.5.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC, where mktime would apply the local time zone.
  const time_t whole = timegm(&tm);
  return whole < 0 ? -1 : static_cast<double>(whole) + second;
}

}  // namespace

bool timeline_read_line(const std::string& line, timeline_line* out) {
  // The false turns parse exceptions off: broken text gives a discarded value, which is not an
  // object. A refused line leaves *out as it was.
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  auto dir = j.find("direction");
  if (dir == j.end() || !dir->is_string() || (*dir != "tx" && *dir != "rx")) return false;
  *out = timeline_line{};
  out->direction = dir->get<std::string>();
  auto number = [&](const char* key) -> uint64_t {
    auto it = j.find(key);
    // A negative or fractional number also reads as 0.
    return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  };
  auto text = [&](const char* key, std::string* value) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    *value = it->get<std::string>();
    return true;
  };
  std::string type, time;
  out->end = text("type", &type) && type == "end";
  if (text("time", &time)) out->time_s = seconds_of(time);
  out->has_interface = text("interface", &out->interface);
  out->frames_total = number("frames_total");
  out->error_frames_total = number("error_frames_total");
  out->warning_frames_total = number("warning_frames_total");
  auto rate = j.find("rate");
  out->rate = rate != j.end() && rate->is_number() ? rate->get<double>() : 0.0;
  text("state", &out->state);
  return true;
}
