/*
 * Reads the options that stand before the eight positional arguments into a run_options, then
 * checks what they demand of those arguments. parse_options walks argv with getopt_long until a
 * refusal or the first non-option and, unless help or version was asked for, hands the rest of the
 * line to check_after_options. A refusal is a return of 1 with one line in opts->error; printing
 * it is left to the caller. check_options_against_arguments runs later, because it needs the mode
 * and delay that main gets from parse_command_line.
 */
#include "canburnin/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "core/option_text.h"
#include "core/utf8_text.h"
#include "report/junit.h"
#include "report/report.h"

namespace {

// Starts at 256, above every character value, so a long-only option cannot collide with 'h', 't'
// or the ':' and '?' that getopt_long returns.
enum : int { OPT_VERSION = 256, OPT_REPORT, OPT_TAG, OPT_READY_FD, OPT_TIMELINE, OPT_METRICS, OPT_JUNIT, OPT_JUNIT_CLASS, OPT_LOG,
             OPT_SEQUENCE, OPT_LOAD };

// Each flag pointer is null, so getopt_long returns the last field; --help and --time give the
// same value as their short letters and share their cases. The zeroed entry ends the table.
const struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"time", required_argument, nullptr, 't'},
    {"report", required_argument, nullptr, OPT_REPORT},
    {"tag", required_argument, nullptr, OPT_TAG},
    {"ready-fd", required_argument, nullptr, OPT_READY_FD},
    {"timeline", required_argument, nullptr, OPT_TIMELINE},
    // --ti and --tim meant --time before --timeline came: exact names keep them so.
    {"ti", required_argument, nullptr, 't'},
    {"tim", required_argument, nullptr, 't'},
    {"metrics", required_argument, nullptr, OPT_METRICS},
    {"junit", required_argument, nullptr, OPT_JUNIT},
    {"junit-class", required_argument, nullptr, OPT_JUNIT_CLASS},
    {"log", required_argument, nullptr, OPT_LOG},
    {"sequence", no_argument, nullptr, OPT_SEQUENCE},
    {"load", required_argument, nullptr, OPT_LOAD},
    {nullptr, 0, nullptr, 0},
};

// Both the length of the name table and the distance from <can> to the first argument after the
// eight.
constexpr int POSITIONAL_COUNT = 8;
const char* const POSITIONAL_NAMES[POSITIONAL_COUNT] = {
    "<can>", "<bitrate>", "<id>", "<id_bits>", "<tx cycle delay>", "<tx diff id num>",
    "<tx wait time>", "<tx/rx mode>"};

// The refusal for argument i that is not UTF-8 text (first_bad: its first byte that is not), in
// the name a user finds it by.
void refuse_not_text(int i, long first_bad, char* const argv[], const run_options* opts,
                     const char* where, char* error, size_t size) {
  // Through unsigned char, so a byte of 0x80 or above prints as two hex digits instead of being
  // sign-extended.
  const auto byte = static_cast<unsigned char>(argv[i][first_bad]);
  // With first_positional 3, argument 4 is position 1, <bitrate>. An option gives a negative
  // position and is named by its argv index instead.
  const int position = i - opts->first_positional;
  if (i == 0) {
    snprintf(error, size, "the program's path is not UTF-8 text from byte %ld (0x%02x): %s",
             first_bad + 1, byte, where);
  } else if (position >= 0 && position < POSITIONAL_COUNT) {
    snprintf(error, size, "bad value for %s: not UTF-8 text from byte %ld (0x%02x): %s",
             POSITIONAL_NAMES[position], first_bad + 1, byte, where);
  } else {
    snprintf(error, size, "argument %d is not UTF-8 text from byte %ld (0x%02x): %s", i,
             first_bad + 1, byte, where);
  }
}

// What the options decide about the arguments after them: an option after the eight arguments
// would be ignored, and text that is not UTF-8 would make the files asked for unreadable.
int check_after_options(int argc, char* argv[], run_options* opts) {
  // With fewer than eight arguments the loop does not run; parse_command_line refuses the short
  // count later.
  for (int i = opts->first_positional + POSITIONAL_COUNT; i < argc; i++) {
    const char* arg = argv[i];
    if (strncmp(arg, "--", 2) == 0 && arg[2] != '\0') {
      // Only the name is quoted: "--report=x" is cut to "--report", and a longer one to 40
      // characters so that the refusal keeps its explanation.
      const size_t name_len = strcspn(arg, "=");
      snprintf(opts->error, sizeof(opts->error),
               "option %.*s after the eight arguments: options go before <can>",
               static_cast<int>(name_len < 40 ? name_len : 40), arg);
      return 1;
    }
  }
  // The metrics name the whole command line; the report, the timeline and the metrics the
  // interface.
  if (opts->metrics != nullptr) {
    for (int i = 0; i < argc; i++) {
      const long bad = utf8_first_invalid(argv[i]);
      if (bad >= 0) {
        refuse_not_text(i, bad, argv, opts, "the metrics file holds the command line", opts->error,
                        sizeof(opts->error));
        return 1;
      }
    }
  }
  // Only <can> is checked here, as these files name no other argument. The index test comes first
  // because argv[argc] is null.
  if ((opts->report != nullptr || opts->timeline != nullptr || opts->junit != nullptr || opts->log != nullptr) &&
      opts->first_positional < argc) {
    const long bad = utf8_first_invalid(argv[opts->first_positional]);
    if (bad >= 0) {
      refuse_not_text(opts->first_positional, bad, argv, opts, "the files asked for name it",
                      opts->error, sizeof(opts->error));
      return 1;
    }
  }
  return 0;
}

// A share in per cent with up to two decimals, 0.01 to 100: canburnin-pair splits its own
// whole per cent over the ports that send.
bool parse_share(const char* text, double* out) {
  // Counted in whole hundredths so that the range check is exact: "12.5" gives 125 with one
  // decimal, is padded to 1250 and comes out as 12.5.
  int64_t hundredths = 0;
  const char* p = text;
  int digits = 0, decimals = -1;
  for (; *p != '\0'; p++) {
    if (*p == '.' && decimals < 0 && digits > 0) {
      decimals = 0;
      continue;
    }
    // The digit limits also keep the sum far from overflow. A second point, or one before any
    // digit, ends up here and is refused as a non-digit.
    if (*p < '0' || *p > '9' || digits > 3 || decimals >= 2) return false;
    hundredths = hundredths * 10 + (*p - '0');
    if (decimals >= 0) decimals++;
    else digits++;
  }
  // Refuses empty text and a point with nothing after it, such as "5.".
  if (digits == 0 || decimals == 0) return false;
  // Pads to two decimals: "7" has none and is multiplied twice, to 700.
  for (int d = decimals < 0 ? 0 : decimals; d < 2; d++) hundredths *= 10;
  // Zero is refused, which leaves load_pct 0 free to mean that --load was not given.
  if (hundredths < 1 || hundredths > 10000) return false;
  *out = static_cast<double>(hundredths) / 100.0;
  return true;
}

}  // namespace

int parse_options(int argc, char* argv[], run_options* opts) {
  *opts = run_options{};
  // Descriptor 0 is a valid one, so the zeroed struct cannot stand for "not given" here.
  opts->ready_fd = -1;
  // getopt keeps its position in globals: 0 makes it start afresh, also after an earlier parse.
  optind = 0;
  // Silences getopt's own messages; the refusal is reported through opts->error alone.
  opterr = 0;
  int failed = 0;
  for (;;) {
    // "+" stops at the first non-option without moving arguments; ":" reports a missing value.
    const int c = getopt_long(argc, argv, "+:ht:", LONG_OPTIONS, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        opts->help = true;
        break;
      case OPT_VERSION:
        opts->version = true;
        break;
      case 't':
        // Whole seconds, digits only: a station script's typo must not become a different run length.
        if (!parse_whole(optarg, 1, MAX_TIME_SECONDS, &opts->time_seconds)) {
          snprintf(opts->error, sizeof(opts->error),
                   "bad value for --time: \"%.40s\" (whole seconds, 1 to %lld)", optarg,
                   static_cast<long long>(MAX_TIME_SECONDS));
          failed = 1;
        }
        break;
      case OPT_REPORT:
        if (!name_is_given("--report", optarg, "file", opts->error, sizeof(opts->error))) failed = 1;
        // The string's address is kept, not its place in argv, so main can overwrite the slot
        // before <can> without losing a file name. When the option is repeated, the last one
        // counts.
        opts->report = optarg;
        break;
      case OPT_TIMELINE:
        if (!name_is_given("--timeline", optarg, "file", opts->error, sizeof(opts->error))) failed = 1;
        opts->timeline = optarg;
        break;
      case OPT_METRICS:
        if (!name_is_given("--metrics", optarg, "file", opts->error, sizeof(opts->error))) failed = 1;
        opts->metrics = optarg;
        break;
      case OPT_JUNIT:
        if (!name_is_given("--junit", optarg, "file", opts->error, sizeof(opts->error))) failed = 1;
        opts->junit = optarg;
        break;
      case OPT_LOG:
        if (!name_is_given("--log", optarg, "file", opts->error, sizeof(opts->error))) failed = 1;
        opts->log = optarg;
        break;
      case OPT_JUNIT_CLASS:
        if (!junit_class_is_valid(optarg, opts->error, sizeof(opts->error))) failed = 1;
        opts->junit_class = optarg;
        break;
      case OPT_SEQUENCE:
        opts->sequence = true;
        break;
      case OPT_TAG:
        if (!take_tag_option(optarg, opts->tags, &opts->tag_count, opts->error, sizeof(opts->error)))
          failed = 1;
        break;
      case OPT_LOAD:
        if (!parse_share(optarg, &opts->load_pct)) {
          snprintf(opts->error, sizeof(opts->error),
                   "bad value for --load: \"%.40s\" (per cent of the bus's time, 0.01 to 100)", optarg);
          failed = 1;
        }
        break;
      case OPT_READY_FD: {
        int64_t fd = 0;
        if (!parse_whole(optarg, 0, MAX_READY_FD, &fd)) {
          snprintf(opts->error, sizeof(opts->error),
                   "bad value for --ready-fd: \"%.40s\" (a descriptor number)", optarg);
          failed = 1;
        }
        // The upper bound MAX_READY_FD makes the cast lossless. Whether the descriptor is open is
        // tested by main.
        opts->ready_fd = static_cast<int>(fd);
        break;
      }
      default:  // ':' a value missing; '?' unknown, ambiguous, or a value given to a flag
        option_refusal(c, argv, LONG_OPTIONS, opts->error, sizeof(opts->error));
        failed = 1;
        break;
    }
    // The breaks above leave only the switch. Returning at the first refusal keeps a later option
    // from overwriting its message.
    if (failed) return 1;
  }
  opts->first_positional = optind;
  // Help and version need no positional arguments, so those are not checked; a bad option beside
  // them has already been refused.
  if (opts->help || opts->version) return 0;
  return check_after_options(argc, argv, opts);
}

int check_options_against_arguments(run_options* opts, int32_t tx_rx_mode, int32_t cycle_delay) {
  // An exact comparison works: 0 comes only from the initial value, as the smallest share accepted
  // is 0.01.
  if (opts->load_pct == 0) return 0;
  if (tx_rx_mode != 2) {
    snprintf(opts->error, sizeof(opts->error), "--load paces the transmit test: not for <tx/rx mode> %d",
             tx_rx_mode);
    return 1;
  }
  if (cycle_delay != 0) {
    snprintf(opts->error, sizeof(opts->error),
             "--load sets the pace itself: <tx cycle delay> must be 0, not %d", cycle_delay);
    return 1;
  }
  return 0;
}

// Called by print_usage after the positional lines. The limits in this text are typed by hand and
// must follow the checks above; --ready-fd and the --ti and --tim spellings are not listed.
void print_options_help() {
  std::puts("  Options (before <can>):");
  std::puts("    -t, --time SECONDS  end after SECONDS, as Enter, SIGINT, SIGTERM or SIGHUP do");
  std::puts("    --report FILE       a JSON report at the end;  --tag KEY=VALUE  copied into it");
  std::puts("    --timeline FILE     append a JSON line a second to FILE while the test runs");
  std::puts("    --metrics FILE      keep FILE the test's figures, Prometheus text, each second");
  std::puts("    --junit FILE        the test as a JUnit case at its end; --junit-class NAME");
  std::puts("    --log FILE          every frame sent or received, a candump -L line each");
  std::puts("    --sequence          counters in the payloads, checked on receipt (data size 4+)");
  std::puts("    --load PCT          transmit: frames take PCT % of the bus's time (to 100)");
  std::puts("    -h, --help          this text;  --version  the version line");
}
