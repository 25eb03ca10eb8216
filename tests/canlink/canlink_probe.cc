// Runs one link-control operation and prints what it read as key=value lines, then
// "result=N". Exit status 0 when the operation returned 0, 1 when it failed, 2 on bad usage.
//
//   canlink_probe get state|restart_ms|bittiming|fd_bittiming|ctrlmode|ctrlmode_info|clock|
//                     bittiming_const|berr_counter|device_stats NAME
//   canlink_probe set bitrate NAME RATE [SAMPLE_POINT]
//   canlink_probe set fd_bitrate NAME RATE DATA_RATE
//   canlink_probe set fd_bitrate_samplepoint NAME DATA_RATE SAMPLE_POINT
//   canlink_probe set bittiming|fd_bittiming NAME BITRATE SP TQ PROP PHASE1 PHASE2 SJW BRP
//   canlink_probe set restart_ms NAME MS
//   canlink_probe set ctrlmode NAME MASK FLAGS | none
//   canlink_probe start|stop|restart NAME
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "canlink/canlink.h"

namespace {

// Base 0 lets the text choose its own base: 0x20 gives 32, 32 gives 32 and 010 is octal, giving 8.
// Text that starts with no digits gives 0.
uint32_t num(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }

// The lines come out in the order in which read_bittiming takes its arguments, so what get prints
// can be typed back into set.
void print_bittiming(const struct can_bittiming& bt) {
  printf("bitrate=%u\nsample_point=%u\ntq=%u\nprop_seg=%u\nphase_seg1=%u\nphase_seg2=%u\n"
         "sjw=%u\nbrp=%u\n",
         bt.bitrate, bt.sample_point, bt.tq, bt.prop_seg, bt.phase_seg1, bt.phase_seg2, bt.sjw,
         bt.brp);
}

// first is the index in argv of the bit rate. The count must match exactly: with first = 4 the
// eight values are argv[4] to argv[11] and argc is 12. On a wrong count bt is left as it was.
bool read_bittiming(int argc, char** argv, int first, struct can_bittiming* bt) {
  if (argc != first + 8) return false;
  // The order of these pointers is the order of the command-line arguments, so moving one changes
  // the meaning of the command.
  uint32_t* fields[] = {&bt->bitrate, &bt->sample_point, &bt->tq, &bt->prop_seg,
                        &bt->phase_seg1, &bt->phase_seg2, &bt->sjw, &bt->brp};
  for (int i = 0; i < 8; i++) *fields[i] = num(argv[first + i]);
  return true;
}

// Returns the code of the library call. An item that matches no branch clears known, which lets
// main tell a misspelt item (usage, exit 2) from a query that failed (exit 1). Values are printed
// only after a call returned 0.
int get(const char* item, const char* name, bool* known) {
  *known = true;
  int r;
  if (!strcmp(item, "state") || !strcmp(item, "restart_ms")) {
    uint32_t v = 0;
    // The comparison above leaves two possible items, and their first letters differ: s for state,
    // r for restart_ms.
    r = item[0] == 's' ? can_get_state(name, &v) : can_get_restart_ms(name, &v);
    if (r == 0) printf("%s=%u\n", item, v);
  } else if (!strcmp(item, "bittiming") || !strcmp(item, "fd_bittiming")) {
    struct can_bittiming bt = {};
    // Same choice by first letter, b for the nominal timing and f for the fd one; both fill the
    // same record type.
    r = item[0] == 'b' ? can_get_bittiming(name, &bt) : can_get_fd_bittiming(name, &bt);
    if (r == 0) print_bittiming(bt);
  } else if (!strcmp(item, "ctrlmode")) {
    struct can_ctrlmode cm = {};
    r = can_get_ctrlmode(name, &cm);
    if (r == 0) printf("mask=0x%x\nflags=0x%x\n", cm.mask, cm.flags);
  } else if (!strcmp(item, "ctrlmode_info")) {
    struct can_ctrlmode_info info = {};
    r = can_get_ctrlmode_info(name, &info);
    if (r == 0) {
      printf("mask=0x%x\nflags=0x%x\n", info.cm.mask, info.cm.flags);
      // The line is left out when the supported modes are not known, so a reader can tell that
      // from supported=0x0.
      if (info.supported_known) printf("supported=0x%x\n", info.supported);
    }
  } else if (!strcmp(item, "clock")) {
    struct can_clock clock = {};
    r = can_get_clock(name, &clock);
    if (r == 0) printf("freq=%u\n", clock.freq);
  } else if (!strcmp(item, "bittiming_const")) {
    struct can_bittiming_const btc = {};
    r = can_get_bittiming_const(name, &btc);
    // The precision given to %.*s stops the read at the end of the name field even if no NUL is
    // found in it.
    if (r == 0)
      printf("name=%.*s\ntseg1_min=%u\ntseg1_max=%u\ntseg2_min=%u\ntseg2_max=%u\nsjw_max=%u\n"
             "brp_min=%u\nbrp_max=%u\nbrp_inc=%u\n",
             static_cast<int>(strnlen(btc.name, sizeof btc.name)), btc.name, btc.tseg1_min,
             btc.tseg1_max, btc.tseg2_min, btc.tseg2_max, btc.sjw_max, btc.brp_min, btc.brp_max,
             btc.brp_inc);
  } else if (!strcmp(item, "berr_counter")) {
    struct can_berr_counter bc = {};
    r = can_get_berr_counter(name, &bc);
    if (r == 0) printf("txerr=%u\nrxerr=%u\n", bc.txerr, bc.rxerr);
  } else if (!strcmp(item, "device_stats")) {
    struct can_device_stats cds = {};
    r = can_get_device_stats(name, &cds);
    if (r == 0)
      printf("bus_error=%u\nerror_warning=%u\nerror_passive=%u\nbus_off=%u\n"
             "arbitration_lost=%u\nrestarts=%u\n",
             cds.bus_error, cds.error_warning, cds.error_passive, cds.bus_off,
             cds.arbitration_lost, cds.restarts);
  } else {
    *known = false;
    r = -1;
  }
  return r;
}

// The argument count is part of each match, so a known item with too few or too many values also
// falls through to known = false and the usage text. main calls this with argc of at least 5,
// which makes argv[3] and argv[4] present.
int set(int argc, char** argv, bool* known) {
  const char* item = argv[2];
  const char* name = argv[3];
  *known = true;
  // The optional sample point is told by the count: five arguments set the bit rate alone, six
  // pass the sample point too.
  if (!strcmp(item, "bitrate") && argc == 5) return can_set_bitrate(name, num(argv[4]));
  if (!strcmp(item, "bitrate") && argc == 6)
    return can_set_bitrate_samplepoint(name, num(argv[4]), num(argv[5]));
  if (!strcmp(item, "fd_bitrate") && argc == 6)
    return can_set_fd_bitrate(name, num(argv[4]), num(argv[5]));
  if (!strcmp(item, "fd_bitrate_samplepoint") && argc == 6)
    return can_set_fd_bitrate_samplepoint(name, num(argv[4]), num(argv[5]));
  if (!strcmp(item, "restart_ms") && argc == 5) return can_set_restart_ms(name, num(argv[4]));
  // The word none sends a null record instead of a mask and flags. It has to be tested with argc
  // == 5, as the mask and flags form has six arguments.
  if (!strcmp(item, "ctrlmode") && argc == 5 && !strcmp(argv[4], "none"))
    return can_set_ctrlmode(name, nullptr);
  if (!strcmp(item, "ctrlmode") && argc == 6) {
    // Filled by position: the mask comes first, then the flags.
    struct can_ctrlmode cm = {num(argv[4]), num(argv[5])};
    return can_set_ctrlmode(name, &cm);
  }
  // Shared by the two timing items; it is passed on only after read_bittiming has filled all eight
  // fields.
  struct can_bittiming bt = {};
  if (!strcmp(item, "bittiming") && read_bittiming(argc, argv, 4, &bt))
    return can_set_bittiming(name, &bt);
  if (!strcmp(item, "fd_bittiming") && read_bittiming(argc, argv, 4, &bt))
    return can_set_fd_bittiming(name, &bt);
  *known = false;
  return -1;
}

int usage() {
  fprintf(stderr, "usage: canlink_probe get ITEM NAME | set ITEM NAME VALUES... | "
                  "start|stop|restart NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // At least argv[1] and argv[2] exist past this point; the branches below check the exact count
  // they need.
  if (argc < 3) return usage();
  const char* op = argv[1];
  bool known = true;
  int r;
  if (!strcmp(op, "get") && argc == 4)
    r = get(argv[2], argv[3], &known);
  else if (!strcmp(op, "set") && argc >= 5)
    r = set(argc, argv, &known);
  else if (!strcmp(op, "start") && argc == 3)
    r = can_do_start(argv[2]);
  else if (!strcmp(op, "stop") && argc == 3)
    r = can_do_stop(argv[2]);
  else if (!strcmp(op, "restart") && argc == 3)
    r = can_do_restart(argv[2]);
  else
    return usage();
  // This can be tested only after get or set has run, since they are what recognises the item.
  // Neither prints to stdout for an unknown one, so bad usage leaves no result line.
  if (!known) return usage();
  printf("result=%d\n", r);
  return r == 0 ? 0 : 1;
}
