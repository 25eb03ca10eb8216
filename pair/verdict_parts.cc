#include "pair/verdict_parts.h"

#include <cstdio>
#include <cstring>

#include "core/clocks.h"

bool same_frame(const report_frame& a, const report_frame& b) {
  return a.id == b.id && a.extended == b.extended && a.remote == b.remote && a.len == b.len &&
         (a.remote || memcmp(a.data, b.data, a.len) == 0);
}

std::string fixed_text(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

std::string xml_text(const std::string& in) {
  std::string out;
  for (const char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') out += c;
    }
  }
  return out;
}

nlohmann::json verdict_run_json(const pair_run_info& info) {
  using json = nlohmann::json;
  json j = json::object();
  j["program"] = "canburnin-pair";
  j["schema_version"] = 1;
  json tags = json::object();
  for (int i = 0; i < info.tag_count; i++) {
    const std::string t = info.tags[i];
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

std::string junit_seconds(const pair_run_info& info) {
  const double seconds = seconds_between(info.start, info.end);
  char text[32];
  snprintf(text, sizeof(text), "%.3f", seconds < 0 ? 0.0 : seconds);
  return text;
}

std::string junit_head(const pair_run_info& info, int tests, int failures, int errors,
                       const char* time_text,
                       const std::vector<std::pair<const char*, std::string>>& properties) {
  const std::string counts = "tests=\"" + std::to_string(tests) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\"";
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites " + counts + " time=\"" + time_text + "\">\n";
  x += "  <testsuite name=\"canburnin-pair\" " + counts + " skipped=\"0\" time=\"" + time_text +
       "\" timestamp=\"" + iso_utc(info.start).substr(0, 19) + "\">\n";
  x += "    <properties>\n";
  for (const auto& p : properties)
    x += std::string("      <property name=\"") + p.first + "\" value=\"" + xml_text(p.second) + "\"/>\n";
  for (int i = 0; i < info.tag_count; i++) {
    const std::string t = info.tags[i];
    const size_t eq = t.find('=');
    x += "      <property name=\"tag:" + xml_text(t.substr(0, eq)) + "\" value=\"" +
         xml_text(eq == std::string::npos ? "" : t.substr(eq + 1)) + "\"/>\n";
  }
  x += "    </properties>\n";
  return x;
}

std::string junit_case(const std::string& name, const std::string& time_text,
                       const std::vector<std::string>& lines, bool station_error) {
  std::string x = "    <testcase classname=\"canburnin-pair\" name=\"" + xml_text(name) + "\" time=\"" +
                  time_text + "\"";
  if (lines.empty()) return x + "/>\n";
  std::string all;
  for (const auto& line : lines) all += (all.empty() ? "" : "\n") + line;
  const std::string element = station_error ? "error" : "failure";
  x += ">\n      <" + element + " message=\"" + xml_text(lines[0]) + "\" type=\"" +
       (station_error ? "station" : "FAIL") + "\">" + xml_text(all) + "</" + element + ">\n";
  return x + "    </testcase>\n";
}
