/*
 * Decides whether a test's missing or cut-off files are the station's doing. The evidence is taken
 * in a fixed order: first the file itself, then the complaint the test left in its log, then the
 * free space of the folder. Only when one of these points at the station does a reason with the
 * cause station_storage reach the caller's note function; otherwise the test's own cause stands.
 * Reasons are passed around as strings, and an empty one means that there is nothing to blame on
 * the station.
 */
#include "pair/stored.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>

#include "pair/test_process.h"
#include "pair/test_report.h"
#include "report/report_file.h"
#include "report/report_size.h"
#include "report/timeline.h"
#include "report/timeline_read.h"

bool timeline_has_end(const std::string& lines, const char* port, const char* direction) {
  size_t start = 0, end;
  // Only lines closed by a newline are looked at, so an end line cut off in the middle of writing
  // does not count.
  while ((end = lines.find('\n', start)) != std::string::npos) {
    timeline_line l;
    const bool read = timeline_read_line(lines.substr(start, end - start), &l);
    start = end + 1;
    if (read && l.end && l.has_interface && l.interface == port && l.direction == direction) return true;
  }
  return false;
}

std::string storage_complaint(const std::string& log, const char* what) {
  std::string found;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    // A status line rewritten in place ends in backspaces, and a complaint can follow them.
    const size_t from = log.find_last_of('\b', end == 0 ? 0 : end - 1);
    // For "12 frames\b\breport: cannot write: No space left on device" the line is taken from just
    // after the last backspace, so it begins with "report: ". A backspace before start belongs to
    // an earlier line and is ignored.
    const size_t begin = from != std::string::npos && from >= start ? from + 1 : start;
    const std::string line = log.substr(begin, end - begin);
    if (line.rfind(what, 0) == 0) found = line;
    start = end + 1;
  }
  return found;
}

bool metrics_finished(const std::string& text) {
  // The name must begin a line, so a comment line that mentions it does not pass for the value.
  return text.rfind("canburnin_exit_status{", 0) == 0 || text.find("\ncanburnin_exit_status{") != std::string::npos;
}

std::string no_room_for(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "rx.json" gives ".", "/rx.json" gives "/" and "/tmp/a/rx.json" gives "/tmp/a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct statvfs fs;
  if (statvfs(dir.c_str(), &fs) != 0) return "";
  // f_bavail and f_favail count what an unprivileged process may still use. Some file systems
  // report no file total at all, and there a zero f_favail says nothing about room.
  if (fs.f_bavail == 0 || (fs.f_files != 0 && fs.f_favail == 0)) return "no room left in its folder";
  return "";
}

namespace {

std::string not_stored(const test_files& t, const char* what, const std::string& path, const std::string& why) {
  return std::string("the station could not store the ") + t.which + " test's " + what + " (" + path +
         ")" + (why.empty() ? "" : ": " + why);
}

// Why, as far as the station can tell: the test's own words about the file (their end, the
// system's error: the path is named already), else the full folder; "" when neither says the
// station is to blame.
std::string why_not_stored(const std::string& log_text, const char* what, const std::string& path) {
  const std::string complaint = storage_complaint(log_text, what);
  if (complaint.empty()) return no_room_for(path);
  const size_t last = complaint.rfind(": ");
  // what ends in ": ", so rfind always finds one. "metrics: cannot write /d/m: No space left on
  // device" leaves "No space left on device".
  return complaint.substr(last + 2);
}

}  // namespace

std::string report_not_stored(const test_files& t) {
  std::string log_text;
  // The result can be ignored: read_file empties log_text first, and with no complaint in it the
  // folder's room decides.
  read_file(t.log, &log_text);
  const std::string why = why_not_stored(log_text, "report: ", t.report);
  return why.empty() ? "" : not_stored(t, "report", t.report, why);
}

std::string file_not_stored(const test_files& t) {
  std::string log_text;
  // The test always writes its banner: an empty log is one the station did not store.
  if (!read_file(t.log, &log_text) || log_text.empty()) return not_stored(t, "log", t.log, no_room_for(t.log));
  // A timeline that is no regular file (a FIFO someone reads, /dev/null) cannot be read back.
  struct stat st;
  std::string text;
  // A timeline that does not exist counts as regular here, so that the failed read below leads to
  // the question why.
  const bool regular = stat(t.timeline.c_str(), &st) != 0 || S_ISREG(st.st_mode);
  // Earlier runs may have left their own end lines in the same file. With an offset of 5000, only
  // bytes from 5000 on are searched; a file no longer than that has no end line from this run.
  const size_t offset = t.timeline_offset > 0 ? static_cast<size_t>(t.timeline_offset) : 0;
  if (regular && (!read_file(t.timeline, &text) ||
                  !timeline_has_end(offset < text.size() ? text.substr(offset) : "", t.port, t.direction))) {
    const std::string why = why_not_stored(log_text, "timeline: ", t.timeline);
    // With no sign against the station, the check goes on to the metrics instead of returning.
    if (!why.empty()) return not_stored(t, "timeline", t.timeline, why);
  }
  if (!t.metrics.empty() && (!read_file(t.metrics, &text) || !metrics_finished(text))) {
    const std::string why = why_not_stored(log_text, "metrics: ", t.metrics);
    if (!why.empty()) return not_stored(t, "metrics", t.metrics, why);
  }
  return "";
}

bool load_test_report(const test_files& t, burnin_report* r, const note_reason& note, bool* station) {
  pair_cause cause;
  std::string why;
  if (load_report(t.report, t.which, r, &cause, &why)) {
    const std::string lost = file_not_stored(t);
    if (!lost.empty()) {
      // The report stays usable although another file was lost, so the function still returns
      // true. *station is only ever set, never cleared, so the caller must initialise it.
      note(pair_cause::station_storage, lost);
      *station = true;
    }
    return true;
  }
  // A report that exists but cannot be parsed keeps its own cause; the station is considered only
  // for a missing one.
  const std::string lost = cause == pair_cause::report_missing ? report_not_stored(t) : "";
  if (!lost.empty()) {
    note(pair_cause::station_storage, lost);
    *station = true;
  } else {
    note(cause, why);
  }
  return false;
}

std::string station_room(const std::string& report, const std::string& metrics, const char* timeline) {
  char err[600];
  if (check_file_writable(report.c_str(), err, sizeof(err), report_json_size_bound()) != 0)
    return std::string("the tests' reports: ") + err;
  if (!metrics.empty() && check_file_writable(metrics.c_str(), err, sizeof(err), METRICS_TEXT_MAX) != 0)
    return std::string("the tests' metrics: ") + err;
  // Appended to, never replaced: a FIFO or a device takes lines whatever its folder holds.
  struct stat st;
  // A timeline that is not there yet would be created in that folder, so it needs room as a
  // regular file does.
  if (timeline != nullptr && (stat(timeline, &st) != 0 || S_ISREG(st.st_mode))) {
    const std::string full = no_room_for(timeline);
    if (!full.empty()) return std::string("the tests' timeline: ") + timeline + ": " + full;
  }
  return "";
}

std::string refused_at_start(const test_files& t, const std::string& log_text) {
  // The report's own refusal is report_not_stored's; these end the test before its bring-up too.
  const struct {
    const char* what;
    const char* prefix;
    // A reference into t, so the table must not outlive the test_files it was made from.
    const std::string& path;
  } files[] = {{"timeline", "timeline: ", t.timeline}, {"metrics", "metrics: ", t.metrics}};
  for (const auto& f : files) {
    if (f.path.empty()) continue;
    const std::string complaint = storage_complaint(log_text, f.prefix);
    // Only the test's own words count here; a full folder alone is not taken as a refusal. The
    // timeline is asked first and wins when both were refused.
    if (!complaint.empty()) return not_stored(t, f.what, f.path, complaint.substr(complaint.rfind(": ") + 2));
  }
  return "";
}

void note_start_failure(const test_files& t, pair_cause cause, const note_reason& note) {
  // The station's reasons are tried before the test's own, since a lost report would otherwise
  // read as a plain failure to start.
  std::string lost = report_not_stored(t);
  if (lost.empty()) {
    std::string log_text;
    read_file(t.log, &log_text);
    lost = refused_at_start(t, log_text);
  }
  if (!lost.empty())
    note(pair_cause::station_storage, lost);
  else
    note(cause, start_failure_text(t.which, t.port, t.report));
}
