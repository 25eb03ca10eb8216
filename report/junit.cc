/*
 * Produces JUnit XML and the values that go into it. A suite is filled in first, either by
 * test_junit_suite from one test's report or by a caller, and junit_document then turns it into
 * text. Escaping happens at that last step, so the suite and its cases hold raw bytes, and text
 * escaped earlier would be escaped twice. Log output takes its own way: junit_file_tail reads the
 * end of a file and junit_log_tail trims it to whole lines where it can.
 */
#include "report/junit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/utf8_text.h"

namespace {

std::string seconds_text(double s) {
  char text[32];
  // Negative durations, and NaN, which fails the comparison, are written as 0.000.
  snprintf(text, sizeof(text), "%.3f", s > 0 ? s : 0.0);
  return text;
}

std::string attr(const std::string& text) { return junit_escape(text, true); }

// Where a character begins at or after at: continuation bytes are passed over.
size_t character_start(const std::string& s, size_t at) {
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at++;
  return at;
}

}  // namespace

std::string junit_escape(const std::string& bytes, bool attribute) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Works through the input in runs of valid UTF-8; the loop below can then look ahead within a
    // run without meeting a broken sequence.
    const size_t valid = utf8_valid_length(bytes.data() + i, bytes.size() - i);
    for (size_t k = i; k < i + valid; k++) {
      const char c = bytes[k];
      const auto u = static_cast<unsigned char>(c);
      // Each continue in this switch moves the for loop to the next byte, past the
      // control-character test and the plain copy below.
      switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&apos;"; continue;
        // A reader turns a carriage return into a line end, and in an attribute all three into
        // spaces: as references they come back as they were.
        case '\r': out += "&#13;"; continue;
        case '\n': out += attribute ? "&#10;" : "\n"; continue;
        case '\t': out += attribute ? "&#9;" : "\t"; continue;
        default: break;
      }
      // XML 1.0 has no way to hold the remaining control characters, not even as references, so
      // they are dropped.
      if (u < 0x20) continue;
      // U+FFFE and U+FFFF (EF BF BE, EF BF BF): UTF-8, but no character XML may hold.
      if (u == 0xEF && k + 2 < i + valid && static_cast<unsigned char>(bytes[k + 1]) == 0xBF &&
          (static_cast<unsigned char>(bytes[k + 2]) & 0xFE) == 0xBE) {
        // Together with the loop's own k++ this passes over all three bytes of the character.
        k += 2;
        continue;
      }
      out += c;
    }
    i += valid;
    if (i < bytes.size()) {
      // One offending byte becomes U+FFFD and the scan resumes right after it, so 61 FF 62 keeps
      // both letters. The step of one byte also moves the loop on when the valid run is empty.
      out += "\xEF\xBF\xBD";
      i++;
    }
  }
  return out;
}

std::string junit_timestamp(const struct timespec& t) {
  // gmtime_r gives UTC, which the fixed +00:00 relies on; the fraction of a second is dropped.
  struct tm tm;
  const time_t s = t.tv_sec;
  gmtime_r(&s, &tm);
  char text[40];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return text;
}

std::string junit_document(const junit_suite& suite) {
  // The totals stand in the opening tags, so they are counted before any case is written.
  int failures = 0, errors = 0;
  for (const junit_case& c : suite.cases) {
    failures += c.outcome == junit_outcome::failure ? 1 : 0;
    errors += c.outcome == junit_outcome::error ? 1 : 0;
  }
  const std::string time_text = seconds_text(suite.seconds);
  const std::string counts = "tests=\"" + std::to_string(suite.cases.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                             "\" skipped=\"0\"";
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites " + counts + " time=\"" + time_text + "\">\n";
  x += "  <testsuite name=\"" + attr(suite.name) + "\" " + counts + " time=\"" + time_text +
       "\" timestamp=\"" + junit_timestamp(suite.start) + "\" hostname=\"" + attr(suite.hostname) + "\">\n";
  x += "    <properties>\n";
  for (const auto& p : suite.properties)
    x += "      <property name=\"" + attr(p.first) + "\" value=\"" + attr(p.second) + "\"/>\n";
  x += "    </properties>\n";
  for (const junit_case& c : suite.cases) {
    // Cases have no duration of their own, so each one carries the suite's.
    x += "    <testcase classname=\"" + attr(suite.classname) + "\" name=\"" + attr(c.name) + "\" time=\"" +
         time_text + "\"";
    const bool failed = c.outcome != junit_outcome::passed;
    if (!failed && c.system_out.empty()) {
      x += "/>\n";
      continue;
    }
    x += ">\n";
    if (failed) {
      std::string all;
      for (const auto& line : c.lines) all += (all.empty() ? "" : "\n") + line;
      const std::string element = c.outcome == junit_outcome::error ? "error" : "failure";
      // The message attribute takes the first line alone, and the element's text takes them all.
      x += "      <" + element + " message=\"" + attr(c.lines.empty() ? std::string() : c.lines[0]) +
           "\" type=\"" + attr(c.type) + "\">" + junit_escape(all, false) + "</" + element + ">\n";
    }
    if (!c.system_out.empty()) x += "      <system-out>" + junit_escape(c.system_out, false) + "</system-out>\n";
    x += "    </testcase>\n";
  }
  x += "  </testsuite>\n</testsuites>\n";
  return x;
}

std::string junit_log_tail(const std::string& bytes, bool starts_output) {
  // When the bytes do not start the output, the first one is only there to show whether the next
  // begins a line; alone, it leaves nothing to keep.
  if (bytes.empty() || (!starts_output && bytes.size() == 1)) return "";
  size_t from = 0;
  bool at_line_start = starts_output;
  if (!starts_output || bytes.size() > JUNIT_TAIL_BYTES) {
    // With one byte more than JUNIT_TAIL_BYTES, from is 1 and byte 0 tells whether a line begins
    // there. A shorter piece also starts at 1, leaving out that extra byte.
    from = bytes.size() > JUNIT_TAIL_BYTES ? bytes.size() - JUNIT_TAIL_BYTES : 1;
    at_line_start = bytes[from - 1] == '\n';
  }
  if (!at_line_start) {
    const size_t next = bytes.find('\n', from);
    // A line cut at its front is dropped if another follows it. Otherwise its remainder is kept,
    // starting at a whole character.
    from = next != std::string::npos && next + 1 < bytes.size() ? next + 1 : character_start(bytes, from);
  }
  // The last lines: a line end at the very end closes the last line and begins none.
  int lines = 0;
  size_t end = bytes.size();
  if (end > from && bytes[end - 1] == '\n') end--;
  // Counts line ends backwards. With a limit of 2, "a\nb\nc\n" is searched from index 5; the
  // second line end found is at index 1, so from becomes 2 and "b\nc\n" is kept.
  for (size_t at = end; at > from; at--) {
    if (bytes[at - 1] != '\n') continue;
    if (++lines == JUNIT_TAIL_LINES) {
      from = at;
      break;
    }
  }
  return bytes.substr(from);
}

std::string junit_file_tail(const char* path) {
  // A path whose last component is a symbolic link fails to open and gives an empty text, as a
  // missing file does.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  struct stat st;
  std::string bytes;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One byte more than is kept: whether the kept part begins a line.
    const off_t want = static_cast<off_t>(JUNIT_TAIL_BYTES + 1);
    // The window is fixed by the size seen here, so output appended later is not read.
    const off_t from = st.st_size > want ? st.st_size - want : 0;
    bytes.resize(static_cast<size_t>(st.st_size - from));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = pread(fd, &bytes[got], bytes.size() - got, from + static_cast<off_t>(got));
      // An error or an early end, as when the file has shrunk, stops the reading; the resize below
      // keeps just the bytes that arrived.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    // An offset of 0 means that the bytes start the output, so no leading byte is to be discarded.
    bytes = junit_log_tail(bytes, from == 0);
  }
  close(fd);
  return bytes;
}

std::string junit_class(const char* given, const char* const* tags, int tag_count, const char* program) {
  if (given != nullptr) return given;
  for (int i = 0; i < tag_count; i++) {
    const char* eq = strchr(tags[i], '=');
    // Tags with an empty value are passed over: "a=" followed by "b=x" gives "x". A given class is
    // returned before this, even if it is empty.
    if (eq != nullptr && eq[1] != '\0') return eq + 1;
  }
  return program;
}

bool junit_class_is_valid(const char* value, char* error, size_t size) {
  const long bad = utf8_first_invalid(value);
  if (value[0] == '\0') {
    snprintf(error, size, "bad value for --junit-class: empty");
    return false;
  }
  // bad is an index from 0, and the message counts bytes from 1.
  if (bad >= 0) {
    snprintf(error, size, "bad value for --junit-class: not UTF-8 text from byte %ld (0x%02x)", bad + 1,
             static_cast<unsigned char>(value[bad]));
    return false;
  }
  for (const char* p = value; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // The tests run left to right and stop at the terminating NUL, so p[2] is not read unless p[1]
    // is 0xBF.
    const bool noncharacter = c == 0xEF && static_cast<unsigned char>(p[1]) == 0xBF &&
                              (static_cast<unsigned char>(p[2]) & 0xFE) == 0xBE;
    if (c < 0x20 || c == 0x7F || noncharacter) {
      snprintf(error, size, "bad value for --junit-class: %s at byte %ld",
               noncharacter ? "a character XML cannot hold" : "a control character",
               static_cast<long>(p - value) + 1);
      return false;
    }
  }
  // The length is in bytes, not characters, and a value of exactly MAX_TAG_VALUE bytes is
  // accepted.
  if (strlen(value) > static_cast<size_t>(MAX_TAG_VALUE)) {
    snprintf(error, size, "bad value for --junit-class: longer than %d bytes", MAX_TAG_VALUE);
    return false;
  }
  return true;
}

std::string junit_host_name() {
  char name[256] = {};
  // The last byte stays zero, so the name is terminated even if a long one was cut.
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

junit_suite test_junit_suite(const burnin_report& r, int exit_status, const std::string& classname,
                             const std::string& hostname) {
  const bool transmit = r.mode == 2;
  const std::string interface(r.interface, strnlen(r.interface, sizeof(r.interface)));
  junit_suite s;
  s.name = "canburnin";
  s.classname = classname;
  s.hostname = hostname;
  s.start = r.start;
  s.seconds = r.duration_s;
  s.properties = {{"version", std::string(r.version, strnlen(r.version, sizeof(r.version)))},
                  {"test", transmit ? "transmit" : "receive"},
                  {"interface", interface},
                  {"bitrate_bps", std::to_string(r.bitrate_bps)},
                  {"ended", report_end_name(r.ended)},
                  {"exit_status", std::to_string(exit_status)},
                  {"total", std::to_string(r.total)}};
  if (transmit) {
    s.properties.push_back({"not_sent", std::to_string(r.not_sent)});
  } else {
    s.properties.push_back({"error_frames", std::to_string(r.error_frames)});
    s.properties.push_back({"warning_frames", std::to_string(r.warning_frames)});
  }
  // The count is forced into 0 to MAX_TAGS before it indexes the fixed arrays of the report.
  const int tag_count = r.tag_count < 0 ? 0 : r.tag_count > MAX_TAGS ? MAX_TAGS : r.tag_count;
  for (int i = 0; i < tag_count; i++)
    s.properties.push_back({std::string("tag:") + std::string(r.tag_key[i], strnlen(r.tag_key[i], MAX_TAG_KEY + 1)),
                            std::string(r.tag_value[i], strnlen(r.tag_value[i], MAX_TAG_VALUE + 1))});

  junit_case c;
  c.name = std::string(transmit ? "transmit " : "receive ") + interface;
  c.outcome = junit_outcome::passed;
  // The reasons gathered in c.lines decide the outcome: none leaves the case passed. A failed
  // bring-up with exit status 2 gives two lines, the failure first, which junit_document uses as
  // the message.
  if (r.ended == report_end::failure) {
    const std::string line(r.failure, strnlen(r.failure, sizeof(r.failure)));
    c.lines.push_back((r.bringup_failed ? "the port could not be brought up: " : "the test ended by a failure: ") +
                      line);
  }
  if (transmit && r.not_sent > 0)
    c.lines.push_back(std::to_string(r.not_sent) + " frames accepted by the kernel on " + interface +
                      " were never sent");
  if (exit_status != 0) c.lines.push_back("the test ended with status " + std::to_string(exit_status));
  if (!c.lines.empty()) {
    // The outcome is an error when the port never came up; other reasons, including a nonzero exit
    // status alone, make it a failure.
    const bool error = r.ended == report_end::failure && r.bringup_failed;
    c.outcome = error ? junit_outcome::error : junit_outcome::failure;
    c.type = error ? "bringup" : "FAIL";
  }
  s.cases.push_back(c);
  return s;
}
