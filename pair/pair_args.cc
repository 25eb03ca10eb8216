/*
 * Reads a command line into a pair_args: defaults first, then the options, then the rules between
 * options, and last the ports, bit rate and seconds. The first thing refused ends the parse with 1
 * and its text in a->error; 0 means the fields can be used. Text values are kept as pointers into
 * argv or to literals, so argv must outlive the struct. They stay text because the tests get them
 * back as arguments; numbers are kept beside them where this program calculates itself.
 */
#include "pair/pair_args.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/option_text.h"
#include "core/rate_text.h"
#include "core/utf8_text.h"
#include "report/junit.h"
#include "report/report.h"

namespace {

// Starting at 256 keeps these codes apart from every character getopt_long can return, such as
// 'h', ':' and '?'.
enum : int { OPT_VERSION = 256, OPT_REPORT, OPT_ID, OPT_ID_BITS, OPT_DELAY, OPT_QUIET, OPT_IDLE_LIMIT, OPT_KEEP, OPT_JUNIT, OPT_TAG, OPT_TIMELINE, OPT_METRICS, OPT_PLOT, OPT_ALL, OPT_JUNIT_CLASS, OPT_LOG, OPT_SEQUENCE, OPT_LOAD };

// With a null flag pointer getopt_long returns the last column, which the switch in
// parse_pair_args picks up. A new option needs a row here and a case there, or it ends in the
// default branch as a refusal. The row of zeros ends the table and must stay last.
const struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"report", required_argument, nullptr, OPT_REPORT},
    {"id", required_argument, nullptr, OPT_ID},
    {"id-bits", required_argument, nullptr, OPT_ID_BITS},
    {"delay", required_argument, nullptr, OPT_DELAY},
    {"quiet", required_argument, nullptr, OPT_QUIET},
    {"idle-limit", required_argument, nullptr, OPT_IDLE_LIMIT},
    {"keep", required_argument, nullptr, OPT_KEEP},
    {"junit", required_argument, nullptr, OPT_JUNIT},
    {"junit-class", required_argument, nullptr, OPT_JUNIT_CLASS},
    {"tag", required_argument, nullptr, OPT_TAG},
    {"timeline", required_argument, nullptr, OPT_TIMELINE},
    {"metrics", required_argument, nullptr, OPT_METRICS},
    {"plot", required_argument, nullptr, OPT_PLOT},
    {"all", no_argument, nullptr, OPT_ALL},
    {"log", no_argument, nullptr, OPT_LOG},
    {"sequence", no_argument, nullptr, OPT_SEQUENCE},
    {"load", required_argument, nullptr, OPT_LOAD},
    {nullptr, 0, nullptr, 0},
};

// An interface name as the kernel allows it; it also names a folder under /sys/class/net, so it
// must not climb out of it.
bool interface_name(const char* name) {
  const size_t n = strlen(name);
  // Linux keeps an interface name in 16 bytes with its terminating zero, which leaves 15 for the
  // name.
  if (n == 0 || n > 15 || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
      strcmp(name, "..") == 0 || strcmp(name, "any") == 0)
    return false;
  // Refuses the space and control characters, the colon and DEL (127).
  for (const char* p = name; *p != '\0'; ++p)
    if (*p <= ' ' || *p == ':' || *p == 127) return false;
  return true;
}

// A value canburnin reads as a number: a sign, digits, letters of a 0x/0b prefix. Nothing that
// could be taken for an option or would change the command's meaning.
bool number_text(const char* text) {
  // Checks the characters and the length, not the value: "0x12" and "zz" both pass. Under --all
  // identifier_value reads the value afterwards.
  if (text[0] == '\0' || text[0] == '-' || strlen(text) > 24) return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
          *p == '/' || *p == '+'))
      return false;
  return true;
}

// An identifier as --all reads it to give each port its own: "0x" and hex digits, or decimal
// digits without a leading zero (which canburnin would read as octal).
bool identifier_value(const char* text, int64_t* out) {
  // Expects text that number_text has passed, or the default "0x123": the case folding below would
  // also turn some control bytes into digits. *out is written only when the whole text was read.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const char* p = text + 2;
    // At most 8 hex digits means at most 32 bits, so the sum in v cannot overflow.
    if (*p == '\0' || strlen(p) > 8) return false;
    int64_t v = 0;
    for (; *p != '\0'; ++p) {
      // Setting bit 0x20 maps A-F to a-f and leaves digits as they are, since they have that bit
      // already. "0x1F" goes 1, then 1 * 16 + 15 = 31.
      const char c = static_cast<char>(*p | 0x20);
      if (c >= '0' && c <= '9') v = v * 16 + (c - '0');
      else if (c >= 'a' && c <= 'f') v = v * 16 + (c - 'a' + 10);
      else return false;
    }
    *out = v;
    return true;
  }
  // A lone "0" has no second character and goes on as decimal zero; "010" is refused.
  if (text[0] == '0' && text[1] != '\0') return false;
  return parse_whole(text, 0, 0xFFFFFFFF, out);
}

// Always returns 1, so a caller can refuse and leave in one statement. Text too long for a->error
// is cut off, and the format attribute lets the compiler check the arguments against fmt.
__attribute__((format(printf, 2, 3))) int refuse(pair_args* a, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(a->error, sizeof(a->error), fmt, ap);
  va_end(ap);
  return 1;
}

// The refusal of a value that is not UTF-8 text, for what (its name), with why the files need it;
// 0 when it is text.
int refuse_not_text(pair_args* a, const char* what, const char* value, const char* why) {
  const long bad = utf8_first_invalid(value);
  if (bad < 0) return 0;
  // The offset counts from 0 and the message from 1: offset 3 is reported as byte 4. Without the
  // cast a negative char would print as 0xffffff.. instead of two digits.
  return refuse(a, "%s: not UTF-8 text from byte %ld (0x%02x): %s", what, bad + 1,
                static_cast<unsigned char>(value[bad]), why);
}

}  // namespace

int parse_pair_args(int argc, char* argv[], pair_args* a) {
  *a = pair_args{};
  a->id = "0x123";
  a->id_bits = "11";
  a->delay = "0";
  a->quiet_s = 1.0;
  a->idle_limit_s = 60;
  // Zero, not 1, makes glibc's getopt start afresh and read the leading "+" of the option string
  // again, so the function can be called more than once.
  optind = 0;
  // getopt prints nothing of its own; the refusal text goes to a->error and the caller prints it.
  opterr = 0;
  for (;;) {
    // "+" stops at the first argument that is no option, so options must come before TX; one given
    // later counts as a positional argument. ":" makes a missing value return ':' instead of '?',
    // so that the two can be told apart.
    const int c = getopt_long(argc, argv, "+:h", LONG_OPTIONS, nullptr);
    if (c == -1) break;
    int64_t v = 0;
    switch (c) {
      case 'h': a->help = true; break;
      case OPT_VERSION: a->version = true; break;
      case OPT_ALL: a->all = true; break;
      case OPT_LOG: a->log = true; break;
      case OPT_SEQUENCE: a->sequence = true; break;
      case OPT_REPORT:
        if (!name_is_given("--report", optarg, "file", a->error, sizeof(a->error))) return 1;
        a->report = optarg;
        break;
      case OPT_TAG:
        if (!take_tag_option(optarg, a->tags, &a->tag_count, a->error, sizeof(a->error))) return 1;
        break;
      case OPT_JUNIT:
        if (!name_is_given("--junit", optarg, "file", a->error, sizeof(a->error))) return 1;
        a->junit = optarg;
        break;
      case OPT_JUNIT_CLASS:
        if (!junit_class_is_valid(optarg, a->error, sizeof(a->error))) return 1;
        a->junit_class = optarg;
        break;
      case OPT_KEEP:
        if (!name_is_given("--keep", optarg, "folder", a->error, sizeof(a->error))) return 1;
        a->keep = optarg;
        break;
      case OPT_TIMELINE:
        if (!name_is_given("--timeline", optarg, "file", a->error, sizeof(a->error))) return 1;
        a->timeline = optarg;
        break;
      case OPT_METRICS:
        if (!name_is_given("--metrics", optarg, "folder", a->error, sizeof(a->error))) return 1;
        a->metrics = optarg;
        break;
      case OPT_PLOT: {
        if (!name_is_given("--plot", optarg, "file", a->error, sizeof(a->error))) return 1;
        const size_t n = strlen(optarg);
        // At least 5 characters means a name before the extension: "a.svg" passes, ".svg" does
        // not. The length is tested first, as optarg + n - 4 would point before the text for
        // anything shorter than 4.
        if (n < 5 || (strcmp(optarg + n - 4, ".svg") != 0 && strcmp(optarg + n - 4, ".png") != 0))
          return refuse(a, "bad value for --plot: \"%.40s\" (a file ending in .svg or .png)", optarg);
        a->plot = optarg;
        break;
      }
      case OPT_ID:
        if (!number_text(optarg)) return refuse(a, "bad value for --id: \"%.40s\"", optarg);
        a->id = optarg;
        break;
      case OPT_ID_BITS:
        if (strcmp(optarg, "11") != 0 && strcmp(optarg, "29") != 0)
          return refuse(a, "bad value for --id-bits: \"%.40s\" (11 or 29)", optarg);
        a->id_bits = optarg;
        break;
      case OPT_DELAY:
        // v only proves the range; the text itself is kept, because it is handed on as the test's
        // argument.
        if (!parse_whole(optarg, 0, 10000000, &v))
          return refuse(a, "bad value for --delay: \"%.40s\" (microseconds, 0 to 10000000)", optarg);
        a->delay = optarg;
        break;
      case OPT_LOAD:
        // The range starts at 1 because a load_pct of 0 stands for no --load, here and in
        // transmit_load_text.
        if (!parse_whole(optarg, 1, 100, &a->load_pct))
          return refuse(a, "bad value for --load: \"%.40s\" (per cent of the bus's time, 1 to 100)", optarg);
        break;
      case OPT_QUIET:
        if (!parse_whole(optarg, 1, 60000, &v))
          return refuse(a, "bad value for --quiet: \"%.40s\" (milliseconds, 1 to 60000)", optarg);
        // Milliseconds to seconds: 1500 becomes 1.5.
        a->quiet_s = static_cast<double>(v) / 1000.0;
        break;
      case OPT_IDLE_LIMIT:
        if (!parse_whole(optarg, 1, 3600, &a->idle_limit_s))
          return refuse(a, "bad value for --idle-limit: \"%.40s\" (seconds, 1 to 3600)", optarg);
        break;
      default:  // ':' a value missing; '?' unknown, ambiguous, or a value given to a flag
        option_refusal(c, argv, LONG_OPTIONS, a->error, sizeof(a->error));
        return 1;
    }
  }
  // Help and version need no ports, so they leave before those are counted. The loop has run to
  // its end by then, so a bad option beside --help is still refused.
  if (a->help || a->version) return 0;
  // The logs would go with the work folder at the end.
  if (a->log && a->keep == nullptr) return refuse(a, "option --log needs --keep DIR: the frame logs are kept there");
  // Checked after the loop so that the order of --load and --delay does not matter; the default
  // delay "0" passes.
  if (a->load_pct != 0 && strcmp(a->delay, "0") != 0)
    return refuse(a, "--load sets the pace itself: --delay must be 0, not %.40s", a->delay);
  // The tests' metrics hold their command lines, and these folders and files are named in them.
  if (a->metrics != nullptr) {
    const char* const named[][2] = {
        {"--metrics", a->metrics}, {"--keep", a->keep}, {"--timeline", a->timeline}};
    // An option that was not given is a null pointer here and is skipped.
    for (const auto& n : named)
      if (n[1] != nullptr &&
          refuse_not_text(a, (std::string("bad value for ") + n[0]).c_str(), n[1],
                          "the tests' metrics hold their command lines"))
        return 1;
  }
  // optind now stands at the first argument that is no option.
  const int given = argc - optind;
  if (!a->all && given != 4) return refuse(a, "expected TX RX BITRATE SECONDS");
  if (a->all && (given < 4 || given > PAIR_MAX_PORTS + 2))
    return refuse(a, "expected 2 to %d PORTs, BITRATE and SECONDS after --all", PAIR_MAX_PORTS);
  // The last two arguments are BITRATE and SECONDS, the rest ports: "can0 can1 can2 500 60" gives
  // 5 - 2 = 3 ports, the bit rate at offset 3 and the seconds at offset 4. The counts checked
  // above guarantee at least two ports, which a->tx and a->rx rely on below.
  a->port_count = given - 2;
  for (int i = 0; i < a->port_count; i++) {
    a->ports[i] = argv[optind + i];
    if (!interface_name(a->ports[i])) {
      if (a->all) return refuse(a, "bad port: \"%.40s\"", a->ports[i]);
      return refuse(a, "bad %s interface: \"%.40s\"", i == 0 ? "transmit" : "receive", a->ports[i]);
    }
    // The reports, the verdict and the metrics name the ports. (Where char is signed the check
    // above already refuses every byte beyond ASCII; where it is unsigned, this one is needed.)
    const char* what = a->all ? "bad port" : i == 0 ? "bad transmit interface" : "bad receive interface";
    if (refuse_not_text(a, what, a->ports[i], "the reports name it"))
      return 1;
    // Each port is compared with those before it, so a repeat is refused at its second place.
    for (int k = 0; k < i; k++)
      if (strcmp(a->ports[k], a->ports[i]) == 0) {
        if (a->all) return refuse(a, "port %s is given twice", a->ports[i]);
        return refuse(a, "transmit and receive interface are the same");
      }
  }
  a->tx = a->ports[0];
  a->rx = a->ports[1];
  a->bitrate = argv[optind + a->port_count];
  // The FD rate and the data size are optional parts of BITRATE, so both have a value before the
  // call.
  a->fd_bitrate_bps = 0;
  a->data_size = 8;
  switch (parse_bitrate_arg(a->bitrate, &a->bitrate_bps, &a->fd_bitrate_bps, &a->data_size)) {
    case rate_refusal::none: break;
    case rate_refusal::not_numbers:
      return refuse(a, "bad bit rate: \"%.40s\" (kbit/s[/fd rate][/data size])", a->bitrate);
    case rate_refusal::too_many_decimals:
      return refuse(a, "bad bit rate: \"%.40s\" has more than 3 decimals (kbit/s to the whole bit/s)",
                    a->bitrate);
    case rate_refusal::too_large:
      return refuse(a, "bad bit rate: \"%.40s\" is above 4294967.295 kbit/s", a->bitrate);
  }
  // Both tests set the rate: keeping whatever each port has is no two-port test.
  if (a->bitrate_bps == 0)
    return refuse(a, "bad bit rate: \"%.40s\" (kbit/s[/fd rate][/data size])", a->bitrate);
  // The counter takes a payload's first four bytes; only the low 8 bits of the size count, and
  // a size of 4 or more is raised to a frame length of at least 4.
  if (a->sequence && (a->data_size & 0xFF) < 4)
    return refuse(a, "--sequence needs a data size of at least 4: \"%.40s\" gives %lld bytes", a->bitrate,
                  static_cast<long long>(a->data_size & 0xFF));
  const char* seconds = argv[optind + a->port_count + 1];
  // The upper limit is 3650 days; main can add its idle limit and an hour to it without nearing
  // the range of 64 bits.
  if (!parse_whole(seconds, 1, 315360000, &a->seconds))
    return refuse(a, "bad SECONDS: \"%.40s\" (whole seconds, at least 1)", seconds);
  if (!a->all) return 0;
  // Each port's pattern takes four identifiers from its own: every one of them must fit.
  int64_t id = 0;
  // Only --all calculates with the identifier; with two ports it stays text and id_value is not
  // set here.
  if (!identifier_value(a->id, &id))
    return refuse(a, "bad value for --id: \"%.40s\" (0x and hex digits, or decimal)", a->id);
  // The highest identifier of 29 or of 11 bits.
  const int64_t highest = strcmp(a->id_bits, "29") == 0 ? 0x1FFFFFFF : 0x7FF;
  // The last identifier used is id + 4 * ports - 1. From 0x7F8 (2040) two ports end at 2047, which
  // just fits 11 bits; three would end at 2051 and are refused. Passing this also makes the cast
  // to 32 bits below lossless.
  if (id + 4 * a->port_count - 1 > highest)
    return refuse(a, "--id %s leaves no room for %d ports' identifiers (4 each, up to 0x%llX)", a->id,
                  a->port_count, static_cast<long long>(highest));
  a->id_value = static_cast<uint32_t>(id);
  return 0;
}

// The share of the bus's time for one sender, as per cent with two decimals, or empty without
// --load. With --all the load is split evenly over the ports, since each of them sends.
std::string transmit_load_text(const pair_args& a) {
  if (a.load_pct == 0) return "";
  const int64_t senders = a.all ? a.port_count : 1;
  // Whole hundredths, rounded down, so the shares never add up to more than was asked: 80 % over 3
  // ports is 8000 / 3 = 2666, "26.66" each and 79.98 together.
  const int64_t hundredths = senders > 0 ? a.load_pct * 100 / senders : 0;
  char text[48];
  // %02lld keeps the leading zero: 1 % over 16 ports is 6 hundredths, "0.06" and not "0.6".
  snprintf(text, sizeof(text), "%lld.%02lld", static_cast<long long>(hundredths / 100),
           static_cast<long long>(hundredths % 100));
  return text;
}

// Goes to stdout, both for --help and after a refusal. The defaults and ranges below are plain
// text, so a change to them in parse_pair_args has to be made here too.
void print_pair_usage(const char* program) {
  printf("Usage: %s [options] TX RX BITRATE SECONDS\n", program);
  printf("       %s --all [options] PORT PORT [PORT...] BITRATE SECONDS\n", program);
  puts("  Two ports wired to one bus: a receive test on RX, a transmit test on TX for SECONDS,");
  puts("  then, once the bus is idle, the receive test is stopped and both counts compared.");
  puts("  PASS (status 0) only if every frame sent was received exactly once, nothing else was");
  puts("  received, no error frame was seen and the transmitter went neither bus-off nor");
  puts("  error-passive. Status 1 FAIL, 2 usage, 3 the station cannot run the test, 4 stopped.");
  puts("  --all: every PORT (up to 16) sends its own identifiers and receives, all at once; PASS");
  puts("  only if each port's frames were received exactly once on every other port.");
  puts("    BITRATE: kbit/s[/fd rate][/data size], as canburnin takes it");
  puts("  Options:");
  puts("    --id ID, --id-bits 11|29, --delay US   canburnin's <id>, <id_bits>, <tx cycle delay>");
  puts("                                           (defaults 0x123, 11, 0; --all: ID + 4 per port)");
  puts("    --load PCT         frames take PCT % of the bus's time (1-100), split over senders");
  puts("    --report FILE      the verdict as JSON;  --tag KEY=VALUE  into each report (16)");
  puts("    --junit FILE       write the verdict as JUnit XML, a case per pair; --junit-class NAME");
  puts("    --keep DIR [--log] keep both tests' reports and output [and frames] in DIR");
  puts("    --timeline FILE    both tests append a JSON line a second to FILE");
  puts("    --metrics DIR      both tests keep their figures in DIR as Prometheus text files");
  puts("    --plot FILE        draw the run from the timelines into FILE (.svg or .png) at the end");
  puts("    --sequence         payload counters: names each frame lost, doubled, late, damaged");
  puts("    --quiet MS         the bus is idle after MS milliseconds without a frame (1000)");
  puts("    --idle-limit S     wait at most S seconds for that (60);  -h, --help;  --version");
}
