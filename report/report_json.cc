/*
 * Turns a burnin_report into indented JSON text and reads such text back. report_to_json builds
 * the object section by section, limits table counts to the size of their arrays, picks transmit
 * or receive members by mode and leaves the sequence section to sequence_json. report_from_json
 * starts from an empty record and goes through small typed getters; a required member that is
 * missing or wrong ends the read with a reason in err. It takes back only part of what is written:
 * tags, controller, bus load and error log are not read. Both directions share key names, so a key
 * has to change on both sides.
 */
#include <linux/can/netlink.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>

#include "core/frame_hex_text.h"
#include "report/frame_json.h"
#include "report/report.h"

using json = nlohmann::json;

// Entry i names stats_delta[i], in writing and in reading, so a new counter needs the same
// position in both arrays. With fewer names than REPORT_STATS the remaining entries would be null
// pointers.
const char* const REPORT_STAT_NAMES[REPORT_STATS] = {
    "bus_error", "error_warning", "error_passive", "bus_off", "arbitration_lost", "restarts"};

namespace {

// Bounded copies of the records' text fields: a missing terminator must not run past the field.
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Gives 0 to 15 for a digit of either case, so 'b' is 11, and -1 for anything else; read_frame
// tests for the negative before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Field readers that never throw: a wrong type or a missing field is a refusal.
bool get_u64(const json& o, const char* key, uint64_t* v) {
  auto it = o.find(key);
  // The parser stores a non-negative integer as unsigned, so 5 passes while -5, 5.0 and "5" are
  // refused. *v is untouched on refusal, which lets callers keep a default.
  if (it == o.end() || !it->is_number_unsigned()) return false;
  *v = it->get<uint64_t>();
  return true;
}

bool get_i64(const json& o, const char* key, int64_t* v) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  // is_number_integer is true for unsigned values too, and one above INT64_MAX would turn negative
  // in the conversion below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX) return false;
  *v = it->get<int64_t>();
  // Only the signed 32-bit range is accepted. Here *v is already written when the range test
  // refuses, so the result must be checked before the value is used.
  return *v >= INT32_MIN && *v <= INT32_MAX;
}

bool get_bool(const json& o, const char* key, bool* v) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return false;
  *v = it->get<bool>();
  return true;
}

bool get_text(const json& o, const char* key, char* out, size_t size) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  // The terminator needs room as well: 15 characters fit a char[16], while 16 are refused and not
  // cut short. A refusal leaves out as it was.
  if (s.size() >= size) return false;
  memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

// Reads what report_frame_json writes plus the count that report_to_json adds. Bytes of data past
// len stay zero from the reset.
bool read_frame(const json& j, report_frame* f) {
  if (!j.is_object()) return false;
  uint64_t id = 0, len = 0;
  std::string data;
  *f = report_frame{};
  // The interface may be absent, but one that is present must be a string that fits.
  if (j.contains("interface") && !get_text(j, "interface", f->interface, sizeof(f->interface)))
    return false;
  if (!get_u64(j, "id", &id) || !get_bool(j, "extended", &f->extended) ||
      !get_bool(j, "remote", &f->remote) || !get_u64(j, "len", &len) ||
      !get_u64(j, "count", &f->count))
    return false;
  // extended is read before it picks the limit: 29 bits for an extended identifier, 11 for a
  // standard one, so 0x800 with extended false is refused.
  if (id > (f->extended ? 0x1FFFFFFFu : 0x7FFu) || len > 64) return false;
  auto d = j.find("data");
  if (d == j.end() || !d->is_string()) return false;
  const std::string& hexdata = d->get_ref<const std::string&>();
  // A remote frame has a length but no bytes, so its data must be the empty string whatever len
  // says. A data frame of len 8 needs exactly 16 digits, which keeps both indexes in the loop
  // inside the string.
  const size_t want = f->remote ? 0 : len;
  if (hexdata.size() != want * 2) return false;
  for (size_t i = 0; i < want; i++) {
    const int hi = hex_value(hexdata[2 * i]), lo = hex_value(hexdata[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "1f" gives hi 1 and lo 15, so the byte is 1 * 16 + 15 = 31.
    f->data[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  f->id = static_cast<uint32_t>(id);
  f->len = static_cast<uint8_t>(len);
  return true;
}

// A whole kbit/s rate stays the integer it always was; a decimal one (33.3) is a number with its
// fraction, exact to the bit/s in *_bps beside it.
json kbit_json(uint32_t bps) {
  // 500000 gives the integer 500 and 33300 the number 33.3; the division below is done in double
  // because an integer one would drop the .3.
  if (bps % 1000 == 0) return bps / 1000;
  return static_cast<double>(bps) / 1000.0;
}

// A rate asked for: bit/s where the report has them, else whole kbit/s (older reports).
uint32_t asked_bps(const json& j, const char* bps_key, const char* kbit_key) {
  uint64_t u = 0;
  // A bit/s value too large for 32 bits counts as absent, and the kbit/s key is tried next.
  if (get_u64(j, bps_key, &u) && u <= UINT32_MAX) return static_cast<uint32_t>(u);
  int64_t n = 0;
  // UINT32_MAX / 1000 is 4294967, the largest kbit/s value whose product still fits in 32 bits. A
  // decimal rate is no integer to get_i64 and ends as 0.
  if (get_i64(j, kbit_key, &n) && n >= 0 && n <= UINT32_MAX / 1000) return static_cast<uint32_t>(n) * 1000u;
  return 0;
}

int refuse(char* err, size_t size, const char* why) {
  snprintf(err, size, "%s", why);
  return -1;
}

}  // namespace

const char* controller_state_name(uint32_t state) {
  // The values are those of the kernel's enum can_state; a number outside it becomes "unknown"
  // instead of an error.
  switch (state) {
    case CAN_STATE_ERROR_ACTIVE: return "error-active";
    case CAN_STATE_ERROR_WARNING: return "error-warning";
    case CAN_STATE_ERROR_PASSIVE: return "error-passive";
    case CAN_STATE_BUS_OFF: return "bus-off";
    case CAN_STATE_STOPPED: return "stopped";
    case CAN_STATE_SLEEPING: return "sleeping";
  }
  return "unknown";
}

std::string hex_bytes(const uint8_t* data, size_t len) {
  // One character more than the digits is allotted and then dropped, so the size is exactly 2 *
  // len: 3 bytes give 7, then 6. With len 0 the string still has that one character for pop_back
  // to remove.
  std::string s(2 * len + 1, '\0');
  hex_text(data, len, s.data());
  s.pop_back();
  return s;
}

const char* report_end_name(report_end e) {
  switch (e) {
    case report_end::enter: return "enter";
    case report_end::time: return "time";
    case report_end::signal: return "signal";
    case report_end::failure: return "failure";
  }
  return "failure";
}

void iso_utc_into(char* out, size_t size, const struct timespec& t) {
  struct tm parts = {};
  const time_t seconds = t.tv_sec;
  gmtime_r(&seconds, &parts);
  // tm_year counts from 1900 and tm_mon from 0. Milliseconds are cut, not rounded: 999999999 ns
  // gives .999, so no carry into the seconds can arise.
  snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<long>(t.tv_nsec / 1000000) % 1000);
}

// Accepts just the form iso_utc_into writes for a four-digit year. *t is written only on success.
bool iso_utc_parse(const char* text, struct timespec* t) {
  static const char shape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
  // sizeof counts the terminator, so the 25th comparison demands that the text ends after the Z. A
  // shorter text fails at its own terminator, before anything behind it is read.
  for (size_t i = 0; i < sizeof(shape); i++) {
    const char c = text[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  int year, month, day, hour, minute, second, milli, used = -1;
  // %n stores the position only once the Z has matched and does not add to the 7 conversions; used
  // stays -1 if the scan stops earlier.
  if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &year, &month, &day, &hour, &minute, &second,
             &milli, &used) != 7 ||
      used != 24 || text[used] != '\0' || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 60 || year < 1970 || milli < 0)
    return false;
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm takes the fields as UTC, where mktime would apply the local zone. Second 60, allowed
  // above, is carried: 23:59:60 becomes 00:00:00 of the next day.
  t->tv_sec = timegm(&parts);
  t->tv_nsec = static_cast<long>(milli) * 1000000;
  return true;
}

std::string iso_utc(const struct timespec& t) {
  char buf[96];
  iso_utc_into(buf, sizeof(buf), t);
  return buf;
}

std::string report_to_json(const burnin_report& r) {
  // nlohmann::json sorts the keys of an object, so the order of the assignments below does not
  // show in the text.
  json j = json::object();
  j["program"] = "canburnin";
  // Raised only when a field changes its meaning; new fields are added without it.
  j["schema_version"] = 1;
  json tags = json::object();
  const int tag_count = r.tag_count < 0 ? 0 : r.tag_count > MAX_TAGS ? MAX_TAGS : r.tag_count;
  // Two tags with the same key leave one member, holding the later value.
  for (int i = 0; i < tag_count; i++) tags[text(r.tag_key[i])] = text(r.tag_value[i]);
  j["tags"] = tags;
  j["version"] = text(r.version);
  j["start"] = iso_utc(r.start);
  j["end"] = iso_utc(r.end);
  j["duration_s"] = r.duration_s;
  json ended = json::object();
  ended["by"] = report_end_name(r.ended);
  if (r.ended == report_end::signal) ended["signal"] = text(r.signal);
  if (r.ended == report_end::failure) ended["line"] = text(r.failure);
  if (r.ended == report_end::failure && r.bringup_failed) ended["stage"] = "bringup";
  j["ended"] = ended;
  j["exit_status"] = r.exit_status;
  // Mode 2 is transmit; any other value is written as receive.
  const bool transmit = r.mode == 2;
  j["test"] = transmit ? "transmit" : "receive";
  j["interface"] = text(r.interface);
  j["bitrate_kbit"] = kbit_json(r.bitrate_bps);
  j["fd_bitrate_kbit"] = kbit_json(r.fd_bitrate_bps);
  j["bitrate_bps"] = r.bitrate_bps;
  j["fd_bitrate_bps"] = r.fd_bitrate_bps;
  j["bitrate_set"] = r.bitrate_set;
  j["fd_bitrate_set"] = r.fd_bitrate_set;
  j["data_size"] = r.data_size;
  // Only in sequence mode: reports of runs without it stay as they were.
  if (r.sequence_mode) j["payload"] = "sequence";

  json frames = json::array();
  const int count = r.frame_count < 0 ? 0 : r.frame_count > REPORT_MAX_FRAMES ? REPORT_MAX_FRAMES
                                                                              : r.frame_count;
  for (int i = 0; i < count; i++) {
    // The count is added here because report_frame_json describes only the frame itself.
    json f = report_frame_json(r.frames[i], true);
    f["count"] = r.frames[i].count;
    frames.push_back(f);
  }
  j["frames"] = frames;
  j["total"] = r.total;

  // What the driver does not report is null, never a 0 that would read as a healthy count.
  if (r.controller_known) {
    // Both branches are wrapped in json because the conditional operator needs one common type for
    // a value and null.
    j["controller"] = {
        {"state", r.state_known ? json(controller_state_name(r.state)) : json(nullptr)},
        {"tx_errors", r.berr_known ? json(r.txerr_end) : json(nullptr)},
        {"rx_errors", r.berr_known ? json(r.rxerr_end) : json(nullptr)},
        {"bus_off", r.bus_off_known ? json(r.bus_off_count) : json(nullptr)}};
  } else {
    j["controller"] = nullptr;
  }

  j["bus"] = r.bus_known ? json{{"time_s", r.bus_time_s}, {"load", r.bus_load}} : json(nullptr);
  if (r.bus_interface_count > 0) {
    json per = json::array();
    for (int i = 0; i < r.bus_interface_count && i < REPORT_BUS_INTERFACES; i++)
      per.push_back({{"interface", text(r.bus_interface[i])},
                     {"time_s", r.bus_interface_time_s[i]},
                     {"load", r.bus_interface_load[i]}});
    j["bus_interfaces"] = per;
  }
  if (transmit) {
    j["rate"] = {{"last", r.rate}, {"max", r.max_rate}, {"min", r.min_rate}};
    j["error_counters"] = {{"tx_delta", r.txerr_delta}, {"tx_max", r.txerr_max},
                           {"rx_delta", r.rxerr_delta}, {"rx_max", r.rxerr_max}};
    json stats = json::object();
    // Each counter is written, zeros included, though the reader also accepts an object that lacks
    // some.
    for (int i = 0; i < REPORT_STATS; i++) stats[REPORT_STAT_NAMES[i]] = r.stats_delta[i];
    j["statistics_delta"] = stats;
    j["not_sent"] = r.not_sent;
  } else {
    j["error_frames"] = r.error_frames;
    j["warning_frames"] = r.warning_frames;
    json log = json::array();
    const int kept = r.error_log_count < 0 ? 0
                     : r.error_log_count > REPORT_MAX_ERROR_LOG ? REPORT_MAX_ERROR_LOG
                                                                : r.error_log_count;
    for (int i = 0; i < kept; i++) {
      const report_error_frame& e = r.error_log[i];
      log.push_back({{"offset_s", e.offset_s},
                     {"interface", text(e.interface)},
                     {"counts_as", e.counts_as_error ? "error" : "warning"},
                     {"class", e.error_class},
                     {"data", hex_bytes(e.data, sizeof(e.data))},
                     {"text", text(e.text)}});
    }
    j["error_log"] = log;
    j["error_log_dropped"] = r.error_log_dropped;
    j["kernel_dropped"] = r.kernel_dropped;
    j["unrecorded"] = r.unrecorded;
    // A transmit run in sequence mode carries "payload" but no "sequence"; report_from_json asks
    // for the object by the same rule.
    if (r.sequence_mode) j["sequence"] = sequence_json(r.sequence);
  }
  if (r.log_asked)
    j["log"] = {{"frames", r.log_frames},
                {"stopped", r.log_stopped[0] != '\0' ? json(text(r.log_stopped)) : json(nullptr)}};
  // Text fields may hold bytes that are not UTF-8. With the replace handler they become U+FFFD,
  // where the default handler would throw and lose the whole report.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Returns 0, or -1 with the reason in err. r is filled as the read goes on, so after a refusal it
// holds only the members read up to that point.
int report_from_json(const char* text_in, size_t len, burnin_report* r, char* err, size_t err_size) {
  *r = burnin_report{};
  // With exceptions off, a syntax error yields a discarded value, tested next. The iterators taken
  // below point into j, so it has to live until the end of the function.
  const json j = json::parse(text_in, text_in + len, nullptr, false);
  if (j.is_discarded()) return refuse(err, err_size, "not JSON");
  if (!j.is_object()) return refuse(err, err_size, "not a JSON object");
  if (!get_text(j, "version", r->version, sizeof(r->version)))
    return refuse(err, err_size, "no version");

  auto ended = j.find("ended");
  char by[16] = "";
  if (ended == j.end() || !ended->is_object() || !get_text(*ended, "by", by, sizeof(by)))
    return refuse(err, err_size, "no \"ended\"");
  if (strcmp(by, "enter") == 0) {
    r->ended = report_end::enter;
  } else if (strcmp(by, "time") == 0) {
    r->ended = report_end::time;
  } else if (strcmp(by, "signal") == 0) {
    r->ended = report_end::signal;
    // The result is not checked: a missing or overlong text leaves the field empty from the reset.
    get_text(*ended, "signal", r->signal, sizeof(r->signal));
  } else if (strcmp(by, "failure") == 0) {
    r->ended = report_end::failure;
    get_text(*ended, "line", r->failure, sizeof(r->failure));
    char stage[16] = "";
    r->bringup_failed = get_text(*ended, "stage", stage, sizeof(stage)) && strcmp(stage, "bringup") == 0;
  } else {
    return refuse(err, err_size, "unknown \"ended\"");
  }

  // When the test ran: for the time a run's tests shared; reports without it still compare.
  char when[32] = "";
  // A time that is absent or malformed leaves the zero timespec and does not refuse the report.
  if (get_text(j, "start", when, sizeof(when))) iso_utc_parse(when, &r->start);
  if (get_text(j, "end", when, sizeof(when))) iso_utc_parse(when, &r->end);
  auto duration = j.find("duration_s");
  if (duration != j.end() && duration->is_number()) r->duration_s = duration->get<double>();

  auto status = j.find("exit_status");
  if (status == j.end() || !status->is_number_integer())
    return refuse(err, err_size, "no exit_status");
  r->exit_status = static_cast<int>(status->get<int64_t>());

  char test[16] = "";
  if (!get_text(j, "test", test, sizeof(test))) return refuse(err, err_size, "no \"test\"");
  if (strcmp(test, "transmit") == 0) {
    r->mode = 2;
  } else if (strcmp(test, "receive") == 0) {
    r->mode = 1;
  } else {
    return refuse(err, err_size, "unknown \"test\"");
  }
  if (!get_text(j, "interface", r->interface, sizeof(r->interface)))
    return refuse(err, err_size, "no interface");

  auto frames = j.find("frames");
  // The size is limited before the loop, which indexes r->frames without a further test.
  if (frames == j.end() || !frames->is_array() || frames->size() > REPORT_MAX_FRAMES)
    return refuse(err, err_size, "no frame list");
  for (const json& f : *frames) {
    if (!read_frame(f, &r->frames[r->frame_count])) return refuse(err, err_size, "bad frame");
    // Counted only after the frame was read in full, so frame_count never includes a refused one.
    r->frame_count++;
  }
  if (!get_u64(j, "total", &r->total)) return refuse(err, err_size, "no total");
  // Required of a receive report only; a transmit report is written without these two members.
  if (r->mode == 1 && (!get_u64(j, "error_frames", &r->error_frames) ||
                       !get_u64(j, "warning_frames", &r->warning_frames)))
    return refuse(err, err_size, "no error and warning counts");
  // Reports of older versions do not carry it.
  r->kernel_dropped = 0;
  // Absent leaves the 0 set above; present with a wrong type is a refusal, so a damaged count does
  // not pass for none lost.
  if (r->mode == 1 && j.contains("kernel_dropped") && !get_u64(j, "kernel_dropped", &r->kernel_dropped))
    return refuse(err, err_size, "bad kernel_dropped");
  r->unrecorded = 0;
  if (r->mode == 1 && j.contains("unrecorded") && !get_u64(j, "unrecorded", &r->unrecorded))
    return refuse(err, err_size, "bad unrecorded");
  // Reports of older versions carry no rates set; the rates asked for are always there.
  r->bitrate_bps = asked_bps(j, "bitrate_bps", "bitrate_kbit");
  r->fd_bitrate_bps = asked_bps(j, "fd_bitrate_bps", "fd_bitrate_kbit");
  uint64_t u = 0;
  // A missing value and one beyond 32 bits both read as 0.
  r->bitrate_set = get_u64(j, "bitrate_set", &u) && u <= UINT32_MAX ? static_cast<uint32_t>(u) : 0;
  r->fd_bitrate_set = get_u64(j, "fd_bitrate_set", &u) && u <= UINT32_MAX ? static_cast<uint32_t>(u) : 0;
  r->not_sent = 0;
  if (r->mode == 2 && j.contains("not_sent") && !get_u64(j, "not_sent", &r->not_sent))
    return refuse(err, err_size, "bad not_sent");
  for (int i = 0; i < REPORT_STATS; i++) r->stats_delta[i] = 0;
  auto stats = j.find("statistics_delta");
  if (r->mode == 2 && stats != j.end()) {
    if (!stats->is_object()) return refuse(err, err_size, "bad statistics_delta");
    for (int i = 0; i < REPORT_STATS; i++) {
      auto n = stats->find(REPORT_STAT_NAMES[i]);
      // A counter that is not listed keeps the 0 set above.
      if (n == stats->end()) continue;
      if (!n->is_number_integer() || n->get<int64_t>() < INT32_MIN || n->get<int64_t>() > INT32_MAX)
        return refuse(err, err_size, "bad statistics_delta");
      r->stats_delta[i] = static_cast<int32_t>(n->get<int64_t>());
    }
  }
  auto payload = j.find("payload");
  if (payload != j.end()) {
    if (!payload->is_string() || payload->get_ref<const std::string&>() != "sequence")
      return refuse(err, err_size, "unknown \"payload\"");
    r->sequence_mode = true;
  }
  auto sequence = j.find("sequence");
  // Needed only for a receive report in sequence mode. In other reports a "sequence" member is
  // ignored.
  if (r->sequence_mode && r->mode == 1 &&
      (sequence == j.end() || !sequence_from_json(*sequence, &r->sequence)))
    return refuse(err, err_size, "bad sequence");
  return 0;
}

json report_frame_json(const report_frame& f, bool with_interface) {
  json j = json::object();
  if (with_interface) j["interface"] = text(f.interface);
  j["id"] = f.id;
  j["extended"] = f.extended;
  j["remote"] = f.remote;
  // Limits the bytes read from f.data; len and data are both written from the limited value, so
  // they agree when read_frame compares them.
  const uint8_t len = f.len > 64 ? 64 : f.len;
  j["len"] = len;
  j["data"] = f.remote ? std::string() : hex_bytes(f.data, len);
  return j;
}
