/*
 * Turns the description of a run into the opening fields of a JSON document and into a JUnit
 * suite, and one test pair's outcome into a JUnit case. The suite is returned without cases, so
 * the caller appends what verdict_junit_case gives. Both formats split the tags in the same way,
 * and the functions share no state.
 */
#include "pair/verdict_parts.h"

#include <cstdio>
#include <cstring>

#include "core/clocks.h"

bool same_frame(const report_frame& a, const report_frame& b) {
  return a.id == b.id && a.extended == b.extended && a.remote == b.remote && a.len == b.len &&
         (a.remote || memcmp(a.data, b.data, a.len) == 0);
}

std::string fixed_text(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

nlohmann::json verdict_run_json(const pair_run_info& info) {
  using json = nlohmann::json;
  json j = json::object();
  j["program"] = "canburnin-pair";
  j["schema_version"] = 1;
  json tags = json::object();
  for (int i = 0; i < info.tag_count; i++) {
    const std::string t = info.tags[i];
    // The split is at the first "=", so "line=a=b" has the key "line" and the value "a=b"; a tag
    // without "=" becomes a key with an empty value. When a key is repeated the last value stays
    // in this object, while the JUnit properties list both.
    const size_t eq = t.find('=');
    tags[t.substr(0, eq)] = eq == std::string::npos ? "" : t.substr(eq + 1);
  }
  j["tags"] = tags;
  j["version"] = info.version;
  j["bitrate"] = info.bitrate;
  // The same as numbers: kbit/s as canburnin's report has them (33.3 for a decimal rate), exact
  // bit/s, and the payload length asked for.
  j["bitrate_kbit"] = info.bitrate_bps % 1000 == 0 ? json(info.bitrate_bps / 1000)
                                                   : json(info.bitrate_bps / 1000.0);
  // 500000 bit/s is written as the integer 500 and 33333 as 33.333; a rate of 0 gives the integer
  // 0.
  j["fd_bitrate_kbit"] = info.fd_bitrate_bps % 1000 == 0 ? json(info.fd_bitrate_bps / 1000)
                                                         : json(info.fd_bitrate_bps / 1000.0);
  j["bitrate_bps"] = info.bitrate_bps;
  j["fd_bitrate_bps"] = info.fd_bitrate_bps;
  j["data_size"] = info.data_size;
  j["seconds"] = info.seconds;
  j["start"] = iso_utc(info.start);
  j["end"] = iso_utc(info.end);
  return j;
}

junit_suite verdict_junit_suite(const pair_run_info& info, const pair_junit_run& run,
                                std::vector<std::pair<std::string, std::string>> properties) {
  junit_suite s;
  s.name = "canburnin-pair";
  s.classname = run.classname;
  s.hostname = run.hostname;
  s.start = info.start;
  s.seconds = seconds_between(info.start, info.end);
  s.properties = std::move(properties);
  for (int i = 0; i < info.tag_count; i++) {
    const std::string t = info.tags[i];
    const size_t eq = t.find('=');
    s.properties.push_back({"tag:" + t.substr(0, eq), eq == std::string::npos ? "" : t.substr(eq + 1)});
  }
  return s;
}

junit_case verdict_junit_case(const std::string& name, const std::vector<std::string>& lines, bool station_error,
                              const std::string& tx_what, const std::string& tx_log, const std::string& rx_what,
                              const std::string& rx_log) {
  junit_case c;
  c.name = name;
  c.lines = lines;
  // Empty lines win over station_error: the case passes, and junit_document does not write its
  // type.
  c.outcome = lines.empty() ? junit_outcome::passed : station_error ? junit_outcome::error : junit_outcome::failure;
  c.type = station_error ? "station" : "FAIL";
  for (const auto& [what, log] : {std::pair(&tx_what, &tx_log), std::pair(&rx_what, &rx_log)}) {
    if (log->empty()) continue;
    c.system_out += "--- " + *what + " ---\n" + *log;
    // Closes an unfinished last line, so that the next log's heading starts on a line of its own.
    if (log->back() != '\n') c.system_out += '\n';
  }
  return c;
}
