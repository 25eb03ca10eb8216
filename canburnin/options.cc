#include "canburnin/options.h"

#include "report/report.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

namespace {

enum : int { OPT_VERSION = 256, OPT_REPORT, OPT_TAG };

const struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"time", required_argument, nullptr, 't'},
    {"report", required_argument, nullptr, OPT_REPORT},
    {"tag", required_argument, nullptr, OPT_TAG},
    {nullptr, 0, nullptr, 0},
};

// Whole seconds, digits only: a station script's typo must not become a different run length.
bool parse_seconds(const char* text, int64_t* seconds) {
  if (text[0] == '\0') return false;
  int64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > MAX_TIME_SECONDS) return false;
  }
  if (value < 1) return false;
  *seconds = value;
  return true;
}

// The option as the user wrote it, for messages: "-t", "--time", "--tim". getopt tells only the
// option's value (optopt: 0 for an unknown long option); the element just read is argv[optind - 1]
// unless the error came from inside a cluster of short options such as "-hz".
void option_name(char* buf, size_t size, char* argv[]) {
  const char* arg = optind > 0 ? argv[optind - 1] : "";
  bool long_form = strncmp(arg, "--", 2) == 0;
  if (long_form && optopt != 0) {
    const size_t len = strcspn(arg + 2, "=");
    long_form = false;
    for (const struct option* o = LONG_OPTIONS; o->name != nullptr; ++o)
      if (o->val == optopt && strncmp(o->name, arg + 2, len) == 0) long_form = true;
  }
  if (long_form) {
    snprintf(buf, size, "%.*s", static_cast<int>(strcspn(arg, "=")), arg);
  } else {
    snprintf(buf, size, "-%c", optopt > ' ' && optopt < 127 ? optopt : '?');
  }
}

}  // namespace

int parse_options(int argc, char* argv[], run_options* opts) {
  *opts = run_options{};
  // getopt keeps its position in globals: 0 makes it start afresh, also after an earlier parse.
  optind = 0;
  opterr = 0;
  int failed = 0;
  for (;;) {
    // "+" stops at the first non-option without moving arguments; ":" reports a missing value.
    const int c = getopt_long(argc, argv, "+:ht:", LONG_OPTIONS, nullptr);
    if (c == -1) break;
    char name[64];
    switch (c) {
      case 'h':
        opts->help = true;
        break;
      case OPT_VERSION:
        opts->version = true;
        break;
      case 't':
        if (!parse_seconds(optarg, &opts->time_seconds)) {
          snprintf(opts->error, sizeof(opts->error),
                   "bad value for --time: \"%.40s\" (whole seconds, 1 to %lld)", optarg,
                   static_cast<long long>(MAX_TIME_SECONDS));
          failed = 1;
        }
        break;
      case OPT_REPORT:
        if (optarg[0] == '\0') {
          snprintf(opts->error, sizeof(opts->error), "bad value for --report: empty file name");
          failed = 1;
        }
        opts->report = optarg;
        break;
      case OPT_TAG:
        if (!tag_is_valid(optarg)) {
          snprintf(opts->error, sizeof(opts->error),
                   "bad value for --tag: \"%.40s\" (KEY=VALUE, KEY of letters, digits, _ - .)",
                   optarg);
          failed = 1;
        } else if (opts->tag_count >= MAX_TAGS) {
          snprintf(opts->error, sizeof(opts->error), "too many --tag options (at most %d)", MAX_TAGS);
          failed = 1;
        } else {
          opts->tags[opts->tag_count++] = optarg;
        }
        break;
      case ':':
        option_name(name, sizeof(name), argv);
        snprintf(opts->error, sizeof(opts->error), "option %.40s needs a value", name);
        failed = 1;
        break;
      default:  // '?': unknown, ambiguous, or a value given to an option that takes none
        option_name(name, sizeof(name), argv);
        if (strncmp(name, "--", 2) == 0 && optopt != 0)
          snprintf(opts->error, sizeof(opts->error), "option %.40s takes no value", name);
        else
          snprintf(opts->error, sizeof(opts->error), "unknown option: %.40s", name);
        failed = 1;
        break;
    }
    if (failed) return 1;
  }
  opts->first_positional = optind;
  return 0;
}

void print_options_help() {
  std::puts("  Options (before <can>):");
  std::puts("    -t, --time SECONDS  end the test after SECONDS as if Enter was pressed;");
  std::puts("                        standard input then need not be a terminal");
  std::puts("    --report FILE       write a JSON report to FILE when the test ends");
  std::puts("    --tag KEY=VALUE     copy KEY=VALUE into the report (up to 16 times)");
  std::puts("    -h, --help          this text;  --version  the version line");
  std::puts("  SIGINT, SIGTERM and SIGHUP end a test as Enter does.");
}
