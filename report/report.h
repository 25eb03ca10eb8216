// The end-of-test report: plain records a test fills, turned into JSON text and back. Nothing
// here touches files or the kernel, so the text can be tested and fuzzed as bytes.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "report/sequence_report.h"

constexpr int REPORT_MAX_FRAMES = 2048;
static_assert(SEQUENCE_MAX_STREAMS == REPORT_MAX_FRAMES, "a stream for each record a pattern table has");
constexpr int REPORT_MAX_ERROR_LOG = 1000;  // error frames kept with their text; the rest counted
constexpr int REPORT_STATS = 6;
// Indexes of stats_delta.
enum { STAT_BUS_ERROR, STAT_ERROR_WARNING, STAT_ERROR_PASSIVE, STAT_BUS_OFF, STAT_ARBITRATION_LOST,
       STAT_RESTARTS };

enum class report_end { enter, time, signal, failure };

struct report_frame {
  char interface[17];
  uint32_t id;  // 11 or 29 bits, without the flags
  bool extended;
  bool remote;
  uint8_t len;
  uint8_t data[64];  // len bytes; none for a remote request
  uint64_t count;
};

struct report_error_frame {
  double offset_s;  // since the test started
  char interface[17];
  bool counts_as_error;  // an error rather than a warning
  uint32_t error_class;  // the identifier's error-class bits
  uint8_t data[8];
  char text[160];  // as printed, without the time stamp: "CRTL-TX(warn) 004#0008000000000000"
};

constexpr int MAX_TAGS = 16;
constexpr int MAX_TAG_KEY = 32;
constexpr int MAX_TAG_VALUE = 128;

// A tag "KEY=VALUE" for the reports: KEY of 1 to MAX_TAG_KEY letters, digits, '_', '-' or '.',
// VALUE of at most MAX_TAG_VALUE bytes of UTF-8 text without control characters (the JSON, the
// metrics and the JUnit file all hold it as it is).
bool tag_is_valid(const char* text);
// What is wrong with a tag, and where: *at is the offset of the offending byte in the key or the
// value.
enum class tag_fault {
  none,
  not_key_value,       // no "=", or nothing before it
  key_character,       // a byte that is none of the key's characters
  key_too_long,
  value_too_long,
  value_control,       // a C0 control character or DEL: a newline would end the line it is on
  value_not_utf8,
  value_noncharacter,  // U+FFFE or U+FFFF, which XML cannot hold
};
tag_fault tag_check(const char* text, size_t* at);
// Takes one --tag value into tags (count of them so far): false, with the refusal in error, when
// it is malformed or one too many.
bool take_tag_option(const char* value, const char* tags[], int* count, char* error, size_t size);

// Interfaces a receive test with "any" gives the bus load of: the name cache's 30, and room.
constexpr int REPORT_BUS_INTERFACES = 32;

struct burnin_report {
  char version[16];
  struct timespec start;  // UTC
  struct timespec end;
  double duration_s;
  report_end ended;
  char signal[8];     // "SIGTERM" when ended by a signal
  char failure[256];  // the failure line when ended by a failure
  bool bringup_failed;  // the failure came before the test began: its port could not be brought up
  int exit_status;
  int mode;  // 1 receive, 2 transmit
  char interface[64];
  int tag_count;  // "tags": {KEY: VALUE} from the command line
  char tag_key[MAX_TAGS][MAX_TAG_KEY + 1];
  char tag_value[MAX_TAGS][MAX_TAG_VALUE + 1];
  uint32_t bitrate_bps;     // asked for (adopted ones with bit rate 0); kbit/s in the JSON
  uint32_t fd_bitrate_bps;
  uint32_t bitrate_set;     // bit/s the kernel reports in force (0: unknown, as with "any")
  uint32_t fd_bitrate_set;
  int64_t data_size;
  int frame_count;
  report_frame frames[REPORT_MAX_FRAMES];  // transmit pattern, or learned receive patterns
  uint64_t total;                          // data frames sent or received
  // Both tests: the time the frames counted took on the bus, stuff bits included, at the rates
  // in force, and its share of the test's time; known where the bit rate is, on one bus.
  bool bus_known;
  double bus_time_s;
  double bus_load;
  // The receive test with "any": the same per interface, in the order their first frames came
  // (several buses: no one figure); bus_interface_count 0 where the bit rate is unknown.
  int bus_interface_count;
  char bus_interface[REPORT_BUS_INTERFACES][17];
  double bus_interface_time_s[REPORT_BUS_INTERFACES];
  double bus_interface_load[REPORT_BUS_INTERFACES];
  // Receive test.
  // Frames in total that found the pattern table full, so in no frame's count: total = the
  // frames' counts + unrecorded.
  uint64_t unrecorded;
  uint64_t error_frames;
  uint64_t warning_frames;
  int error_log_count;
  uint64_t error_log_dropped;
  uint64_t kernel_dropped;  // frames the kernel dropped for the socket, its queue full
  report_error_frame error_log[REPORT_MAX_ERROR_LOG];
  // Transmit test.
  uint64_t not_sent;  // frames the kernel accepted but never handed to the controller's driver
  double rate;
  double max_rate;
  double min_rate;
  uint32_t txerr_delta;
  uint32_t txerr_max;
  uint32_t rxerr_delta;
  uint32_t rxerr_max;
  int32_t stats_delta[REPORT_STATS];
  // Both tests: the controller at the end of the run, read once after the last frame; on one
  // interface only (not with "any"). Each part is known only where the driver reports it.
  bool controller_known;
  bool state_known;
  uint32_t state;  // the kernel's CAN_STATE_* number
  bool berr_known;
  uint32_t txerr_end;
  uint32_t rxerr_end;
  bool bus_off_known;
  uint32_t bus_off_count;  // bus-off events during the run, from the kernel's statistics
  // --log: the frames the log holds and, when a failed write stopped it, why ("" otherwise).
  bool log_asked;
  uint64_t log_frames;
  char log_stopped[64];
  // Sequence mode (--sequence): the payloads carried counters. The transmit report's frames then
  // hold their counter 0's payload; the receive test's frames are its streams (each with its
  // counter 0's payload and its frames), and what it found is in sequence.
  bool sequence_mode;
  sequence_report sequence;
};

// "error-active", "error-warning", "error-passive", "bus-off", "stopped", "sleeping"; "unknown"
// for a number the kernel may add later.
const char* controller_state_name(uint32_t state);

// JSON names of stats_delta, in order.
extern const char* const REPORT_STAT_NAMES[REPORT_STATS];

// Bytes as upper-case hex digits, two per byte: how the report writes payloads.
std::string hex_bytes(const uint8_t* data, size_t len);

// "2026-12-15T17:04:05.123Z"
// How a run ended, as the reports name it: "enter", "time", "signal", "failure".
const char* report_end_name(report_end e);
// The same text as iso_utc, into a caller's buffer (no heap), cut to size.
void iso_utc_into(char* out, size_t size, const struct timespec& t);
std::string iso_utc(const struct timespec& t);
// Reads exactly what iso_utc writes; false (t untouched) for anything else.
bool iso_utc_parse(const char* text, struct timespec* t);

// The report as a JSON document (ends with a line end). Text that is not UTF-8 is replaced, never
// refused.
std::string report_to_json(const burnin_report& r);

// Reads what report_to_json wrote: the fields a comparison needs (version, how it ended, exit
// status, mode, interface, when it started and ended, frames, totals, frames unrecorded, error
// and warning counts, frames not sent and the statistics' changes). Returns 0, or -1 with a
// one-line reason in err. Unknown fields are ignored, so later reports stay readable.
int report_from_json(const char* text, size_t len, burnin_report* r, char* err, size_t err_size);
