// canburnin-pair's command line. Parsing only reads argv: main acts on the result.
#pragma once

#include <cstdint>
#include <string>

constexpr int PAIR_MAX_PORTS = 16;  // ports of one all-ports run

struct pair_args {
  bool help;
  bool version;
  const char* tx;       // interface names, checked to be plain names
  const char* rx;
  // --all: every port sends and receives at once (tx and rx are then the first two ports).
  bool all;
  int port_count;
  const char* ports[PAIR_MAX_PORTS];
  const char* bitrate;  // passed on as canburnin's <bitrate>[/<fd rate>][/<data size>]
  uint32_t bitrate_bps;     // what it says, for the verdict
  uint32_t fd_bitrate_bps;  // 0: classic CAN
  int64_t data_size;        // 8 when not given
  int64_t seconds;
  const char* id;       // passed on: <id>, <id_bits>, <tx cycle delay>
  uint32_t id_value;    // what id says; with --all, port i sends from id_value + 4 * i
  const char* id_bits;
  const char* delay;
  int64_t load_pct;     // --load: the transmit tests' frames take this per cent of the bus; 0: at once
  double quiet_s;       // the bus counts as idle after this long without a frame
  int64_t idle_limit_s; // at most this long waiting for the bus to be idle
  const char* report;   // the verdict's JSON, or nullptr
  const char* keep;     // folder for the two tests' reports and output, or nullptr
  bool log;             // --log: each test's frame log kept in keep too
  const char* junit;    // the verdict as JUnit XML, or nullptr
  const char* junit_class;  // --junit-class: the JUnit cases' classname, or nullptr
  const char* timeline; // both tests append their timeline lines here, or nullptr
  const char* metrics;  // folder for both tests' metrics files (and the verdict's), or nullptr
  const char* plot;     // the picture made from the timelines at the end (.svg or .png), or nullptr
  bool sequence;        // --sequence: passed on to every test; the verdict adds what it found
  const char* tags[16]; // --tag KEY=VALUE, passed on to both tests and into the verdict
  int tag_count;
  char error[160];
};

// Returns 0, or 1 with args->error filled (one line, no line end). Tags are taken as canburnin
// takes them; with --metrics the folders and files named in the tests' command lines (--metrics,
// --keep, --timeline) must be UTF-8 text, as the tests' metrics hold those lines.
int parse_pair_args(int argc, char* argv[], pair_args* args);

// canburnin's --load for each transmit test: the share split evenly over the ports that send
// (one; every port with --all), cut to hundredths so that the sum never exceeds it. "" without
// --load.
std::string transmit_load_text(const pair_args& a);

void print_pair_usage(const char* program);
