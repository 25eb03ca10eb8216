// canburnin-pair: the two-port burn-in verdict. A receive test on RX and a transmit test on TX
// (both canburnin), the transmit test stopped after SECONDS, the receive test once the bus is
// idle; then both reports compared frame by frame. With --all, every port of a list does both at
// once (all_ports.cc). Status 0 PASS, 1 FAIL, 2 a refused command line, 3 the station cannot run the
// test, 4 stopped by a signal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/version.h"
#include "pair/pair_args.h"
#include "pair/run_driver.h"
#include "pair/station.h"
#include "report/report_file.h"

namespace {

const char* program_name(int argc, char* argv[]) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "canburnin-pair";
}

}  // namespace

int main(int argc, char* argv[]) {
  // A reader of our output that goes away (| head) must not end the run: its files and its exit
  // status are what a station acts on. Writes to it then fail, and nothing else changes.
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("canburnin-pair version v%s\n", kCanburninVersion);
  pair_args a;
  if (parse_pair_args(argc, argv, &a) != 0) {
    puts(a.error);
    print_pair_usage(program_name(argc, argv));
    return PAIR_USAGE;
  }
  if (a.help) {
    print_pair_usage(program_name(argc, argv));
    return 0;
  }
  if (a.version) return 0;

  const std::string program = sibling_program("canburnin");
  if (access(program.c_str(), X_OK) != 0) {
    printf("cannot run %s: %s\n", program.c_str(), strerror(errno));
    return PAIR_STATION;
  }
  char err[512];
  if (a.report != nullptr && check_file_writable(a.report, err, sizeof(err)) != 0) {
    printf("report: %s\n", err);
    return PAIR_STATION;
  }
  if (a.junit != nullptr && check_file_writable(a.junit, err, sizeof(err)) != 0) {
    printf("junit: %s\n", err);
    return PAIR_STATION;
  }
  if (a.plot != nullptr && check_file_writable(a.plot, err, sizeof(err)) != 0) {
    printf("plot: %s\n", err);
    return PAIR_STATION;
  }
  if (a.metrics != nullptr && mkdir(a.metrics, 0755) != 0 && errno != EEXIST) {
    printf("metrics: cannot create %s: %s\n", a.metrics, strerror(errno));
    return PAIR_STATION;
  }
  return run_pair(a, program, a.all ? ALL_PORTS_MODE : TWO_PORTS_MODE);
}
