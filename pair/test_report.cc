/*
 * Turns what a test left on disk into a parsed report, or into the text that explains why there is
 * none. The file is read whole, then parsed, and the first step that fails picks the cause and the
 * wording. The other functions word a test's end or print its log.
 */
#include "pair/test_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pair/test_process.h"

bool load_report(const std::string& path, const char* which, burnin_report* r, pair_cause* cause,
                 std::string* why) {
  std::string text;
  if (!read_file(path, &text)) {
    *cause = pair_cause::report_missing;
    *why = std::string("the ") + which + " test left no report (" + path + ": " + strerror(errno) + ")";
    return false;
  }
  char err[120];
  if (report_from_json(text.data(), text.size(), r, err, sizeof(err)) != 0) {
    *cause = pair_cause::report_unreadable;
    *why = std::string("the ") + which + " test's report is unreadable: " + err;
    return false;
  }
  return true;
}

std::string start_failure_text(const char* which, const char* port, const std::string& report) {
  const std::string head = std::string("the ") + which + " test on " + port + " could not start";
  std::string text;
  if (!read_file(report, &text)) return head + " (its log says why)";
  auto r = std::make_unique<burnin_report>();
  char err[120];
  // The report's own line is quoted only when the report parses, says the test failed while
  // bringing its port up, and gives a text. The parse comes first, so r's fields are looked at
  // only after it succeeded.
  if (report_from_json(text.data(), text.size(), r.get(), err, sizeof(err)) != 0 ||
      r->ended != report_end::failure || !r->bringup_failed || r->failure[0] == '\0')
    return head + " (its log says why)";
  return head + ": " + r->failure;
}

std::string ended_text(const burnin_report& r) {
  switch (r.ended) {
    case report_end::enter: return "Enter";
    case report_end::time: return "its time limit";
    case report_end::signal: return r.signal;
    case report_end::failure: return std::string("failure \"") + r.failure + "\"";
  }
  return "?";
}

void show_log(const char* title, const std::string& path) {
  printf("---- %s, last lines of %s:\n%s", title, path.c_str(), log_tail(path, 30).c_str());
  printf("----\n");
}
