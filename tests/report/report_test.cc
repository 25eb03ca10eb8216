// The end-of-test report as text: field names and values a station script relies on, what the
// reader accepts and refuses, and the atomic file write.
#include "report/report.h"

#include <dirent.h>
#include <linux/can/netlink.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "report/report_file.h"
#include "tests/report/frame_fixture.h"

namespace {

using json = nlohmann::json;

// Starting record for the tests of the JSON text; mode 2 is a transmit test on can0, mode 1 a
// receive test on "any". make_unique value-initialises the record, so a test sets just the fields
// it is about and relies on the rest being empty: no frames, no log, nothing marked as known. A
// new value set here shows up in the documents that several tests compare.
std::unique_ptr<burnin_report> blank(int mode) {
  auto r = std::make_unique<burnin_report>();
  snprintf(r->version, sizeof(r->version), "1.03");
  r->start = {1765818245, 123456789};  // 2025-12-15T17:04:05.123Z
  // One nanosecond short of the next second: the text cuts to milliseconds and gives 17:04:10.999,
  // where rounding would give 17:04:11.000.
  r->end = {1765818250, 999999999};
  r->duration_s = 5.25;
  r->mode = mode;
  snprintf(r->interface, sizeof(r->interface), mode == 2 ? "can0" : "any");
  r->bitrate_bps = 500000;
  r->fd_bitrate_bps = 2000000;
  // Differs from the 500000 asked for, so that the two rates can't be mixed up in the document
  // unnoticed.
  r->bitrate_set = 496031;
  r->tag_count = 2;
  snprintf(r->tag_key[0], sizeof(r->tag_key[0]), "serial");
  snprintf(r->tag_value[0], sizeof(r->tag_value[0]), "A1234");
  snprintf(r->tag_key[1], sizeof(r->tag_key[1]), "station");
  snprintf(r->tag_value[1], sizeof(r->tag_value[1]), "7");
  r->fd_bitrate_set = 2000000;
  r->data_size = 12;
  return r;
}

// The same frame as received on ifname.
report_frame frame(const char* ifname, uint32_t id, bool extended, bool remote,
                   std::vector<uint8_t> data, uint64_t count) {
  // The leading :: is needed: without it the name finds this function first, whose parameters
  // don't fit the call. The fixture's helper takes the count before the two flags, the other way
  // round from here.
  report_frame f = ::frame(id, std::move(data), count, extended, remote);
  snprintf(f.interface, sizeof(f.interface), "%s", ifname);
  return f;
}

// Gives the fields values that differ from one another where it can, so that one written under
// another's name is noticed. Sub-objects are compared whole, which also fails on a key too many;
// the order of keys doesn't matter to the comparison.
TEST(ReportJson, TransmitReportCarriesEveryField) {
  auto r = blank(2);
  r->ended = report_end::time;
  r->frames[0] = frame("can0", 0x123, false, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 41200);
  // Needs more than 11 bits, so it can only be an extended identifier; the byte FF shows that the
  // hex digits are written in capitals.
  r->frames[1] = frame("can0", 0x1ABCDEF0, true, false, {0x10, 0xFF}, 7);
  // A remote frame without data, and the largest 64-bit count: passed through a double it would
  // come out as 18446744073709551616, through a signed integer as -1.
  r->frames[2] = frame("can0", 0x7FF, false, true, {}, 18446744073709551615ull);
  r->frame_count = 3;
  // The sum of the first two counts, 41200 + 7. Adding the third would wrap round to 41206, so the
  // 41207 expected below shows that the writer copies the total and doesn't add it up.
  r->total = 41207;
  r->rate = 1907;
  r->max_rate = 2001.5;
  r->min_rate = 12;
  r->txerr_delta = 4294967295u;  // a counter that went back by one
  r->txerr_max = 128;
  r->rxerr_delta = 3;
  r->rxerr_max = 9;
  // In the order of the record's statistics; the expected object below ties each place to its
  // name, 1 to bus_error through 6 to restarts. The -1 for arbitration_lost stays negative in the
  // document, unlike the error counters' delta, which is unsigned and appears as 4294967295.
  const int32_t stats[REPORT_STATS] = {1, 2, 3, 4, -1, 6};
  memcpy(r->stats_delta, stats, sizeof(stats));

  const std::string text = report_to_json(*r);
  // Checked on the raw text, since parsing skips the white space at the end and would hide a
  // missing newline.
  ASSERT_EQ(text.back(), '\n');
  const json j = json::parse(text);
  EXPECT_EQ(j["program"], "canburnin");
  EXPECT_EQ(j["version"], "1.03");
  EXPECT_EQ(j["start"], "2025-12-15T17:04:05.123Z");
  EXPECT_EQ(j["end"], "2025-12-15T17:04:10.999Z");
  EXPECT_EQ(j["duration_s"], 5.25);
  EXPECT_EQ(j["ended"], json({{"by", "time"}}));
  EXPECT_EQ(j["exit_status"], 0);
  EXPECT_EQ(j["test"], "transmit");
  EXPECT_EQ(j["interface"], "can0");
  EXPECT_EQ(j["bitrate_kbit"], 500);
  EXPECT_EQ(j["fd_bitrate_kbit"], 2000);
  EXPECT_EQ(j["bitrate_set"], 496031);
  EXPECT_EQ(j["fd_bitrate_set"], 2000000);
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["tags"], (json{{"serial", "A1234"}, {"station", "7"}}));
  EXPECT_EQ(j["data_size"], 12);
  ASSERT_EQ(j["frames"].size(), 3u);
  // Two digits a byte: the 12 zero bytes become 24 zeros.
  EXPECT_EQ(j["frames"][0], json({{"interface", "can0"}, {"id", 0x123}, {"extended", false},
                                  {"remote", false}, {"len", 12}, {"data", "000000000000000000000000"},
                                  {"count", 41200}}));
  EXPECT_EQ(j["frames"][1]["id"], 0x1ABCDEF0);
  EXPECT_EQ(j["frames"][1]["extended"], true);
  EXPECT_EQ(j["frames"][1]["data"], "10FF");
  EXPECT_EQ(j["frames"][2]["remote"], true);
  EXPECT_EQ(j["frames"][2]["data"], "");
  // Fetched as an unsigned 64-bit number, the one integer type here that holds the value.
  EXPECT_EQ(j["frames"][2]["count"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["total"], 41207);
  EXPECT_EQ(j["rate"], json({{"last", 1907.0}, {"max", 2001.5}, {"min", 12.0}}));
  EXPECT_EQ(j["error_counters"],
            json({{"tx_delta", 4294967295u}, {"tx_max", 128}, {"rx_delta", 3}, {"rx_max", 9}}));
  EXPECT_EQ(j["statistics_delta"],
            json({{"bus_error", 1}, {"error_warning", 2}, {"error_passive", 3}, {"bus_off", 4},
                  {"arbitration_lost", -1}, {"restarts", 6}}));
  // What belongs to a receive test is left out of a transmit report altogether, not written as 0
  // or an empty list, so a script can't take it for a measurement.
  EXPECT_FALSE(j.contains("error_frames"));
  EXPECT_FALSE(j.contains("error_log"));
  EXPECT_FALSE(j.contains("unrecorded"));
}

TEST(ReportJson, ReceiveReportCarriesPatternsAndTheErrorLog) {
  auto r = blank(1);
  r->ended = report_end::failure;
  snprintf(r->failure, sizeof(r->failure), "do_rx: error: -1 100");
  r->exit_status = 1;
  r->frames[0] = frame("can1", 0x124, false, false, {0x10}, 3);
  // Same identifier and data as the frame before, on another interface: the two stay separate
  // entries with their own counts.
  r->frames[1] = frame("can2", 0x124, false, false, {0x10}, 4);
  r->frame_count = 2;
  r->total = 8;
  r->unrecorded = 1;
  r->error_frames = 1;
  // The counters are written as they stand. One logged entry and 500 dropped don't have to add up
  // to the 1 error and 1500 warning frames.
  r->warning_frames = 1500;
  r->error_log_count = 1;
  r->error_log_dropped = 500;
  r->kernel_dropped = 42;
  // The entry's data is not set here, so the 16 zero digits expected below are the eight bytes as
  // blank left them. The text is a separate field and is not derived from the data or the class.
  report_error_frame& e = r->error_log[0];
  e.offset_s = 1.5;
  snprintf(e.interface, sizeof(e.interface), "can1");
  e.counts_as_error = true;
  e.error_class = 0x40;
  snprintf(e.text, sizeof(e.text), "BUS-OFF(err*) 040#0000000000000000");

  const json j = json::parse(report_to_json(*r));
  // The failure's line sits inside "ended" beside the reason; no "stage" is expected, as
  // bringup_failed is unset.
  EXPECT_EQ(j["ended"], json({{"by", "failure"}, {"line", "do_rx: error: -1 100"}}));
  EXPECT_EQ(j["exit_status"], 1);
  EXPECT_EQ(j["test"], "receive");
  EXPECT_EQ(j["interface"], "any");
  EXPECT_EQ(j["frames"][0]["interface"], "can1");
  EXPECT_EQ(j["frames"][1]["interface"], "can2");
  EXPECT_EQ(j["total"], 8);
  EXPECT_EQ(j["unrecorded"], 1);  // with the frames' 3 and 4, the total
  EXPECT_EQ(j["error_frames"], 1);
  EXPECT_EQ(j["warning_frames"], 1500);
  EXPECT_EQ(j["error_log_dropped"], 500);
  EXPECT_EQ(j["kernel_dropped"], 42);
  ASSERT_EQ(j["error_log"].size(), 1u);
  EXPECT_EQ(j["error_log"][0], json({{"offset_s", 1.5}, {"interface", "can1"}, {"counts_as", "error"},
                                     {"class", 0x40}, {"data", "0000000000000000"},
                                     {"text", "BUS-OFF(err*) 040#0000000000000000"}}));
  // The counterpart of the absent fields in the transmit test: rates belong to the sending side.
  EXPECT_FALSE(j.contains("rate"));
}

// Sequence mode adds "payload" to both reports and the receive test's "sequence" object; without
// it neither is there. A receive report that says sequence but lacks a readable object is
// refused: a verdict would otherwise pass it on counts alone.
TEST(ReportJson, SequenceModeWrittenReadBackAndRefusedWhenBroken) {
  for (const int mode : {1, 2}) {
    auto r = blank(mode);
    const json plain = json::parse(report_to_json(*r));
    EXPECT_FALSE(plain.contains("payload"));
    EXPECT_FALSE(plain.contains("sequence"));
  }
  auto tx = blank(2);
  // The flag alone adds "payload" to a transmit report; the "sequence" object also needs the
  // receive mode, since it holds what a receiver found.
  tx->sequence_mode = true;
  EXPECT_EQ(json::parse(report_to_json(*tx))["payload"], "sequence");
  EXPECT_FALSE(json::parse(report_to_json(*tx)).contains("sequence"));

  auto r = blank(1);
  r->sequence_mode = true;
  sequence_report& s = r->sequence;
  s.stream_count = 1;
  snprintf(s.streams[0].interface, sizeof(s.streams[0].interface), "can1");
  s.streams[0].id = 0x124;
  s.streams[0].started = true;
  s.streams[0].frames = 99;
  s.streams[0].last = 99;
  s.streams[0].lost = 2;
  s.lost = 2;
  s.event_count = 1;
  // In order: seconds into the test, index of the stream, first sequence number, kind, and how
  // many numbers it covers. Index 0 has to lie below stream_count, as the document names the
  // stream's interface and identifier in its place. The number needn't fit the stream's last of 99
  // for the reader to take the document back.
  s.events[0] = {412.25, 0, 18331, sequence_kind::lost, 2};
  const std::string text = report_to_json(*r);
  const json j = json::parse(text);
  EXPECT_EQ(j["payload"], "sequence");
  EXPECT_EQ(j["sequence"]["lost"], 2);
  EXPECT_EQ(j["sequence"]["events"][0]["seq"], 18331);

  auto back = std::make_unique<burnin_report>();
  char err[100];
  ASSERT_EQ(report_from_json(text.data(), text.size(), back.get(), err, sizeof(err)), 0) << err;
  EXPECT_TRUE(back->sequence_mode);
  EXPECT_EQ(back->sequence.stream_count, 1);
  EXPECT_EQ(back->sequence.streams[0].lost, 2u);
  EXPECT_EQ(back->sequence.events[0].seq, 18331u);

  // Three copies of a document that was just accepted, with one change in each, so that the
  // refusal can come from that change alone. The third keeps its good "sequence" object and is
  // still refused, for a payload name the reader doesn't know.
  json broken = j;
  broken["sequence"]["streams"][0].erase("lost");
  json missing = j;
  missing.erase("sequence");
  json unknown = j;
  unknown["payload"] = "pattern";
  const struct {
    json doc;
    const char* why;
  } cases[] = {{broken, "bad sequence"}, {missing, "bad sequence"}, {unknown, "unknown \"payload\""}};
  for (const auto& c : cases) {
    const std::string t = c.doc.dump();
    // back still holds the report read above; here the return value and the reason are what
    // counts.
    EXPECT_EQ(report_from_json(t.data(), t.size(), back.get(), err, sizeof(err)), -1) << t;
    EXPECT_STREQ(err, c.why);
  }
}

TEST(ReportJson, SignalEndNamesTheSignal) {
  auto r = blank(1);
  r->ended = report_end::signal;
  snprintf(r->signal, sizeof(r->signal), "SIGTERM");
  EXPECT_EQ(json::parse(report_to_json(*r))["ended"], json({{"by", "signal"}, {"signal", "SIGTERM"}}));
  // The signal's name stays in the record, yet the document must not show it: the end reason
  // decides which details are written, not whether their text is filled.
  r->ended = report_end::enter;
  EXPECT_EQ(json::parse(report_to_json(*r))["ended"], json({{"by", "enter"}}));
}

// A port that could not be brought up: a failure like any other, marked as the bring-up's, and
// read back so that canburnin-pair can name it.
TEST(ReportJson, BringupFailureIsAFailureMarkedWithItsStage) {
  auto r = blank(1);
  r->ended = report_end::failure;
  r->exit_status = 1;
  snprintf(r->failure, sizeof(r->failure), "lo is not a CAN interface");
  r->bringup_failed = true;
  const std::string text = report_to_json(*r);
  const json j = json::parse(text);
  // Compared whole: "stage" comes in addition to the failure's line and doesn't replace it.
  EXPECT_EQ(j["ended"], json({{"by", "failure"}, {"line", "lo is not a CAN interface"}, {"stage", "bringup"}}));
  EXPECT_EQ(j["exit_status"], 1);
  auto back = std::make_unique<burnin_report>();
  char err[100] = "";
  ASSERT_EQ(report_from_json(text.data(), text.size(), back.get(), err, sizeof(err)), 0) << err;
  EXPECT_TRUE(back->bringup_failed);
  EXPECT_STREQ(back->failure, "lo is not a CAN interface");
  // A failure while the test ran carries no stage.
  r->bringup_failed = false;
  const std::string run_text = report_to_json(*r);
  EXPECT_FALSE(json::parse(run_text)["ended"].contains("stage"));
  // Reads into the record that still has bringup_failed set from the first document, so the check
  // after it also shows that the reader resets the flag when "stage" is absent.
  ASSERT_EQ(report_from_json(run_text.data(), run_text.size(), back.get(), err, sizeof(err)), 0) << err;
  EXPECT_FALSE(back->bringup_failed);
}

// The controller at the end, for a station to file: state by name, the counters where the
// driver has them, the bus-off events of the run; null for what is not known, never a 0.
TEST(ReportJson, ControllerAtTheEndByNameWithNullForWhatIsUnknown) {
  for (const int mode : {1, 2}) {
    auto r = blank(mode);
    EXPECT_EQ(json::parse(report_to_json(*r))["controller"], nullptr) << "any, or never read";
    // Two levels of not knowing: with controller_known unset the whole is null; with it set there
    // is an object, in which each value stays null until its own flag is set. Setting this flag
    // alone therefore gives four nulls.
    r->controller_known = true;
    EXPECT_EQ(json::parse(report_to_json(*r))["controller"],
              json({{"state", nullptr}, {"tx_errors", nullptr}, {"rx_errors", nullptr}, {"bus_off", nullptr}}));
    // One flag for the state, one for the pair of error counters, one for the bus-off count, so
    // that a driver lacking one of them doesn't hide the others.
    r->state_known = r->berr_known = r->bus_off_known = true;
    r->state = CAN_STATE_ERROR_PASSIVE;
    r->txerr_end = 128;
    r->rxerr_end = 3;
    r->bus_off_count = 2;
    EXPECT_EQ(json::parse(report_to_json(*r))["controller"],
              json({{"state", "error-passive"}, {"tx_errors", 128}, {"rx_errors", 3}, {"bus_off", 2}}));
  }
  const struct {
    uint32_t state;
    const char* name;
  } names[] = {{CAN_STATE_ERROR_ACTIVE, "error-active"}, {CAN_STATE_ERROR_WARNING, "error-warning"},
               {CAN_STATE_ERROR_PASSIVE, "error-passive"}, {CAN_STATE_BUS_OFF, "bus-off"},
               {CAN_STATE_STOPPED, "stopped"}, {CAN_STATE_SLEEPING, "sleeping"}, {77, "unknown"}};
  // 77 is no state of the kernel's list: a number that was read but has no name gives the text
  // "unknown", whereas a state that wasn't read is null in the document.
  for (const auto& n : names) EXPECT_STREQ(controller_state_name(n.state), n.name) << n.state;
}

// Only a run with --log has the field: the frames the log holds, and why it stopped, if it did.
TEST(ReportJson, TheFrameLogOnlyWhenOneWasAskedFor) {
  for (const int mode : {1, 2}) {
    auto r = blank(mode);
    EXPECT_FALSE(json::parse(report_to_json(*r)).contains("log"));
    // This flag decides whether the field is there, not the number of frames: a log that was asked
    // for and holds nothing still differs from no log.
    r->log_asked = true;
    r->log_frames = 4316;
    // An empty log_stopped is written as null: the log went on to the end. A text there is passed
    // on as the reason it stopped.
    EXPECT_EQ(json::parse(report_to_json(*r))["log"], json({{"frames", 4316}, {"stopped", nullptr}}));
    snprintf(r->log_stopped, sizeof(r->log_stopped), "No space left on device");
    EXPECT_EQ(json::parse(report_to_json(*r))["log"],
              json({{"frames", 4316}, {"stopped", "No space left on device"}}));
  }
}

// Both tests: the frames' time on the bus and its share of the test's time, null where the bit
// rate is unknown (a virtual interface, or several buses with "any").
TEST(ReportJson, BusTimeAndLoadOrNull) {
  for (const int mode : {1, 2}) {
    auto r = blank(mode);
    EXPECT_EQ(json::parse(report_to_json(*r))["bus"], nullptr) << mode;
    r->bus_known = true;
    // Time and load are copied as given. 4.875 s would be a load of about 0.93 in the 5.25 s that
    // blank sets, so the 0.4875 expected shows that the writer doesn't work it out from
    // duration_s.
    r->bus_time_s = 4.875;
    r->bus_load = 0.4875;
    EXPECT_EQ(json::parse(report_to_json(*r))["bus"], json({{"time_s", 4.875}, {"load", 0.4875}})) << mode;
  }
}

// Whole rates stay integers in kbit/s as ever; a decimal one has its fraction, and bit/s beside.
TEST(ReportJson, RatesInKbitAndBitPerSecond) {
  auto r = blank(2);
  json j = json::parse(report_to_json(*r));
  // The type needs a check of its own, because the JSON library holds 500 and 500.0 to be equal; a
  // script that reads an integer would notice the difference.
  EXPECT_TRUE(j["bitrate_kbit"].is_number_integer());
  EXPECT_EQ(j["bitrate_kbit"], 500);
  EXPECT_EQ(j["bitrate_bps"], 500000);
  // Not a multiple of 1000: 33300 / 1000 gives 33.3 kbit/s. The rate in bit/s beside it lets the
  // reader get back 33300 without rounding a fraction.
  r->bitrate_bps = 33300;
  r->fd_bitrate_bps = 0;
  const std::string text = report_to_json(*r);
  j = json::parse(text);
  EXPECT_EQ(j["bitrate_kbit"], 33.3);
  EXPECT_EQ(j["bitrate_bps"], 33300);
  EXPECT_EQ(j["fd_bitrate_kbit"], 0);
  auto back = std::make_unique<burnin_report>();
  char err[100] = "";
  ASSERT_EQ(report_from_json(text.data(), text.size(), back.get(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(back->bitrate_bps, 33300u);
  // A report of an older version has whole kbit/s only.
  j.erase("bitrate_bps");
  // With no "bitrate_bps" the reader falls back on the kbit/s: 250 * 1000 = 250000. back still
  // holds 33300 from the read before, so the value can't be a leftover of the right size.
  j["bitrate_kbit"] = 250;
  const std::string older = j.dump();
  ASSERT_EQ(report_from_json(older.data(), older.size(), back.get(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(back->bitrate_bps, 250000u);
}

// Records that break the usual promises about text and counts: the writer has to keep to the size
// of its arrays and still give a document that parses.
TEST(ReportJson, TextThatIsNotUtf8OrUnterminatedStillGivesJson) {
  auto r = blank(1);
  r->ended = report_end::failure;
  // The space after \xfe also ends the escape; an "e" directly behind it would be read as a
  // further hex digit.
  const char bad[] = "do_rx: \xff\xfe error";
  // sizeof(bad) counts the terminator, so this text does end properly and only its encoding is
  // wrong.
  memcpy(r->failure, bad, sizeof(bad));
  memset(r->interface, 'x', sizeof(r->interface));  // no terminator
  r->frame_count = 5000;  // more than the table: bounded
  // A negative count is taken as an empty table, not turned into a huge unsigned one.
  r->error_log_count = -3;
  const json j = json::parse(report_to_json(*r));
  // The full width of the array and nothing of the field behind it: without a terminator the size
  // is the one limit.
  EXPECT_EQ(j["interface"], std::string(sizeof(r->interface), 'x'));
  // Each of the two invalid bytes becomes one replacement character, EF BF BD in UTF-8; the text
  // around them is kept.
  EXPECT_EQ(j["ended"]["line"], "do_rx: \xEF\xBF\xBD\xEF\xBF\xBD error");
  EXPECT_EQ(j["frames"].size(), static_cast<size_t>(REPORT_MAX_FRAMES));
  EXPECT_EQ(j["error_log"].size(), 0u);
}

// Writes a record, reads it into a second one and compares field by field. The same second record
// is used for the later documents too, so a value expected to be 0 there must have been reset by
// the reader and can't be zero by luck.
TEST(ReportJson, ReadsBackWhatItWrote) {
  auto r = blank(1);
  r->ended = report_end::signal;
  snprintf(r->signal, sizeof(r->signal), "SIGINT");
  r->frames[0] = frame("can1", 0x123, false, false, {1, 2, 3}, 10);
  // The largest 29-bit identifier with both flags set and no data, the opposite of the plain frame
  // before it.
  r->frames[1] = frame("can1", 0x1FFFFFFF, true, true, {}, 11);
  r->frame_count = 2;
  r->total = 21;
  r->error_frames = 2;
  r->warning_frames = 3;
  r->kernel_dropped = 7;
  r->unrecorded = 4;
  const std::string text = report_to_json(*r);
  auto back = std::make_unique<burnin_report>();
  char err[100] = "";
  ASSERT_EQ(report_from_json(text.data(), text.size(), back.get(), err, sizeof(err)), 0) << err;
  EXPECT_STREQ(back->version, "1.03");
  EXPECT_EQ(back->ended, report_end::signal);
  EXPECT_STREQ(back->signal, "SIGINT");
  EXPECT_EQ(back->mode, 1);
  EXPECT_STREQ(back->interface, "any");
  ASSERT_EQ(back->frame_count, 2);
  for (int i = 0; i < 2; i++) {
    const report_frame &a = r->frames[i], &b = back->frames[i];
    EXPECT_STREQ(a.interface, b.interface);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.extended, b.extended);
    EXPECT_EQ(a.remote, b.remote);
    EXPECT_EQ(a.len, b.len);
    // Compares the bytes up to the length; what lies behind them in the array is not part of the
    // frame. For the second frame the length is 0 and there is nothing to compare.
    EXPECT_EQ(memcmp(a.data, b.data, a.len), 0);
    EXPECT_EQ(a.count, b.count);
  }
  EXPECT_EQ(back->total, 21u);
  EXPECT_EQ(back->error_frames, 2u);
  EXPECT_EQ(back->warning_frames, 3u);
  EXPECT_EQ(back->kernel_dropped, 7u);
  EXPECT_EQ(back->unrecorded, 4u);
  // When it ran, to the millisecond the text keeps.
  EXPECT_EQ(back->start.tv_sec, r->start.tv_sec);
  // Integer division drops what the text doesn't keep: 123456789 becomes 123, then 123000000 ns.
  EXPECT_EQ(back->start.tv_nsec, r->start.tv_nsec / 1000000 * 1000000);
  EXPECT_EQ(back->end.tv_sec, r->end.tv_sec);
  EXPECT_EQ(back->duration_s, r->duration_s);

  // A report without the kernel's drop count or the frames no record took (an older version's)
  // reads as none dropped and every frame in a pattern.
  json older = json::parse(text);
  older.erase("kernel_dropped");
  older.erase("unrecorded");
  const std::string older_text = older.dump();
  // The record still holds 7 dropped and 4 unrecorded from the first read; the zeros below come
  // from the reader's defaults for the missing keys.
  ASSERT_EQ(report_from_json(older_text.data(), older_text.size(), back.get(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(back->kernel_dropped, 0u);
  EXPECT_EQ(back->unrecorded, 0u);

  // A transmit report: what the verdict reads of the transmitter's own trouble.
  auto t = blank(2);
  t->not_sent = 40;
  t->stats_delta[STAT_ERROR_PASSIVE] = 2;
  t->stats_delta[STAT_BUS_OFF] = 1;
  const std::string tx_text = report_to_json(*t);
  // Now a transmit document into a record last filled from a receive test, which must leave no
  // mixture of the two.
  ASSERT_EQ(report_from_json(tx_text.data(), tx_text.size(), back.get(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(back->not_sent, 40u);
  EXPECT_EQ(back->stats_delta[STAT_ERROR_PASSIVE], 2);
  EXPECT_EQ(back->stats_delta[STAT_BUS_OFF], 1);
  json older_tx = json::parse(tx_text);
  older_tx.erase("statistics_delta");
  older_tx.erase("not_sent");
  const std::string older_tx_text = older_tx.dump();
  ASSERT_EQ(report_from_json(older_tx_text.data(), older_tx_text.size(), back.get(), err, sizeof(err)), 0);
  EXPECT_EQ(back->not_sent, 0u);
  EXPECT_EQ(back->stats_delta[STAT_BUS_OFF], 0);
}

TEST(ReportJson, TimesReadBackExactlyAsWritten) {
  struct timespec t = {};
  // Parsing and formatting are checked as a pair: .123 becomes 123000000 ns and is written back to
  // the same text.
  ASSERT_TRUE(iso_utc_parse("2026-12-15T17:04:05.123Z", &t));
  EXPECT_EQ(iso_utc(t), "2026-12-15T17:04:05.123Z");
  EXPECT_EQ(t.tv_nsec, 123000000);
  // The form is fixed to the character: the milliseconds, the "T" and the "Z" are required, a day
  // padded with a blank or a space at the end is refused, and so are month 13 and a time before
  // 1970.
  for (const char* bad : {"", "2026-12-15T17:04:05Z", "2026-12-15T17:04:05.123", "2026-13-15T17:04:05.123Z",
                          "2026-12-15T17:04:05.123Z ", "2026-12-15 17:04:05.123Z", "2026-12- 5T17:04:05.123Z", "1969-12-31T23:59:59.000Z"}) {
    // Recognisable values, to see that a refused text leaves the caller's time as it was.
    struct timespec kept = {7, 8};
    EXPECT_FALSE(iso_utc_parse(bad, &kept)) << bad;
    EXPECT_EQ(kept.tv_sec, 7) << bad;
  }
}

TEST(ReportJson, ReaderRefusesWhatItCannotTrust) {
  // The accepted pattern: identifier 291 is 0x123, the four digits match a length of 2, and
  // capital and small hex digits are mixed on purpose.
  const std::string good_frame =
      R"({"interface":"can1","id":291,"extended":false,"remote":false,"len":2,"data":"0A0b","count":5})";
  // Puts the given frames into an otherwise complete receive report. The extra text goes in after
  // the last field, so it must begin with its own comma.
  auto doc = [](const std::string& frames, const std::string& extra = "") {
    return R"({"version":"1.03","ended":{"by":"time"},"exit_status":0,"test":"receive",)"
           R"("interface":"can1","frames":[)" + frames + R"(],"total":5,"error_frames":0,)"
           R"("warning_frames":0)" + extra + "}";
  };
  auto r = std::make_unique<burnin_report>();
  char err[100];
  // A field the reader doesn't know is skipped, whatever it contains, so that reports with
  // additional fields can still be read.
  const std::string ok = doc(good_frame, R"(,"later_field":[1,{"x":null}])");
  ASSERT_EQ(report_from_json(ok.data(), ok.size(), r.get(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(r->frames[0].data[1], 0x0B);

  // The short documents lack several fields at once, so their reasons also fix the order of the
  // checks: version, end, exit status, test, then the frames. The frame cases sit just outside a
  // limit: 2048 is one above the largest 11-bit identifier, 65 one above the longest data, and
  // "00" is one byte where the length says 2. Numbers are not converted: 0 is no boolean, 1.5 and
  // -1 are no counts.
  struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "not JSON"},
      {"{\"version\":", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"ended":{"by":"time"}})", "no version"},
      {R"({"version":"1.03","ended":{"by":"lunch"}})", "unknown \"ended\""},
      {R"({"version":"1.03","ended":{"by":"time"},"exit_status":"0"})", "no exit_status"},
      {R"({"version":"1.03","ended":{"by":"time"},"exit_status":0,"test":"both"})", "unknown \"test\""},
      {doc(R"({"id":2048,"extended":false,"remote":false,"len":0,"data":"","count":1})"), "bad frame"},
      {doc(R"({"id":1,"extended":false,"remote":false,"len":65,"data":"","count":1})"), "bad frame"},
      {doc(R"({"id":1,"extended":false,"remote":false,"len":2,"data":"0G00","count":1})"), "bad frame"},
      {doc(R"({"id":1,"extended":false,"remote":false,"len":2,"data":"00","count":1})"), "bad frame"},
      {doc(R"({"id":1,"extended":false,"remote":false,"len":0,"data":"","count":-1})"), "bad frame"},
      {doc(R"({"id":1,"extended":0,"remote":false,"len":0,"data":"","count":1})"), "bad frame"},
      {doc(R"({"id":1,"extended":false,"remote":false,"len":0,"data":"","count":1.5})"), "bad frame"},
      {doc(R"({"interface":"a-name-longer-than-sixteen","id":1,"extended":false,"remote":false,"len":0,"data":"","count":1})"),
       "bad frame"},
      {doc("7"), "bad frame"},
      {doc(good_frame, R"(,"unrecorded":-1)"), "bad unrecorded"},
      {doc(good_frame, R"(,"unrecorded":"1")"), "bad unrecorded"},
  };
  for (const auto& c : cases) {
    // r still holds the accepted report; the exact reason is compared, as it is what the user gets
    // to see.
    EXPECT_EQ(report_from_json(c.text.data(), c.text.size(), r.get(), err, sizeof(err)), -1) << c.text;
    EXPECT_STREQ(err, c.why) << c.text;
  }
}

// --- the file ---

class ReportFile : public testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/report_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Files go first, since rmdir takes just empty directories. unlink fails on "sub" and rmdir
    // fails where a test made no "sub"; both are expected and ignored.
    for (const auto& name : entries()) unlink((dir + "/" + name).c_str());
    rmdir((dir + "/sub").c_str());
    rmdir(dir.c_str());
  }
  // The names come in whatever order the directory gives them, so a test that expects more than
  // one would have to sort. A directory that can't be opened gives an empty list, which lets
  // TearDown run even if SetUp failed.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d != nullptr ? readdir(d) : nullptr)
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    return names;
  }
  static std::string read(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "r");
    // A text no test writes, so a missing file can't be mistaken for an empty one.
    if (f == nullptr) return "<missing>";
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
};

TEST_F(ReportFile, WritesAndReplacesLeavingNoTemporary) {
  const std::string path = dir + "/r.json";
  char err[300] = "";
  ASSERT_EQ(write_file_atomically(path.c_str(), "old\n", 4, err, sizeof(err)), 0) << err;
  // The second write meets an existing file and has to replace its content as a whole; the listing
  // below then shows that neither write left its temporary behind.
  ASSERT_EQ(write_file_atomically(path.c_str(), "new\n", 4, err, sizeof(err)), 0) << err;
  EXPECT_EQ(read(path), "new\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"r.json"});
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);  // readable by other tools, not private
}

TEST_F(ReportFile, RelativeNameGoesBesideItself) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  char err[300] = "";
  // The result is kept and checked after the return to the old directory: an assertion that failed
  // here would leave the test, and the process would stay in a directory that TearDown removes.
  const int result = write_file_atomically("plain.json", "{}\n", 3, err, sizeof(err));
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(result, 0) << err;
  EXPECT_EQ(read(dir + "/plain.json"), "{}\n");
}

TEST_F(ReportFile, FailuresSayWhyAndLeaveNothingBehind) {
  // The directory serves as a target that can't be replaced by a file, and is the one entry
  // expected after each case.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir + "/missing/r.json", "cannot create a file beside " + dir + "/missing/r.json: No such file or directory"},
      {dir + "/sub", "cannot rename the report to " + dir + "/sub: Is a directory"},
      {dir + "/", "cannot create " + dir + "/: Is a directory"},
      {"", "cannot create : Is a directory"},
  };
  for (const auto& c : cases) {
    char err[300] = "";
    // The cases fail at different stages. Without the parent directory no temporary can be made;
    // with "sub" it is the rename that fails, so the temporary exists by then and has to be
    // removed; a path that ends in a slash or is empty names no file at all.
    EXPECT_EQ(write_file_atomically(c.path.c_str(), "x", 1, err, sizeof(err)), -1) << c.path;
    EXPECT_EQ(std::string(err), c.message);
    EXPECT_EQ(entries(), std::vector<std::string>{"sub"}) << c.path;
  }
}

TEST_F(ReportFile, CheckFindsWhatTheWriteWouldFind) {
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  char err[300] = "";
  // Succeeds for a file that doesn't exist yet and must not create it: the listing at the end
  // holds "sub" alone.
  EXPECT_EQ(check_file_writable((dir + "/r.json").c_str(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(check_file_writable((dir + "/missing/r.json").c_str(), err, sizeof(err)), -1);
  EXPECT_EQ(check_file_writable((dir + "/sub").c_str(), err, sizeof(err)), -1);
  // err holds the message of the last call. The wording differs from the failed rename's, as
  // nothing has been written at this point.
  EXPECT_EQ(std::string(err), "cannot replace " + dir + "/sub: Is a directory");
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
}

}  // namespace
