/*
 * Checks the reading of canburnin's command line: which options are accepted, where the positional
 * arguments start, and the exact text of each refusal listed. Each test builds a list of
 * arguments, often options in front of one fixed set of eight positional values, and hands it to a
 * helper that adds the program name and calls parse_options. The helper returns the strings
 * together with the result, because the parsed options may point into those strings. Most of the
 * larger tests are tables walked by a loop, with the case printed on failure. The rule between
 * --load and the transmit arguments is a second step, run only after a parse has succeeded.
 */
#include "canburnin/options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The result keeps the arguments: opts.report points into them.
struct parsed {
  // Must live as long as opts is read. Moving a vector hands over its buffer, so the strings keep
  // their addresses when parse returns; a copy of this struct would have new strings while its
  // opts still pointed at the old ones.
  std::vector<std::string> args;
  int result = 0;
  // The error text is an array inside run_options, so unlike report it does not depend on args.
  run_options opts{};
};

// Takes the arguments without the program name. The argv array is local and gone on return, so
// only pointers to the strings themselves may outlive the call.
parsed parse(std::vector<std::string> args) {
  parsed p;
  p.args = std::move(args);
  // The program name takes index 0, so the first argument given is argv[1]. This insertion has to
  // come before argv is built: it moves the strings, and a short string's characters may lie
  // inside the string object.
  p.args.insert(p.args.begin(), "canburnin");
  std::vector<char*> argv;
  for (auto& a : p.args) argv.push_back(a.data());
  // argv ends with a null pointer, as it does in main; it is not counted in the argc passed below.
  argv.push_back(nullptr);
  p.result = parse_options(static_cast<int>(p.args.size()), argv.data(), &p.opts);
  return p;
}

// A full set of positional values. The third, "-5", looks like an option on purpose: it must be
// left alone because the interface stands before it.
const std::vector<std::string> EIGHT = {"can0", "500", "-5", "11", "0", "1", "0", "2"};

// Puts the options in front, the only place where they are read as options. The parameter is a
// copy, so the caller's list is unchanged.
std::vector<std::string> with_eight(std::vector<std::string> options) {
  options.insert(options.end(), EIGHT.begin(), EIGHT.end());
  return options;
}

TEST(Options, AcceptedFormsAndWhereThePositionalArgumentsStart) {
  struct {
    std::vector<std::string> options;
    int64_t time;
    const char* report;
    bool help, version;
  } cases[] = {
      {{}, 0, nullptr, false, false},
      {{"-t", "5"}, 5, nullptr, false, false},
      {{"-t5"}, 5, nullptr, false, false},
      {{"--time", "60"}, 60, nullptr, false, false},
      {{"--time=3600"}, 3600, nullptr, false, false},
      {{"--tim", "7"}, 7, nullptr, false, false},  // unique abbreviations, as getopt allows
      {{"--ti", "8"}, 8, nullptr, false, false},
      {{"--report", "r.json"}, 0, "r.json", false, false},
      {{"--report=/tmp/a b.json", "-t", "1"}, 1, "/tmp/a b.json", false, false},
      {{"-t", "1", "-t", "2"}, 2, nullptr, false, false},  // the last one counts
      {{"-h"}, 0, nullptr, true, false},
      {{"--help"}, 0, nullptr, true, false},
      {{"--version"}, 0, nullptr, false, true},
      {{"-t", "315360000"}, 315360000, nullptr, false, false},
      {{"--"}, 0, nullptr, false, false},
  };
  // Each row is the options alone; the eight arguments are added here. The first ASSERT that fails
  // ends the whole test, so later rows are then not tried.
  for (const auto& c : cases) {
    const auto args = with_eight(c.options);
    const parsed p = parse(args);
    const std::string what = testing::PrintToString(c.options);
    ASSERT_EQ(p.result, 0) << what << ": " << p.opts.error;
    EXPECT_EQ(p.opts.time_seconds, c.time) << what;
    // EXPECT_STREQ takes null pointers: null equals only null, so a report that was not asked for
    // must be nullptr and not an empty string.
    EXPECT_STREQ(p.opts.report, c.report) << what;
    EXPECT_EQ(p.opts.help, c.help) << what;
    EXPECT_EQ(p.opts.version, c.version) << what;
    // The interface is the first positional argument, whatever came before it.
    EXPECT_EQ(p.opts.first_positional, static_cast<int>(c.options.size()) + 1) << what;
  }
}

TEST(Options, JunitFileAndClassAreKept) {
  const parsed p = parse(with_eight({"--junit", "j.xml", "--junit-class", "rack 3", "--tag", "serial=A1"}));
  ASSERT_EQ(p.result, 0) << p.opts.error;
  EXPECT_STREQ(p.opts.junit, "j.xml");
  EXPECT_STREQ(p.opts.junit_class, "rack 3");
  // Without the option the class is null, which a caller can tell from a given text; an empty one
  // is refused, as the refusal table shows.
  EXPECT_EQ(parse(with_eight({})).opts.junit_class, nullptr);
}

// A flag: off unless given, and it takes no value (an abbreviation of it is no option of another).
TEST(Options, SequenceIsAFlag) {
  EXPECT_FALSE(parse(with_eight({})).opts.sequence);
  for (const char* given : {"--sequence", "--seq"}) {
    const parsed p = parse(with_eight({given, "--time", "5"}));
    ASSERT_EQ(p.result, 0) << p.opts.error;
    EXPECT_TRUE(p.opts.sequence) << given;
    // Shows that the flag did not swallow the next argument: had it taken "--time" as its value,
    // the 5 would not have been read as a time.
    EXPECT_EQ(p.opts.time_seconds, 5);
  }
  const parsed p = parse(with_eight({"--sequence=1"}));
  EXPECT_EQ(p.result, 1);
  EXPECT_STREQ(p.opts.error, "option --sequence takes no value");
}

TEST(Options, StopAtTheFirstPositionalArgument) {
  // A negative identifier, or anything that looks like an option after the interface, stays a
  // positional argument and is not examined.
  const parsed p = parse({"can0", "500", "-5", "--time", "x", "-h", "--bogus", "1", "2"});
  // "--time x" would be refused as a bad value if it were examined, so acceptance already shows
  // the scan stopped at can0. The option lookalikes all lie within the first eight positions;
  // behind the eighth, one starting with "--" is refused.
  ASSERT_EQ(p.result, 0) << p.opts.error;
  EXPECT_EQ(p.opts.first_positional, 1);
  EXPECT_EQ(p.opts.time_seconds, 0);
  EXPECT_FALSE(p.opts.help);
}

TEST(Options, TagsAreKeptInOrderUpToTheirLimit) {
  std::vector<std::string> args;
  // Fills the list exactly to its limit. The literals "k15=v=15" and "at most 16" below hold only
  // while MAX_TAGS is 16.
  for (int i = 0; i < MAX_TAGS; i++) {
    args.push_back("--tag");
    args.push_back("k" + std::to_string(i) + "=v=" + std::to_string(i));
  }
  args.push_back("can0");
  parsed p = parse(args);
  ASSERT_EQ(p.result, 0) << p.opts.error;
  ASSERT_EQ(p.opts.tag_count, MAX_TAGS);
  EXPECT_STREQ(p.opts.tags[0], "k0=v=0");  // the value may hold "="
  EXPECT_STREQ(p.opts.tags[MAX_TAGS - 1], "k15=v=15");
  // One more tag at the front makes 17, so the same list that was accepted is now over the limit.
  args.insert(args.begin(), {"--tag", "station=7"});
  p = parse(args);
  EXPECT_EQ(p.result, 1);
  EXPECT_STREQ(p.opts.error, "too many --tag options (at most 16)");
  EXPECT_TRUE(tag_is_valid("serial="));  // an empty value is a value
  // One character over the limit for the value, then one over the limit for the key with a short
  // value, so each limit is tested by itself.
  EXPECT_FALSE(tag_is_valid(("k=" + std::string(MAX_TAG_VALUE + 1, 'v')).c_str()));
  EXPECT_FALSE(tag_is_valid((std::string(MAX_TAG_KEY + 1, 'k') + "=v").c_str()));
}

// Each row has a single reason for refusal. Positions in the messages count from 1: in "se rial"
// the space is character 3. An option that needs a value takes the next argument even if it starts
// with a dash, so "-t -5" is a bad value and not an unknown option. In "-hz" the help flag does
// not end the reading, and z is still refused.
TEST(Options, RefusalsSayWhich) {
  struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--bogus", "can0"}, "unknown option: --bogus"},
      {{"--bogus=1", "can0"}, "unknown option: --bogus"},
      {{"-x", "can0"}, "unknown option: -x"},
      {{"-hz", "can0"}, "unknown option: -z"},
      {{"--time=5", "-hz", "can0"}, "unknown option: -z"},
      {{"--help=1", "can0"}, "option --help takes no value"},
      {{"--version=2"}, "option --version takes no value"},
      {{"-t"}, "option -t needs a value"},
      {{"--time"}, "option --time needs a value"},
      {{"--report"}, "option --report needs a value"},
      {{"--report="}, "bad value for --report: empty file name"},
      {{"-t", "0"}, "bad value for --time: \"0\" (whole seconds, 1 to 315360000)"},
      {{"-t", "-5"}, "bad value for --time: \"-5\" (whole seconds, 1 to 315360000)"},
      {{"-t", "5s"}, "bad value for --time: \"5s\" (whole seconds, 1 to 315360000)"},
      {{"-t", "1.5"}, "bad value for --time: \"1.5\" (whole seconds, 1 to 315360000)"},
      {{"-t", " 5"}, "bad value for --time: \" 5\" (whole seconds, 1 to 315360000)"},
      {{"--time="}, "bad value for --time: \"\" (whole seconds, 1 to 315360000)"},
      {{"-t", "315360001"}, "bad value for --time: \"315360001\" (whole seconds, 1 to 315360000)"},
      {{"-t", "99999999999999999999999"},
       "bad value for --time: \"99999999999999999999999\" (whole seconds, 1 to 315360000)"},
      {{"--tag", "serial"}, "bad value for --tag: \"serial\" is not KEY=VALUE"},
      {{"--tag", "=A1"}, "bad value for --tag: \"=A1\" is not KEY=VALUE"},
      {{"--tag", "se rial=A1"},
       "bad key for --tag: \"se rial\" (letters, digits, _ - . only; character 3 is not)"},
      {{"--tag", "serial=A\n1"},
       "bad value for --tag serial: byte 2 is a control character (0x0a), not text"},
      {{"--junit="}, "bad value for --junit: empty file name"},
      {{"--junit-class", ""}, "bad value for --junit-class: empty"},
      {{"--junit-class", "rack\x1b[1m"}, "bad value for --junit-class: a control character at byte 5"},
      {{"--load", "0"}, "bad value for --load: \"0\" (per cent of the bus's time, 0.01 to 100)"},
      {{"--load", "0.00"}, "bad value for --load: \"0.00\" (per cent of the bus's time, 0.01 to 100)"},
      {{"--load", "101"}, "bad value for --load: \"101\" (per cent of the bus's time, 0.01 to 100)"},
      {{"--load", "100.01"}, "bad value for --load: \"100.01\" (per cent of the bus's time, 0.01 to 100)"},
      {{"--load", "50%"}, "bad value for --load: \"50%\" (per cent of the bus's time, 0.01 to 100)"},
      {{"--load", "-20"}, "bad value for --load: \"-20\" (per cent of the bus's time, 0.01 to 100)"},
      {{"--load", "12.345"}, "bad value for --load: \"12.345\" (per cent of the bus's time, 0.01 to 100)"},
      {{"--load", "12."}, "bad value for --load: \"12.\" (per cent of the bus's time, 0.01 to 100)"},
      {{"--load", ".5"}, "bad value for --load: \".5\" (per cent of the bus's time, 0.01 to 100)"},
      {{"--load", "1e2"}, "bad value for --load: \"1e2\" (per cent of the bus's time, 0.01 to 100)"},
      {{"--load"}, "option --load needs a value"},
  };
  // The whole message is compared, so a change of wording in the parser needs the same change in
  // this table.
  for (const auto& c : cases) {
    const parsed p = parse(c.args);
    EXPECT_EQ(p.result, 1) << testing::PrintToString(c.args);
    EXPECT_STREQ(p.opts.error, c.error) << testing::PrintToString(c.args);
  }
}

// --load paces the batches of the transmit test: nothing else, and nothing the eight arguments
// already pace.
TEST(Options, LoadIsForTheTransmitTestsBatchesOnly) {
  // The mode and delay in a row go straight to the check; they are not read from the eight
  // arguments on the command line.
  struct {
    std::vector<std::string> options;
    int32_t mode, cycle_delay;
    double load;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{}, 1, 1000, 0, nullptr},  // without --load nothing changes
      {{"--load", "1"}, 2, 0, 1, nullptr},
      {{"--load=100"}, 2, 0, 100, nullptr},
      {{"--load", "16.66"}, 2, 0, 16.66, nullptr},
      {{"--load", "0.5"}, 2, 0, 0.5, nullptr},
      {{"--load", "100.00"}, 2, 0, 100, nullptr},
      {{"--load", "50"}, 1, 0, 50, "--load paces the transmit test: not for <tx/rx mode> 1"},
      {{"--load", "50"}, 2, 100, 50, "--load sets the pace itself: <tx cycle delay> must be 0, not 100"},
      {{"--load", "50"}, 2, -1, 50, "--load sets the pace itself: <tx cycle delay> must be 0, not -1"},
  };
  for (const auto& c : cases) {
    const std::string what = testing::PrintToString(c.options);
    parsed p = parse(with_eight(c.options));
    // Every row must parse, also those refused later: parse_options does not compare --load with
    // the positional arguments.
    ASSERT_EQ(p.result, 0) << what << ": " << p.opts.error;
    // An exact comparison of doubles: "16.66" must give the same double as the literal 16.66, with
    // no rounding error added on the way.
    EXPECT_EQ(p.opts.load_pct, c.load) << what;
    // Writes its refusal into the same opts.error, which is why p is not const here.
    const int refused = check_options_against_arguments(&p.opts, c.mode, c.cycle_delay);
    EXPECT_EQ(refused, c.error != nullptr ? 1 : 0) << what;
    if (c.error != nullptr) {
      EXPECT_STREQ(p.opts.error, c.error) << what;
    }
  }
}

TEST(Options, ParseAgainStartsAfresh) {
  // getopt keeps its place in globals; a second parse (a fuzzer's next input) must not inherit it.
  ASSERT_EQ(parse({"-hz"}).result, 1);
  // Were the scan to resume at argv[2], it would meet "9" as the first positional argument: the
  // time would stay 0 and first_positional would be 2 instead of 3.
  const parsed p = parse({"-t", "9", "can0"});
  ASSERT_EQ(p.result, 0) << p.opts.error;
  EXPECT_EQ(p.opts.time_seconds, 9);
  EXPECT_EQ(p.opts.first_positional, 3);
}

}  // namespace

namespace {

TEST(Options, TimelineAndMetricsFiles) {
  // The letter l makes "--timel" mean --timeline; the shorter "--tim" and "--ti" are expected to
  // give --time in the first test. The options are five arguments, so the interface is argv[6].
  const parsed p = parse(with_eight({"--timeline", "run.jsonl", "--metrics=can0.prom", "--timel", "b.jsonl"}));
  ASSERT_EQ(p.result, 0) << p.opts.error;
  EXPECT_STREQ(p.opts.timeline, "b.jsonl");  // the last one counts
  EXPECT_STREQ(p.opts.metrics, "can0.prom");
  EXPECT_EQ(p.opts.first_positional, 6);
  for (const char* empty : {"--timeline=", "--metrics="}) {
    const parsed q = parse(with_eight({empty}));
    EXPECT_EQ(q.result, 1) << empty;
    // Cuts the "=" off and looks for the option's name alone, so "--timeline=" needs "--timeline"
    // somewhere in the message and the rest of the wording is left open.
    EXPECT_NE(std::string(q.opts.error).find(std::string(empty).substr(0, strlen(empty) - 1)), std::string::npos)
        << q.opts.error;
  }
}

}  // namespace

namespace {

// The position counts from 0 and must be below 8, since the index is not checked: 0 is the
// interface, 6 the value that messages call <tx wait time>.
std::vector<std::string> eight_with(size_t position, const std::string& value) {
  std::vector<std::string> args = EIGHT;
  args[position] = value;
  return args;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With a report, timeline or JUnit file only the interface must be UTF-8, but with a metrics file
// every argument must be. A bad value among the eight is named by its placeholder, any other by
// its argv index: after the program name, two option arguments and the eight, the extra one is
// argument 11. Behind the eight only arguments longer than "--" that start with it are refused, so
// "-x", "-" and "--" pass, and a leading "--" does not lift that rule.
TEST(Options, WhatTheArgumentsAfterTheOptionsMayHold) {
  const std::string metrics_line = ": the metrics file holds the command line";
  struct {
    const char* what;
    std::vector<std::string> args;
    // A std::string, because some rows append metrics_line to their text.
    std::string error;  // empty: accepted
  } cases[] = {
      // An option after the eight would be ignored: the run would go on without it.
      {"option after", joined(EIGHT, {"--time", "3"}),
       "option --time after the eight arguments: options go before <can>"},
      {"option with its value after", joined(EIGHT, {"--report=r.json"}),
       "option --report after the eight arguments: options go before <can>"},
      {"unknown option after", joined(EIGHT, {"extra", "--bogus"}),
       "option --bogus after the eight arguments: options go before <can>"},
      {"after the end of options", joined({"--", "-t", "5"}, EIGHT), ""},
      {"after the eight, behind --", joined(joined({"--"}, EIGHT), {"--time", "3"}),
       "option --time after the eight arguments: options go before <can>"},
      {"other arguments after stay ignored", joined(EIGHT, {"extra", "-x", "-", "--"}), ""},
      {"in a position, it is that position's value", eight_with(4, "--5"), ""},
      {"fewer than eight: the count is refused later", {"can0", "500", "--time", "3"}, ""},
      // Text that is not UTF-8, where a file asked for would hold it.
      {"interface, no files", eight_with(0, "can\xFF"), ""},
      {"interface, report", joined({"--report", "r.json"}, eight_with(0, "can\xFF")),
       "bad value for <can>: not UTF-8 text from byte 4 (0xff): the files asked for name it"},
      {"interface, timeline", joined({"--timeline", "t.jsonl"}, eight_with(0, "c\xC3")),
       "bad value for <can>: not UTF-8 text from byte 2 (0xc3): the files asked for name it"},
      {"interface, UTF-8", joined({"--report", "r.json"}, eight_with(0, "can\xC3\xA9")), ""},
      {"interface, junit", joined({"--junit", "j.xml"}, eight_with(0, "can\xFF")),
       "bad value for <can>: not UTF-8 text from byte 4 (0xff): the files asked for name it"},
      {"unused position, report", joined({"--report", "r.json"}, eight_with(6, "\xFF")), ""},
      {"unused position, metrics", joined({"--metrics", "m.prom"}, eight_with(6, "\xFF")),
       "bad value for <tx wait time>: not UTF-8 text from byte 1 (0xff)" + metrics_line},
      {"an option's value, metrics", joined({"--metrics", "m\xED\xA0\x80.prom"}, EIGHT),
       "argument 2 is not UTF-8 text from byte 2 (0xed)" + metrics_line},
      {"after the eight, metrics", joined(joined({"--metrics", "m.prom"}, EIGHT), {"\xC0\xAF"}),
       "argument 11 is not UTF-8 text from byte 1 (0xc0)" + metrics_line},
  };
  for (const auto& c : cases) {
    const parsed p = parse(c.args);
    EXPECT_EQ(p.result, c.error.empty() ? 0 : 1) << c.what << ": " << p.opts.error;
    if (!c.error.empty()) {
      // One side is a std::string, so this compares the text and not two addresses.
      EXPECT_EQ(p.opts.error, c.error) << c.what;
    }
  }
  // Help and the version line are given whatever follows.
  EXPECT_EQ(parse(joined(joined({"--help"}, EIGHT), {"--time", "3"})).result, 0);
}

}  // namespace
