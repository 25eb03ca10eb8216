// The JUnit file as its readers take it: text escaped so that any bytes stay well-formed XML,
// counts that add up, a log's tail cut at a line start, and a single test's case.
#include "report/junit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/utf8_text.h"

namespace {

// Well-formed XML 1.0 as far as this writer goes: UTF-8 without the characters XML cannot hold,
// elements that close in order, attributes quoted, references that are known. "" when it is,
// else what is wrong and where.
std::string xml_fault(const std::string& x) {
  // The whole text is checked first, so the scans below can compare single bytes and three-byte
  // patterns without meeting a broken sequence.
  if (utf8_valid_length(x.data(), x.size()) != x.size()) return "not UTF-8";
  for (size_t i = 0; i < x.size(); i++) {
    const auto c = static_cast<unsigned char>(x[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return "control character at " + std::to_string(i);
    // The mask 0xFE takes the last bytes BE and BF together, which are U+FFFE and U+FFFF. U+FFFD
    // ends in BD, and BD & FE is BC, so the replacement character passes.
    if (c == 0xEF && i + 2 < x.size() && static_cast<unsigned char>(x[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(x[i + 2]) & 0xFE) == 0xBE)
      return "noncharacter at " + std::to_string(i);
  }
  // The position is an offset into x, not into a tag. A reference cut off by the end of the text
  // compares unequal, since compare then sees fewer bytes than r has.
  auto reference_ok = [&](size_t at) {
    for (const char* r : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#9;", "&#10;", "&#13;"})
      if (x.compare(at, strlen(r), r) == 0) return true;
    return false;
  };
  // Names of the elements still open, innermost last; a closing tag must match the last one.
  std::vector<std::string> open;
  // The declaration has no closing tag, so it is stepped over rather than pushed as an element
  // that would never close.
  size_t i = x.compare(0, 5, "<?xml") == 0 ? x.find("?>") + 2 : 0;
  while (i < x.size()) {
    if (x[i] == '&') {
      if (!reference_ok(i)) return "bad reference at " + std::to_string(i);
      // Only the & is passed here; the rest of the reference holds no markup character and goes by
      // as plain text.
      i++;
      continue;
    }
    if (x[i] == '>') return "stray > at " + std::to_string(i);
    if (x[i] != '<') {
      i++;
      continue;
    }
    // The first > ends the tag even inside quotes, so a bare > in a value is a fault too: <a
    // b="x>y"> gives the tag a b="x, which is then reported as unquoted.
    const size_t end = x.find('>', i);
    if (end == std::string::npos) return "unclosed tag at " + std::to_string(i);
    std::string tag = x.substr(i + 1, end - i - 1);
    if (tag.empty()) return "empty tag";
    if (tag[0] == '/') {
      if (open.empty() || open.back() != tag.substr(1)) return "</" + tag.substr(1) + "> closes nothing open";
      open.pop_back();
    } else {
      // The slash of a self-closing tag is taken off before the attributes are read, and the name
      // is not pushed below because nothing will close it.
      const bool empty = tag.back() == '/';
      if (empty) tag.pop_back();
      const std::string name = tag.substr(0, tag.find(' '));
      // Attributes: name="value" pairs, the values free of < and & that is no reference.
      for (size_t p = name.size(); p < tag.size();) {
        if (tag[p] == ' ') {
          p++;
          continue;
        }
        const size_t eq = tag.find("=\"", p);
        if (eq == std::string::npos) return "attribute without a value in <" + name + ">";
        const size_t close = tag.find('"', eq + 2);
        if (close == std::string::npos) return "unquoted attribute in <" + name + ">";
        for (size_t k = eq + 2; k < close; k++) {
          if (tag[k] == '<') return "< in an attribute of <" + name + ">";
          // tag begins one byte after the < at i, so offset k in the tag is i + 1 + k in x.
          if (tag[k] == '&' && !reference_ok(i + 1 + k)) return "bad reference in <" + name + ">";
        }
        p = close + 1;
      }
      if (!empty) open.push_back(name);
    }
    i = end + 1;
  }
  // Whatever is left on the stack was never closed; the innermost one is named.
  return open.empty() ? "" : "<" + open.back() + "> never closed";
}

// The value of attribute name in the first element that starts with start.
std::string attribute(const std::string& x, const std::string& start, const std::string& name) {
  // Callers end start with a space, as in "<testsuite ", so that it does not match "<testsuites ".
  const size_t at = x.find(start);
  if (at == std::string::npos) return "(no " + start + ")";
  const size_t end = x.find('>', at);
  // The leading space keeps name from matching inside classname. A hit beyond the end of this tag
  // belongs to a later element and counts as absent.
  const size_t a = x.find(" " + name + "=\"", at);
  if (a == std::string::npos || a > end) return "(no " + name + ")";
  // Three more than the name: the space before it, the = and the opening quote. The value is
  // returned still escaped, so expectations are written with references.
  const size_t from = a + name.size() + 3;
  return x.substr(from, x.find('"', from) - from);
}

TEST(JunitEscape, AnyBytesBecomeTextXmlCanHold) {
  // Each input has two expected texts, for element content and for an attribute. Every malformed
  // byte becomes its own U+FFFD, so a three-byte surrogate gives three, while control characters
  // and U+FFFE or U+FFFF vanish without a replacement. DEL (0x7f) is kept. The control character
  // input gives its length because it contains a NUL.
  struct {
    const char* what;
    std::string in;
    std::string element;
    std::string attribute;
  } cases[] = {
      {"markup", "a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"line ends and tabs", "a\tb\nc\r\n", "a\tb\nc&#13;\n", "a&#9;b&#10;c&#13;&#10;"},
      {"control characters", std::string("a\x01\x1b[K\x7f\0b", 8), "a[K\x7f" "b", "a[K\x7f" "b"},
      {"UTF-8 kept", "\xc2\xb5s \xe2\x82\xac \xf0\x9f\x94\x8c", "\xc2\xb5s \xe2\x82\xac \xf0\x9f\x94\x8c",
       "\xc2\xb5s \xe2\x82\xac \xf0\x9f\x94\x8c"},
      {"a stray byte", "a\xff" "b", "a\xef\xbf\xbd" "b", "a\xef\xbf\xbd" "b"},
      {"a sequence cut short at the end", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"an overlong form", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"U+FFFE and U+FFFF", "a\xef\xbf\xbe\xef\xbf\xbf" "b\xef\xbf\xbd", "ab\xef\xbf\xbd", "ab\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(junit_escape(c.in, false), c.element) << c.what;
    // An XML reader turns a raw tab or line end in an attribute into a space, so these must be
    // references there. A carriage return needs one in element text as well, or the reader would
    // fold it into the line end.
    EXPECT_EQ(junit_escape(c.in, true), c.attribute) << c.what;
  }
}

TEST(JunitDocument, CountsAddUpAndEveryByteStaysWellFormed) {
  junit_suite s;
  s.name = "canburnin-pair";
  s.classname = "serial <A&1>";
  s.hostname = "bench\"1\x01";
  s.start = {1798869662, 900000000};  // 2027-01-02T06:01:02.9Z
  s.seconds = 3.5;
  s.properties = {{"tag:serial", "A<1>\n"}, {"bad\xff", "\xef\xbf\xbe"}};
  // Bytes 1 to 255 in order: control characters, all the markup characters, and high bytes that
  // are not UTF-8 in this sequence.
  std::string all_bytes;
  for (int b = 1; b < 256; b++) all_bytes += static_cast<char>(b);
  // Two passed, one failure and one error: the counts expected below are 4 tests, 1 failure and 1
  // error.
  s.cases = {
      {"can0 -> can1", junit_outcome::passed, {}, "", ""},
      {"can1 -> can0", junit_outcome::failure, {"first <reason>\x02", "second"}, "FAIL", "log\x1b[K\n" + all_bytes},
      {"can0 -> can2", junit_outcome::error, {"could not start"}, "station", ""},
      {"can2 -> can0", junit_outcome::passed, {}, "", "sent 5\n"},
  };
  const std::string x = junit_document(s);
  // Fatal, because the searches below only mean something in a well-formed document.
  ASSERT_EQ(xml_fault(x), "") << x;
  for (const char* element : {"<testsuites ", "<testsuite "}) {
    EXPECT_EQ(attribute(x, element, "tests"), "4") << element;
    EXPECT_EQ(attribute(x, element, "failures"), "1") << element;
    EXPECT_EQ(attribute(x, element, "errors"), "1") << element;
    EXPECT_EQ(attribute(x, element, "skipped"), "0") << element;
    EXPECT_EQ(attribute(x, element, "time"), "3.500") << element;
  }
  // The 900000000 ns of the start are dropped, not rounded up to the next second.
  EXPECT_EQ(attribute(x, "<testsuite ", "timestamp"), "2027-01-02T06:01:02+00:00");
  EXPECT_EQ(attribute(x, "<testsuite ", "hostname"), "bench&quot;1");
  EXPECT_EQ(attribute(x, "<testcase ", "classname"), "serial &lt;A&amp;1&gt;");
  EXPECT_NE(x.find("<property name=\"tag:serial\" value=\"A&lt;1&gt;&#10;\"/>"), std::string::npos) << x;
  // A passed case with no output closes at once; one with output holds it.
  EXPECT_NE(x.find("name=\"can0 -&gt; can1\" time=\"3.500\"/>"), std::string::npos) << x;
  EXPECT_NE(x.find("name=\"can2 -&gt; can0\" time=\"3.500\">\n      <system-out>sent 5\n</system-out>\n"
                   "    </testcase>"),
            std::string::npos) << x;
  // The message holds only the first line, while the element's text joins all of them with line
  // ends. The \x02 and the escape byte are gone from both texts.
  EXPECT_NE(x.find("<failure message=\"first &lt;reason&gt;\" type=\"FAIL\">first &lt;reason&gt;\nsecond</failure>\n"
                   "      <system-out>log[K\n"),
            std::string::npos) << x;
  EXPECT_NE(x.find("<error message=\"could not start\" type=\"station\">could not start</error>"), std::string::npos);
}

std::string numbered_lines(int from, int to, const std::string& body) {
  std::string s;
  for (int i = from; i <= to; i++) s += "line " + std::to_string(i) + body + "\n";
  return s;
}

TEST(JunitLogTail, KeepsTheLastLinesFromALineStart) {
  const std::string wide(100, 'x');  // lines of 108 bytes: 37 whole ones in the bytes kept
  std::string euros;
  for (int i = 0; i < 2000; i++) euros += "\xe2\x82\xac";  // one line of 6000 bytes
  struct {
    const char* what;
    std::string bytes;
    bool starts_output;
    std::string tail;
  } cases[] = {
      {"nothing", "", true, ""},
      {"a short log whole", "a\nb\n", true, "a\nb\n"},
      {"a last line without its end", "a\nb", true, "a\nb"},
      {"the last 40 lines", numbered_lines(1, 50, ""), true, numbered_lines(11, 50, "")},
      {"the last bytes, from the first whole line", numbered_lines(1, 60, wide), true,
       numbered_lines(24, 60, wide)},
      {"a part that begins a line", "\n" + numbered_lines(1, 3, ""), false, numbered_lines(1, 3, "")},
      {"a part that begins within a line", "x" + numbered_lines(1, 3, ""), false, numbered_lines(2, 3, "")},
      {"one line longer than all kept, from a character start", "a\n" + euros, true, euros.substr(6000 - 4095)},
  };
  for (const auto& c : cases) {
    const std::string tail = junit_log_tail(c.bytes, c.starts_output);
    EXPECT_EQ(tail, c.tail) << c.what;
    EXPECT_LE(tail.size(), JUNIT_TAIL_BYTES) << c.what;
    EXPECT_EQ(utf8_valid_length(tail.data(), tail.size()), tail.size()) << c.what;
  }
}

TEST(JunitLogTail, ReadsTheEndOfAFile) {
  // An array rather than a literal, since mkstemp writes the chosen name over the X characters.
  char path[] = "/tmp/junit_test.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string log = numbered_lines(1, 400, " of the log");
  ASSERT_EQ(write(fd, log.data(), log.size()), static_cast<ssize_t>(log.size()));
  close(fd);
  // Forty short lines stay well below the byte limit, so here the line limit decides: 361 to 400.
  EXPECT_EQ(junit_file_tail(path), numbered_lines(361, 400, " of the log"));
  // Where the part read begins a line is known from the byte before it.
  const std::string exact = "a\n" + std::string(JUNIT_TAIL_BYTES - 1, 'y') + "\n";
  FILE* f = fopen(path, "w");
  ASSERT_NE(f, nullptr);
  fwrite(exact.data(), 1, exact.size(), f);
  fclose(f);
  // The y line with its end is exactly JUNIT_TAIL_BYTES long, so it is kept whole only if the line
  // end just before it is seen.
  EXPECT_EQ(junit_file_tail(path), exact.substr(2));
  unlink(path);
  // A file that is not there gives an empty tail, not an error.
  EXPECT_EQ(junit_file_tail(path), "");
}

TEST(JunitClass, GivenThenTheFirstTagThenTheProgram) {
  // The first tag has an empty value and is passed over, so the class comes from serial; station
  // counts only when it is the first with a value.
  const char* tags[] = {"empty=", "serial=A1234", "station=7"};
  EXPECT_EQ(junit_class("rack-3", tags, 3, "canburnin"), "rack-3");
  EXPECT_EQ(junit_class(nullptr, tags, 3, "canburnin"), "A1234");
  EXPECT_EQ(junit_class(nullptr, tags + 2, 1, "canburnin"), "7");
  EXPECT_EQ(junit_class(nullptr, tags, 1, "canburnin"), "canburnin");
  EXPECT_EQ(junit_class(nullptr, nullptr, 0, "canburnin-pair"), "canburnin-pair");

  char error[160];
  EXPECT_TRUE(junit_class_is_valid("serial \xc2\xb5 <1>", error, sizeof(error)));
  // The longest value allowed; one byte more is in the refused table.
  EXPECT_TRUE(junit_class_is_valid(std::string(MAX_TAG_VALUE, 'x').c_str(), error, sizeof(error)));
  // Byte positions in the messages count from 1, and a refused character is named by its first
  // byte. Tabs and DEL are refused here although junit_escape can write both.
  struct {
    std::string value;
    const char* refusal;
  } refused[] = {
      {"", "bad value for --junit-class: empty"},
      {"ab\xfc", "bad value for --junit-class: not UTF-8 text from byte 3 (0xfc)"},
      {"a\tb", "bad value for --junit-class: a control character at byte 2"},
      {"a\x7f", "bad value for --junit-class: a control character at byte 2"},
      {"a\xef\xbf\xbf", "bad value for --junit-class: a character XML cannot hold at byte 2"},
      {std::string(MAX_TAG_VALUE + 1, 'x'), "bad value for --junit-class: longer than 128 bytes"},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(junit_class_is_valid(r.value.c_str(), error, sizeof(error))) << r.refusal;
    EXPECT_STREQ(error, r.refusal);
  }
}

std::unique_ptr<burnin_report> test_report(int mode, const char* interface) {
  auto r = std::make_unique<burnin_report>();
  snprintf(r->version, sizeof(r->version), "1.03");
  snprintf(r->interface, sizeof(r->interface), "%s", interface);
  r->mode = mode;
  r->start = {1798869662, 0};
  r->duration_s = 2.25;
  // Mode 2 transmits and ends by its time, mode 1 receives until a signal; a report from here
  // therefore passes until a test changes it.
  r->ended = mode == 2 ? report_end::time : report_end::signal;
  r->total = 1000;
  return r;
}

TEST(TestJunit, PassesOnlyWhenTheTestEndedAsItShould) {
  // The lines come in a fixed order: how the test ended, frames never sent, then a status other
  // than 0. Any one of them is enough to fail, so 7 unsent frames fail a test whose status is 0. A
  // failed bring-up is an error instead of a failure.
  struct {
    const char* what;
    int mode;
    const char* interface;
    report_end ended;
    bool bringup_failed;
    uint64_t not_sent;
    int status;
    const char* name;
    const char* element;  // "" when it passes
    std::vector<std::string> lines;
  } cases[] = {
      {"a transmit test to its time", 2, "can0", report_end::time, false, 0, 0, "transmit can0", "", {}},
      {"a receive test stopped by a signal", 1, "any", report_end::signal, false, 0, 0, "receive any", "", {}},
      {"frames never sent", 2, "can0", report_end::time, false, 7, 0, "transmit can0", "failure",
       {"7 frames accepted by the kernel on can0 were never sent"}},
      {"a fatal end", 2, "can0", report_end::failure, false, 3, 1, "transmit can0", "failure",
       {"the test ended by a failure: do_tx: error: -1", "3 frames accepted by the kernel on can0 were never sent",
        "the test ended with status 1"}},
      {"a report it could not store", 1, "can1", report_end::signal, false, 0, 1, "receive can1", "failure",
       {"the test ended with status 1"}},
      {"a port that could not be brought up", 1, "nosuch0", report_end::failure, true, 0, 1, "receive nosuch0",
       "error", {"the port could not be brought up: do_tx: error: -1", "the test ended with status 1"}},
  };
  for (const auto& c : cases) {
    auto r = test_report(c.mode, c.interface);
    r->ended = c.ended;
    r->bringup_failed = c.bringup_failed;
    r->not_sent = c.not_sent;
    // Set in every case, even the passing ones, to show that the text is used only when the end
    // was a failure.
    snprintf(r->failure, sizeof(r->failure), "do_tx: error: -1");
    const junit_suite s = test_junit_suite(*r, c.status, "A1234", "bench-1");
    ASSERT_EQ(s.cases.size(), 1u) << c.what;
    EXPECT_EQ(s.cases[0].name, c.name) << c.what;
    EXPECT_EQ(s.cases[0].lines, c.lines) << c.what;
    const std::string x = junit_document(s);
    ASSERT_EQ(xml_fault(x), "") << x;
    EXPECT_EQ(attribute(x, "<testsuite ", "name"), "canburnin") << c.what;
    EXPECT_EQ(attribute(x, "<testsuite ", "timestamp"), "2027-01-02T06:01:02+00:00") << c.what;
    EXPECT_EQ(attribute(x, "<testsuite ", "time"), "2.250") << c.what;
    EXPECT_EQ(attribute(x, "<testcase ", "classname"), "A1234") << c.what;
    EXPECT_EQ(attribute(x, "<testsuite ", "failures"), strcmp(c.element, "failure") == 0 ? "1" : "0") << c.what;
    EXPECT_EQ(attribute(x, "<testsuite ", "errors"), strcmp(c.element, "error") == 0 ? "1" : "0") << c.what;
    EXPECT_NE(x.find("<property name=\"exit_status\" value=\"" + std::to_string(c.status) + "\"/>"),
              std::string::npos) << x;
    if (c.element[0] != '\0') {
      // The message can be compared with the plain line because none of these lines has a
      // character that is escaped.
      EXPECT_EQ(attribute(x, std::string("<") + c.element + " ", "message"), c.lines[0]) << c.what;
    }
  }
}

TEST(TestJunit, TheBoundHoldsTheFullestDocument) {
  auto r = test_report(2, "");
  // Each & grows to five bytes, each < to four and each quote to six. The last byte of each array
  // is left alone so that the text still ends.
  memset(r->interface, '&', sizeof(r->interface) - 1);
  memset(r->failure, '<', sizeof(r->failure) - 1);
  memset(r->version, '"', sizeof(r->version) - 1);
  // With unsent frames and status 255 this gives all three failure lines, and the first is written
  // twice, as message and as text.
  r->ended = report_end::failure;
  r->not_sent = UINT64_MAX;
  r->total = UINT64_MAX;
  r->tag_count = MAX_TAGS;
  for (int i = 0; i < MAX_TAGS; i++) {
    memset(r->tag_key[i], 'k', MAX_TAG_KEY);
    memset(r->tag_value[i], '&', MAX_TAG_VALUE);
  }
  const std::string x = junit_document(
      test_junit_suite(*r, 255, std::string(MAX_TAG_VALUE, '\''), std::string(255, '&')));
  EXPECT_EQ(xml_fault(x), "");
  EXPECT_LE(x.size(), TEST_JUNIT_SIZE_BOUND);
}

}  // namespace
