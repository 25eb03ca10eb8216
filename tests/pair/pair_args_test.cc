/*
 * Runs argument lists through parse_pair_args and checks what comes out: the fields of an accepted
 * command line, the exact line of a refused one, and the load each sender gets. The tests go
 * through parse(), which builds an argv as main would get it and returns the strings together with
 * the result. A result of 0 means accepted; 1 means refused, with the reason in a.error. Most
 * cases stand in tables whose loops print the arguments of a failing entry, so a new case usually
 * needs just a new row.
 */
#include "pair/pair_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps the argument strings beside the parsed result, so that pointers the parser takes from argv
// stay valid as long as the result is used. Moving a parsed leaves the strings where they are, as
// the vector hands over its buffer; in a copy, such pointers would still lead to the strings of
// the source.
struct parsed {
  std::vector<std::string> args;
  int result = 0;
  pair_args a{};
};

// Takes the arguments without the program name, which it puts in front itself. Nothing is checked
// here, so the same helper serves accepted and refused command lines.
parsed parse(std::vector<std::string> args) {
  parsed p;
  p.args = std::move(args);
  // This must come before the pointers are collected: inserting at the front moves the strings,
  // and short ones hold their text inside the object.
  p.args.insert(p.args.begin(), "canburnin-pair");
  std::vector<char*> argv;
  for (auto& s : p.args) argv.push_back(s.data());
  // As in main, argv ends with a null pointer that argc does not count.
  argv.push_back(nullptr);
  p.result = parse_pair_args(static_cast<int>(p.args.size()), argv.data(), &p.a);
  return p;
}

// First the shortest command line, where whatever was not given must have its default, then nearly
// every option at once with the ports swapped, so that a value left at its default would show.
TEST(PairArgs, DefaultsAndOptions) {
  parsed p = parse({"can0", "can1", "500", "10"});
  ASSERT_EQ(p.result, 0) << p.a.error;
  EXPECT_STREQ(p.a.tx, "can0");
  EXPECT_STREQ(p.a.rx, "can1");
  EXPECT_STREQ(p.a.bitrate, "500");
  // The text is in kbit/s and the number in bit/s: 500 gives 500000. Without a second part the CAN
  // FD rate is 0, and without a third the data size is 8.
  EXPECT_EQ(p.a.bitrate_bps, 500000u);
  EXPECT_EQ(p.a.fd_bitrate_bps, 0u);
  EXPECT_EQ(p.a.data_size, 8);
  EXPECT_EQ(p.a.seconds, 10);
  EXPECT_STREQ(p.a.id, "0x123");
  EXPECT_STREQ(p.a.id_bits, "11");
  EXPECT_STREQ(p.a.delay, "0");
  // The option is in milliseconds but the field in seconds: the default is 1.0, and --quiet 250
  // below gives 0.25.
  EXPECT_EQ(p.a.quiet_s, 1.0);
  EXPECT_EQ(p.a.idle_limit_s, 60);
  EXPECT_EQ(p.a.report, nullptr);
  EXPECT_EQ(p.a.keep, nullptr);
  EXPECT_EQ(p.a.junit_class, nullptr);
  EXPECT_FALSE(p.a.sequence);

  // The default data size, 8, carries a counter; so does 4.
  for (const char* rate : {"500", "500/0/4", "500/2000/64"}) {
    p = parse({"--sequence", "can0", "can1", rate, "10"});
    ASSERT_EQ(p.result, 0) << p.a.error;
    EXPECT_TRUE(p.a.sequence);
  }

  // The class name has a space, which must arrive whole, as it is one argument.
  p = parse({"--junit", "j.xml", "--junit-class", "rack 3", "can0", "can1", "500", "10"});
  ASSERT_EQ(p.result, 0) << p.a.error;
  EXPECT_STREQ(p.a.junit, "j.xml");
  EXPECT_STREQ(p.a.junit_class, "rack 3");

  p = parse({"--id", "0x1ABCDEF", "--id-bits", "29", "--delay", "200", "--report", "v.json",
             "--keep", "/tmp/k", "--quiet", "250", "--idle-limit", "5", "can1", "can0",
             "500/2000/64", "3600"});
  ASSERT_EQ(p.result, 0) << p.a.error;
  EXPECT_STREQ(p.a.id, "0x1ABCDEF");
  EXPECT_STREQ(p.a.id_bits, "29");
  EXPECT_STREQ(p.a.delay, "200");
  EXPECT_STREQ(p.a.report, "v.json");
  EXPECT_STREQ(p.a.keep, "/tmp/k");
  EXPECT_EQ(p.a.quiet_s, 0.25);
  EXPECT_EQ(p.a.idle_limit_s, 5);
  EXPECT_STREQ(p.a.bitrate, "500/2000/64");
  EXPECT_EQ(p.a.bitrate_bps, 500000u);
  EXPECT_EQ(p.a.fd_bitrate_bps, 2000000u);
  EXPECT_EQ(p.a.data_size, 64);
  EXPECT_EQ(p.a.seconds, 3600);
  // A vehicle's decimal rate, passed on as given.
  p = parse({"can0", "can1", "83.3", "10"});
  ASSERT_EQ(p.result, 0) << p.a.error;
  EXPECT_STREQ(p.a.bitrate, "83.3");
  // Three decimals of a kbit/s are whole bits per second, so 83.3 gives exactly 83300.
  EXPECT_EQ(p.a.bitrate_bps, 83300u);
  // Help and version are taken without ports, bit rate or seconds.
  EXPECT_TRUE(parse({"-h"}).a.help);
  EXPECT_TRUE(parse({"--version"}).a.version);
}

TEST(PairArgs, TimelineMetricsAndPlot) {
  const parsed p = parse({"--timeline", "run.jsonl", "--metrics", "prom", "--plot", "run.svg", "can0",
                          "can1", "500", "10"});
  ASSERT_EQ(p.result, 0) << p.a.error;
  EXPECT_STREQ(p.a.timeline, "run.jsonl");
  EXPECT_STREQ(p.a.metrics, "prom");
  EXPECT_STREQ(p.a.plot, "run.svg");
  // The other accepted ending; the run above uses .svg.
  EXPECT_EQ(parse({"--plot", "a.png", "can0", "can1", "500", "10"}).result, 0);
}

// With --all the last two positional arguments are the bit rate and the seconds, and those before
// them are the ports: six here make four ports.
TEST(PairArgs, AllPorts) {
  parsed p = parse({"--all", "--report", "v.json", "can0", "can1", "can2", "can3", "500/2000/64", "60"});
  ASSERT_EQ(p.result, 0) << p.a.error;
  EXPECT_TRUE(p.a.all);
  ASSERT_EQ(p.a.port_count, 4);
  EXPECT_STREQ(p.a.ports[3], "can3");
  EXPECT_EQ(p.a.fd_bitrate_bps, 2000000u);
  EXPECT_EQ(p.a.data_size, 64);
  EXPECT_EQ(p.a.seconds, 60);
  EXPECT_EQ(p.a.id_value, 0x123u);

  // The last identifier of the last port is the last the width allows.
  p = parse({"--all", "--id", "2040", "can0", "can1", "500", "1"});
  ASSERT_EQ(p.result, 0) << p.a.error;
  EXPECT_EQ(p.a.id_value, 2040u);
  p = parse({"--all", "--id", "0x1FFFFFF8", "--id-bits", "29", "can0", "can1", "500", "1"});
  ASSERT_EQ(p.result, 0) << p.a.error;
  EXPECT_EQ(p.a.id_value, 0x1FFFFFF8u);

  // Without --all, the two-port command takes exactly what it took before.
  p = parse({"--id", "0123", "can0", "can1", "500", "1"});
  ASSERT_EQ(p.result, 0) << p.a.error;
  EXPECT_FALSE(p.a.all);
  EXPECT_STREQ(p.a.id, "0123");
}

// Each row gives a command line and the whole line it must be refused with, so rewording a message
// means changing its row. Several rows sit just past a limit: 4294968 kbit/s is 4294968000 bit/s,
// above the 4294967295 that 32 bits hold; 0x7F9 with two ports would end at 0x800; 17 ports are
// one too many. A data size of 256 has 0 in its low 8 bits and so counts as 0 bytes.
TEST(PairArgs, Refusals) {
  struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "expected TX RX BITRATE SECONDS"},
      {{"can0", "can1", "500"}, "expected TX RX BITRATE SECONDS"},
      {{"can0", "can1", "500", "10", "extra"}, "expected TX RX BITRATE SECONDS"},
      {{"--bogus", "can0", "can1", "500", "10"}, "unknown option: --bogus"},
      {{"-x", "can0", "can1", "500", "10"}, "unknown option: -x"},
      {{"--report"}, "option --report needs a value"},
      {{"--help=1"}, "option --help takes no value"},
      {{"-hz", "can0", "can1", "500", "10"}, "unknown option: -z"},
      {{"can0", "can1", "500", "99999999999999999999999"},
       "bad SECONDS: \"99999999999999999999999\" (whole seconds, at least 1)"},
      {{"can0", "can0", "500", "10"}, "transmit and receive interface are the same"},
      {{"any", "can1", "500", "10"}, "bad transmit interface: \"any\""},
      {{"can0", "../x", "500", "10"}, "bad receive interface: \"../x\""},
      {{"can0", "..", "500", "10"}, "bad receive interface: \"..\""},
      {{"can0", "a-name-too-long-0", "500", "10"}, "bad receive interface: \"a-name-too-long-0\""},
      {{"can0", "can 1", "500", "10"}, "bad receive interface: \"can 1\""},
      {{"can0", "can1", "0", "10"}, "bad bit rate: \"0\" (kbit/s[/fd rate][/data size])"},
      // The counter needs four payload bytes; only the size's low 8 bits count (260 is 4).
      {{"--sequence", "can0", "can1", "500/0/3", "10"},
       "--sequence needs a data size of at least 4: \"500/0/3\" gives 3 bytes"},
      {{"--sequence", "--all", "can0", "can1", "500/2000/256", "10"},
       "--sequence needs a data size of at least 4: \"500/2000/256\" gives 0 bytes"},
      {{"can0", "can1", "--time", "10"}, "bad bit rate: \"--time\" (kbit/s[/fd rate][/data size])"},
      {{"can0", "can1", "500;x", "10"}, "bad bit rate: \"500;x\" (kbit/s[/fd rate][/data size])"},
      {{"can0", "can1", "500k", "10"}, "bad bit rate: \"500k\" (kbit/s[/fd rate][/data size])"},
      {{"can0", "can1", "0.000", "10"}, "bad bit rate: \"0.000\" (kbit/s[/fd rate][/data size])"},
      {{"can0", "can1", "33.3333", "10"},
       "bad bit rate: \"33.3333\" has more than 3 decimals (kbit/s to the whole bit/s)"},
      {{"can0", "can1", "4294968", "10"}, "bad bit rate: \"4294968\" is above 4294967.295 kbit/s"},
      {{"can0", "can1", "500", "0"}, "bad SECONDS: \"0\" (whole seconds, at least 1)"},
      {{"can0", "can1", "500", "10s"}, "bad SECONDS: \"10s\" (whole seconds, at least 1)"},
      {{"--id", "-5", "can0", "can1", "500", "10"}, "bad value for --id: \"-5\""},
      {{"--id-bits", "12", "can0", "can1", "500", "10"}, "bad value for --id-bits: \"12\" (11 or 29)"},
      {{"--delay", "x", "can0", "can1", "500", "10"},
       "bad value for --delay: \"x\" (microseconds, 0 to 10000000)"},
      {{"--quiet", "0", "can0", "can1", "500", "10"},
       "bad value for --quiet: \"0\" (milliseconds, 1 to 60000)"},
      {{"--keep=", "can0", "can1", "500", "10"}, "bad value for --keep: empty folder name"},
      {{"--log", "can0", "can1", "500", "10"}, "option --log needs --keep DIR: the frame logs are kept there"},
      {{"--junit-class=", "can0", "can1", "500", "10"}, "bad value for --junit-class: empty"},
      {{"--junit-class", "a\xff", "can0", "can1", "500", "10"},
       "bad value for --junit-class: not UTF-8 text from byte 2 (0xff)"},
      {{"--plot", "run.jpg", "can0", "can1", "500", "10"},
       "bad value for --plot: \"run.jpg\" (a file ending in .svg or .png)"},
      {{"--plot", ".png", "can0", "can1", "500", "10"},
       "bad value for --plot: \".png\" (a file ending in .svg or .png)"},
      {{"--metrics=", "can0", "can1", "500", "10"}, "bad value for --metrics: empty folder name"},
      // --all: two to sixteen distinct ports, each pattern's four identifiers within id_bits.
      {{"--all", "can0", "500", "10"}, "expected 2 to 16 PORTs, BITRATE and SECONDS after --all"},
      {{"--all", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12", "c13",
        "c14", "c15", "c16", "500", "10"},
       "expected 2 to 16 PORTs, BITRATE and SECONDS after --all"},
      {{"--all", "can0", "can1", "can0", "500", "10"}, "port can0 is given twice"},
      {{"--all", "can0", "any", "500", "10"}, "bad port: \"any\""},
      {{"--all", "can0", "can1", "0", "10"}, "bad bit rate: \"0\" (kbit/s[/fd rate][/data size])"},
      {{"--all", "--id", "0x7F9", "can0", "can1", "500", "10"},
       "--id 0x7F9 leaves no room for 2 ports' identifiers (4 each, up to 0x7FF)"},
      {{"--all", "--id", "0x1FFFFFF9", "--id-bits", "29", "can0", "can1", "500", "10"},
       "--id 0x1FFFFFF9 leaves no room for 2 ports' identifiers (4 each, up to 0x1FFFFFFF)"},
      // canburnin would read a leading zero as octal: --all does not guess.
      {{"--all", "--id", "0123", "can0", "can1", "500", "10"},
       "bad value for --id: \"0123\" (0x and hex digits, or decimal)"},
      {{"--all", "--id", "0x", "can0", "can1", "500", "10"},
       "bad value for --id: \"0x\" (0x and hex digits, or decimal)"},
      {{"--load", "0", "can0", "can1", "500", "10"}, "bad value for --load: \"0\" (per cent of the bus's time, 1 to 100)"},
      {{"--load", "101", "can0", "can1", "500", "10"},
       "bad value for --load: \"101\" (per cent of the bus's time, 1 to 100)"},
      {{"--load", "50", "--delay", "100", "can0", "can1", "500", "10"},
       "--load sets the pace itself: --delay must be 0, not 100"},
  };
  for (const auto& c : cases) {
    const parsed p = parse(c.args);
    // The value matters, not just that it is nonzero: a refusal is exactly 1.
    EXPECT_EQ(p.result, 1) << testing::PrintToString(c.args);
    EXPECT_STREQ(p.a.error, c.error) << testing::PrintToString(c.args);
  }
}

// The share asked for goes to the one sender, or is split over every port with --all, never
// adding up to more than asked.
TEST(PairArgs, LoadSplitOverTheSenders) {
  // The share is cut to two decimals, not rounded: 50 over three ports is 16.666..., given as
  // 16.66, since three times 16.67 would be 50.01 and more than was asked. Likewise 1 over sixteen
  // ports is 0.0625, given as 0.06.
  const struct {
    std::vector<std::string> args;
    const char* each;
  } cases[] = {
      {{"can0", "can1", "500", "10"}, ""},
      {{"--load", "50", "can0", "can1", "500", "10"}, "50.00"},
      {{"--load", "100", "--all", "can0", "can1", "500", "10"}, "50.00"},
      {{"--load", "50", "--all", "can0", "can1", "can2", "500", "10"}, "16.66"},
      {{"--load", "1", "--all", "can0", "can1", "can2", "can3", "can4", "can5", "can6", "can7", "can8", "can9",
        "can10", "can11", "can12", "can13", "can14", "can15", "500", "10"},
       "0.06"},
  };
  for (const auto& c : cases) {
    const parsed p = parse(c.args);
    // The load text is worked out from the parsed fields, so a refused command line must stop the
    // test here.
    ASSERT_EQ(p.result, 0) << testing::PrintToString(c.args) << p.a.error;
    EXPECT_EQ(transmit_load_text(p.a), c.each) << testing::PrintToString(c.args);
  }
}

// Text that is not UTF-8 where the verdict or the tests' metrics would hold it; the tags as
// canburnin takes them, since they are passed on to both tests.
TEST(PairArgs, RefusesWhatItsFilesCannotHold) {
  const std::vector<std::string> run = {"can0", "can1", "500", "10"};
  // Puts the options before the positional arguments. Both lists are taken by value, so run can be
  // used again for each row.
  auto with = [&](std::vector<std::string> options, std::vector<std::string> positional) {
    options.insert(options.end(), positional.begin(), positional.end());
    return options;
  };
  // The ending of the message for folder and file names, which are checked only when --metrics is
  // given; the tag rows are refused without it and lack this ending.
  const std::string why_metrics = ": the tests' metrics hold their command lines";
  struct {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {with({"--tag", "serial=A\xFF"}, run), "bad value for --tag serial: not UTF-8 text from byte 2 (0xff)"},
      {with({"--tag", "serial=A\n1"}, run),
       "bad value for --tag serial: byte 2 is a control character (0x0a), not text"},
      {with({"--tag", "line=B\xC3\xBCro"}, run), ""},
      {with({"--keep", "k\xFF"}, run), ""},  // named in no file without --metrics
      {with({"--keep", "k\xFF", "--metrics", "m"}, run), "bad value for --keep: not UTF-8 text from byte 2 (0xff)" + why_metrics},
      {with({"--metrics", "\xC0\xAF"}, run), "bad value for --metrics: not UTF-8 text from byte 1 (0xc0)" + why_metrics},
      {with({"--metrics", "m", "--timeline", "t\xE2\x82"}, run),
       "bad value for --timeline: not UTF-8 text from byte 2 (0xe2)" + why_metrics},
      {with({"--metrics", "m\xC3\xA9", "--timeline", "t\xE2\x82\xAC"}, run), ""},
  };
  // A port name that is not UTF-8 is refused whether char is signed or not (the message differs).
  for (const auto& ports : {std::vector<std::string>{"can\xFF", "can1"}, {"can0", "c\xC3"}}) {
    EXPECT_EQ(parse(with({}, {ports[0], ports[1], "500", "10"})).result, 1) << testing::PrintToString(ports);
    EXPECT_EQ(parse(with({"--all"}, {ports[0], ports[1], "500", "10"})).result, 1) << testing::PrintToString(ports);
  }
  for (const auto& c : cases) {
    const parsed p = parse(c.args);
    // The expected result follows from the row itself: a row without an error text must give 0,
    // and one with a text must give 1.
    EXPECT_EQ(p.result, c.error.empty() ? 0 : 1) << testing::PrintToString(c.args) << ": " << p.a.error;
    // The text is compared only for refusals; for an accepted line a.error is merely printed if
    // the check above fails.
    if (!c.error.empty()) {
      EXPECT_EQ(p.a.error, c.error) << testing::PrintToString(c.args);
    }
  }
}

}  // namespace
