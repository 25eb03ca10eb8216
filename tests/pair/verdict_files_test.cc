// The verdict's own files and the exit status they say, with a store that fails where a case asks.
#include "pair/verdict_files.h"
#include "pair/station.h"
#include "pair/verdict_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Each file's text is the status it was made for and the reasons the verdict had then.
struct fake_run {
  // The callback in the test below adds to this on each loss it is told of, and the text lambdas
  // read it when they are called. A text made before a loss therefore says "reasons 0" and one
  // made after it "reasons 1".
  int reasons = 0;
  std::map<std::string, std::string> stored;
  // Attempts for each path, the failed ones included, because store() counts before it decides the
  // outcome.
  std::map<std::string, int> writes;
  std::set<std::pair<std::string, int>> failing;  // (path, its nth write, from 1)

  // Each name serves as the file's name and as its path, so the messages, the stored texts and the
  // failing pairs all use the same word. The lambdas hold a pointer to this run, which has to
  // outlive the list and stay where it is.
  std::vector<verdict_file> files(const std::vector<const char*>& names) {
    std::vector<verdict_file> out;
    for (const char* name : names)
      out.push_back({name, name, [this](int status) {
                       return "status " + std::to_string(status) + ", reasons " + std::to_string(reasons);
                     }});
    return out;
  }

  // An empty string means the text was stored, anything else is the reason it was not. "no room"
  // from here is what ends the message "the station could not store the verdict's junit file: no
  // room".
  file_store store() {
    return [this](const std::string& path, const std::string& text) -> std::string {
      // The map starts a new path at 0 and the increment comes first, so the first attempt is
      // number 1. A failing attempt returns before the assignment below, which leaves the text of
      // an earlier attempt in place: in "a rewrite lost" the junit file keeps "status 0, reasons
      // 0".
      if (failing.count({path, ++writes[path]}) != 0) return "no room";
      stored[path] = text;
      return "";
    };
  }
};

// With metrics lost after a PASS, report and junit are first stored with status 0. The loss is
// then told to the callback, the status becomes 3, and both are written again with "status 3,
// reasons 1". When the report is the one lost, the files after it are still written, with the new
// status.
TEST(VerdictFiles, EveryFileStoredSaysTheStatusTheRunEndsWith) {
  const std::vector<const char*> all = {"report", "junit", "metrics"};
  const struct {
    const char* name;
    std::vector<const char*> asked;
    int status;
    std::set<std::pair<std::string, int>> failing;
    int final_status;
    // A lost file is absent here. Its failure is set for the first attempt alone, so a second
    // attempt would have stored it: the absence also shows that a lost file is not tried again.
    std::map<std::string, std::string> stored;
    // Empty where the status was already PAIR_STATION or PAIR_STOPPED: the loss is then not told
    // to the callback, so the stored texts keep "reasons 0".
    std::vector<std::string> lost;
  } cases[] = {
      {"all stored", all, PAIR_PASS, {}, PAIR_PASS,
       {{"report", "status 0, reasons 0"}, {"junit", "status 0, reasons 0"}, {"metrics", "status 0, reasons 0"}},
       {}},
      // The last file: those before it are written again.
      {"metrics lost after a PASS", all, PAIR_PASS, {{"metrics", 1}}, PAIR_STATION,
       {{"report", "status 3, reasons 1"}, {"junit", "status 3, reasons 1"}},
       {"the station could not store the verdict's metrics file: no room"}},
      {"junit lost after a FAIL", all, PAIR_FAIL, {{"junit", 1}}, PAIR_STATION,
       {{"report", "status 3, reasons 1"}, {"metrics", "status 3, reasons 1"}},
       {"the station could not store the verdict's junit file: no room"}},
      {"report lost after a FAIL", all, PAIR_FAIL, {{"report", 1}}, PAIR_STATION,
       {{"junit", "status 3, reasons 1"}, {"metrics", "status 3, reasons 1"}},
       {"the station could not store the verdict's report file: no room"}},
      {"report alone, lost", {"report"}, PAIR_PASS, {{"report", 1}}, PAIR_STATION, {},
       {"the station could not store the verdict's report file: no room"}},
      // The first failure decides: a second one, or one while rewriting, changes nothing further.
      {"two lost", all, PAIR_PASS, {{"junit", 1}, {"metrics", 1}}, PAIR_STATION,
       {{"report", "status 3, reasons 1"}},
       {"the station could not store the verdict's junit file: no room"}},
      {"a rewrite lost", all, PAIR_PASS, {{"metrics", 1}, {"junit", 2}}, PAIR_STATION,
       {{"report", "status 3, reasons 1"}, {"junit", "status 0, reasons 0"}},
       {"the station could not store the verdict's metrics file: no room"}},
      // Already the station's, or the operator's: the status and the verdict stay.
      {"lost when already the station's", all, PAIR_STATION, {{"metrics", 1}}, PAIR_STATION,
       {{"report", "status 3, reasons 0"}, {"junit", "status 3, reasons 0"}}, {}},
      {"lost when stopped", all, PAIR_STOPPED, {{"report", 1}}, PAIR_STOPPED,
       {{"junit", "status 4, reasons 0"}, {"metrics", "status 4, reasons 0"}}, {}},
  };
  for (const auto& c : cases) {
    fake_run run;
    run.failing = c.failing;
    std::vector<std::string> lost;
    const int status = write_verdict_files(run.files(c.asked), c.status,
                                           [&](const std::string& why) {
                                             lost.push_back(why);
                                             // Stands in for the reason a real run would add to
                                             // its verdict. It has to happen inside the callback,
                                             // before the files are written again, or the new
                                             // texts would still say "reasons 0".
                                             run.reasons++;
                                           },
                                           run.store());
    EXPECT_EQ(status, c.final_status) << c.name;
    // The whole maps are compared, so a file stored that should have been lost fails the case just
    // as a wrong text does.
    EXPECT_EQ(run.stored, c.stored) << c.name;
    EXPECT_EQ(lost, c.lost) << c.name;
    // One write and one rewrite at the most: a failure while rewriting must not start another
    // round.
    for (const auto& [path, n] : run.writes) EXPECT_LE(n, 2) << c.name << ": " << path;
  }
}

}  // namespace

namespace {

// The last PASS a run that is no PASS keeps: read from the previous file of the same name, for
// the same ports only; a file that is missing, unreadable or garbled gives none.
TEST(VerdictRunTimes, LastPassReadFromThePreviousFile) {
  // The text between the braces, in the order the file has it. The case with can0 and can1
  // exchanged shows that the same two ports in the other direction do not match.
  const std::string labels = "tx=\"can0\",rx=\"can1\"";
  const struct {
    const char* name;
    // A std::string and not a C string, because the binary case begins with a NUL byte and gives
    // its length, 5, to keep what follows it.
    std::string text;
    // -1 stands for no known pass. The fractions used in these tests, .25 and .5, are exact in
    // binary, so the values can be compared with EXPECT_EQ.
    double expected;
  } cases[] = {
      {"no previous file", "", -1},
      {"previous PASS",
       "canburnin_pair_verdict{tx=\"can0\",rx=\"can1\"} 1\n"
       "canburnin_pair_last_run_timestamp_seconds{tx=\"can0\",rx=\"can1\"} 1798859000.250\n"
       "canburnin_pair_last_pass_timestamp_seconds{tx=\"can0\",rx=\"can1\"} 1798859000.250\n",
       1798859000.25},
      {"previous FAIL with an older pass",
       "canburnin_pair_verdict{tx=\"can0\",rx=\"can1\"} 0\n"
       "canburnin_pair_last_run_timestamp_seconds{tx=\"can0\",rx=\"can1\"} 1798862600.000\n"
       "canburnin_pair_last_pass_timestamp_seconds{tx=\"can0\",rx=\"can1\"} 1798859000.000\n",
       1798859000},
      {"previous FAIL, never a pass",
       "canburnin_pair_last_run_timestamp_seconds{tx=\"can0\",rx=\"can1\"} 1798862600.000\n", -1},
      {"other ports' pass", "canburnin_pair_last_pass_timestamp_seconds{tx=\"can1\",rx=\"can0\"} 1798859000\n", -1},
      {"a name that only begins the same",
       "canburnin_pair_last_pass_timestamp_seconds_x{tx=\"can0\",rx=\"can1\"} 1798859000\n", -1},
      {"garbled value", "canburnin_pair_last_pass_timestamp_seconds{tx=\"can0\",rx=\"can1\"} 17988x\n", -1},
      {"no value", "canburnin_pair_last_pass_timestamp_seconds{tx=\"can0\",rx=\"can1\"} \n", -1},
      {"negative", "canburnin_pair_last_pass_timestamp_seconds{tx=\"can0\",rx=\"can1\"} -5\n", -1},
      {"not a number", "canburnin_pair_last_pass_timestamp_seconds{tx=\"can0\",rx=\"can1\"} NaN\n", -1},
      {"cut short, no newline", "canburnin_pair_last_pass_timestamp_seconds{tx=\"can0\",rx=\"can1\"} 1798859000", 1798859000},
      {"binary junk", std::string("\0\xff\n{\n", 5), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(previous_pass_time(c.text, labels), c.expected) << c.name;
  // A file that cannot be opened gives the same answer as an empty text.
  EXPECT_EQ(previous_pass_time_of("/nonexistent/canburnin-pair-can0-can1.prom", labels), -1);
  EXPECT_EQ(previous_pass_time_of("/tmp", labels), -1);  // unreadable: a folder
}

// What the file then says: this run's end, and the last pass (this run's when it passed).
TEST(VerdictRunTimes, SeriesForPassFailAndNeverPassed) {
  // Half a second in nanoseconds, which the series print as ".500".
  const timespec end = {1798862600, 500000000};
  metrics_labels labels;
  metrics_label(&labels, "ports", "can0,can1");
  // The part that is the same in all three cases below: when the run ended does not depend on its
  // verdict.
  const std::string run =
      "# HELP canburnin_pair_last_run_timestamp_seconds When this verdict's run ended, in seconds since the epoch.\n"
      "# TYPE canburnin_pair_last_run_timestamp_seconds gauge\n"
      "canburnin_pair_last_run_timestamp_seconds{ports=\"can0,can1\"} 1798862600.500\n";
  const std::string pass_head =
      "# HELP canburnin_pair_last_pass_timestamp_seconds When the last PASS of these ports ended, in seconds since the epoch.\n"
      "# TYPE canburnin_pair_last_pass_timestamp_seconds gauge\n";
  // A pass replaces the earlier time: 1798859000 is given, yet the run's own end is printed.
  EXPECT_EQ(run_time_metrics(labels, end, true, 1798859000),
            run + pass_head + "canburnin_pair_last_pass_timestamp_seconds{ports=\"can0,can1\"} 1798862600.500\n");
  // A run that did not pass carries the earlier time forward, so it survives the replacing of the
  // file.
  EXPECT_EQ(run_time_metrics(labels, end, false, 1798859000),
            run + pass_head + "canburnin_pair_last_pass_timestamp_seconds{ports=\"can0,can1\"} 1798859000.000\n");
  // With no pass to tell of, the HELP and TYPE lines of the last pass are left out along with its
  // value.
  EXPECT_EQ(run_time_metrics(labels, end, false, -1), run);
  // What one run writes, the next one reads back.
  EXPECT_EQ(previous_pass_time(run_time_metrics(labels, end, true, -1), labels.text), 1798862600.5);
}

}  // namespace
