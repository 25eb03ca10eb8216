/*
 * Covers the steps around the tests: finding a neighbouring program, getting a folder, turning a
 * test's report into a cause or a sentence, and filing the verdict. A report goes from disk to
 * text to a burnin_report, and a failure on the way becomes text for the operator. The verdict's
 * files go through one store function passed in by the caller, and their contents follow a status
 * that may change midway. The last PASS's time travels from one metrics file into the next, so its
 * writer and its reader must agree on the series name and the labels.
 */
#include "pair/session.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pair/run.h"
#include "report/report_file.h"

std::string sibling_program(const char* name) {
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is kept back for it. If the link leads to
  // /opt/bin/canburnin-pair, the result is /opt/bin/ followed by name.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return name;
  self[n] = '\0';
  std::string dir(self);
  return dir.substr(0, dir.find_last_of('/') + 1) + name;
}

bool make_work_folder(const char* keep, std::string* dir, std::string* err) {
  if (keep != nullptr) {
    *dir = keep;
    if (mkdir(keep, 0755) != 0 && errno != EEXIST) {
      *err = std::string("cannot create ") + keep + ": " + strerror(errno);
      return false;
    }
    return true;
  }
  char tmpl[] = "/tmp/canburnin-pair.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array, and the
  // folder it makes is open to this user alone.
  if (mkdtemp(tmpl) == nullptr) {
    *err = std::string("cannot create a temporary folder: ") + strerror(errno);
    return false;
  }
  *dir = tmpl;
  return true;
}

bool load_report(const std::string& path, const char* which, burnin_report* r, pair_cause* cause,
                 std::string* why) {
  std::string text;
  // The reason below quotes errno as the failed read left it, so no other call that may set errno
  // belongs between the two.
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
  // The order matters: r's fields mean something only once the parse has succeeded.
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

std::string store_file_atomically(const std::string& path, const std::string& text) {
  char err[512];
  return write_file_atomically(path.c_str(), text.data(), text.size(), err, sizeof(err)) == 0 ? "" : err;
}

// Example with report, junit and metrics at status 0: if junit cannot be stored, the status
// becomes 3, report is stored again with 3, and metrics is stored for the first time with 3. junit
// itself is not tried again.
int write_verdict_files(const std::vector<verdict_file>& files, int status,
                        const std::function<void(const std::string& reason)>& lost, const file_store& store) {
  std::vector<const verdict_file*> written;
  for (const verdict_file& f : files) {
    const std::string why = store(f.path, f.text(status));
    if (why.empty()) {
      written.push_back(&f);
      continue;
    }
    fprintf(stderr, "%s: %s\n", f.what, why.c_str());
    // The change of status happens at most once, because after it every later failure leaves
    // through here.
    if (status >= PAIR_STATION) continue;
    status = PAIR_STATION;
    // lost has to run before the files are stored again, or their new text would lack the reason.
    lost(std::string("the station could not store the verdict's ") + f.what + " file: " + why);
    for (const verdict_file* w : written) {
      const std::string again = store(w->path, w->text(status));
      if (!again.empty()) fprintf(stderr, "%s: %s\n", w->what, again.c_str());
    }
  }
  return status;
}

void draw_picture(const char* picture, std::vector<std::string> timelines, const std::string& title) {
  timelines.insert(timelines.end(), {"-o", picture, "--title", title});
  std::string err;
  if (run_program(sibling_program("canburnin-plot"), timelines, &err) != 0)
    printf("plot: no picture made: %s\n", err.c_str());
  else
    printf("plot: %s\n", picture);
}

namespace {
// Shared by run_time_metrics and previous_pass_time: a different spelling in either would lose the
// last PASS.
const char kLastPass[] = "canburnin_pair_last_pass_timestamp_seconds";
}

std::string run_time_metrics(const std::string& labels, const timespec& end, bool pass, double previous_pass) {
  char text[160];
  const double ended = static_cast<double>(end.tv_sec) + static_cast<double>(end.tv_nsec) / 1e9;
  std::string out =
      "# HELP canburnin_pair_last_run_timestamp_seconds When this verdict's run ended, in seconds since the epoch.\n"
      "# TYPE canburnin_pair_last_run_timestamp_seconds gauge\n";
  snprintf(text, sizeof(text), "canburnin_pair_last_run_timestamp_seconds{%s} %.3f\n", labels.c_str(), ended);
  out += text;
  // A run that does not pass writes the older time again, so that the next run still finds it in
  // this run's file.
  const double last_pass = pass ? ended : previous_pass;
  if (last_pass < 0) return out;
  out += std::string("# HELP ") + kLastPass + " When the last PASS of these ports ended, in seconds since the epoch.\n"
         "# TYPE " + kLastPass + " gauge\n";
  snprintf(text, sizeof(text), "%s{%s} %.3f\n", kLastPass, labels.c_str(), last_pass);
  return out + text;
}

double previous_pass_time(const std::string& text, const std::string& labels) {
  const std::string head = std::string(kLastPass) + "{" + labels + "} ";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // The match must begin a line, which passes over the HELP and TYPE lines holding the same
    // name. The first matching line with a value decides, even when that value is refused.
    if (text.compare(at, head.size(), head) == 0 && end > at + head.size()) {
      const std::string value = text.substr(at + head.size(), end - at - head.size());
      char* rest = nullptr;
      // strtod reports overflow through errno but never clears it. A NaN fails t >= 0 and an
      // infinity fails t < 1e12. "1700000000.250" is accepted; "1700000000.250 7" is not, as rest
      // stops at the space.
      errno = 0;
      const double t = strtod(value.c_str(), &rest);
      // A time the file holds in full: no trailing bytes, finite, not before the epoch.
      if (errno == 0 && rest != value.c_str() && *rest == '\0' && t >= 0 && t < 1e12) return t;
      return -1;
    }
    at = end + 1;
  }
  return -1;
}

// When the new metrics go to the same path, call this before storing them, as they replace the old
// text.
double previous_pass_time_of(const std::string& path, const std::string& labels) {
  std::string text;
  return read_file(path, &text) ? previous_pass_time(text, labels) : -1;
}
