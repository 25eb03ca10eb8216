// The verdict's own files and the exit status they say, with a store that fails where a case asks.
#include "pair/session.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Each file's text is the status it was made for and the reasons the verdict had then.
struct fake_run {
  int reasons = 0;
  std::map<std::string, std::string> stored;
  std::map<std::string, int> writes;
  std::set<std::pair<std::string, int>> failing;  // (path, its nth write, from 1)

  std::vector<verdict_file> files(const std::vector<const char*>& names) {
    std::vector<verdict_file> out;
    for (const char* name : names)
      out.push_back({name, name, [this](int status) {
                       return "status " + std::to_string(status) + ", reasons " + std::to_string(reasons);
                     }});
    return out;
  }

  file_store store() {
    return [this](const std::string& path, const std::string& text) -> std::string {
      if (failing.count({path, ++writes[path]}) != 0) return "no room";
      stored[path] = text;
      return "";
    };
  }
};

TEST(VerdictFiles, EveryFileStoredSaysTheStatusTheRunEndsWith) {
  const std::vector<const char*> all = {"report", "junit", "metrics"};
  const struct {
    const char* name;
    std::vector<const char*> asked;
    int status;
    std::set<std::pair<std::string, int>> failing;
    int final_status;
    std::map<std::string, std::string> stored;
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
                                             run.reasons++;
                                           },
                                           run.store());
    EXPECT_EQ(status, c.final_status) << c.name;
    EXPECT_EQ(run.stored, c.stored) << c.name;
    EXPECT_EQ(lost, c.lost) << c.name;
    for (const auto& [path, n] : run.writes) EXPECT_LE(n, 2) << c.name << ": " << path;
  }
}

}  // namespace
