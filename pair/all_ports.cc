#include "pair/run_driver.h"

#include <linux/can.h>
#include <linux/can/netlink.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bringup/reconcile.h"
#include "canlink/canlink.h"
#include "core/rate_text.h"
#include "pair/all_verdict.h"
#include "pair/test_rates.h"
#include "pair/verdict_metrics.h"
#include "pair/line_rate.h"

namespace {

// Every port is looked at before the first is touched: one that the bring-up would refuse stops
// the run with nothing changed. Classic-only controllers asked for CAN FD are named together, as
// a board with some of them can still be tested in classic mode.
bool ports_fit(const pair_args& a) {
  bool fit = true;
  std::string classic_only;
  for (int i = 0; i < a.port_count; i++) {
    const char* name = a.ports[i];
    struct link_identity id = {};
    const bool found = can_get_link_identity(name, &id) == 0;
    struct can_ctrlmode_info modes = {};
    const bool settable = found && id.type == ARPHRD_CAN && strcmp(id.kind, "can") == 0;
    if (settable && a.fd_bitrate_bps != 0) can_get_ctrlmode_info(name, &modes);
    if (settable && a.fd_bitrate_bps != 0 && modes.supported_known &&
        !(modes.supported & CAN_CTRLMODE_FD)) {
      classic_only += (classic_only.empty() ? "" : ", ") + std::string(name);
      continue;
    }
    char line[192];
    interface_refusal(name, found, id, modes, a.bitrate_bps, a.fd_bitrate_bps, line, sizeof(line));
    if (line[0] != '\0') {
      puts(line);
      fit = false;
    }
  }
  if (!classic_only.empty()) {
    char data[16];
    kbit_text(a.fd_bitrate_bps, data, sizeof(data));
    printf("CAN FD asked for (data bit rate %s kbit/s), but these ports' controllers have no CAN FD: "
           "%s; test the board in classic mode, or leave them out\n",
           data, classic_only.c_str());
    fit = false;
  }
  return fit;
}

// A classic run on a port that an earlier CAN FD run left in CAN FD mode: the bring-up keeps that
// mode for a classic rate, and a transmit test that keeps the port's rates would take its data bit
// rate and send CAN FD frames that no classic receive test takes. The mode goes off first, with a
// line that says so; false when the kernel refuses.
bool leave_can_fd(const char* name) {
  struct can_ctrlmode_info modes = {};
  if (can_get_ctrlmode_info(name, &modes) != 0 || !(modes.cm.flags & CAN_CTRLMODE_FD)) return true;
  struct link_identity id = {};
  const bool was_up = can_get_link_identity(name, &id) == 0 && (id.flags & IFF_UP) != 0;
  struct can_ctrlmode off = {CAN_CTRLMODE_FD, 0};
  if (can_do_stop(name) != 0 || can_set_ctrlmode(name, &off) != 0 || (was_up && can_do_start(name) != 0)) {
    printf("%s: cannot turn CAN FD mode off for a classic run: %s\n", name, strerror(errno));
    return false;
  }
  printf("%s: CAN FD mode off for a classic run (an earlier run left it on)\n", name);
  return true;
}

// The rates a transmit test that keeps them finds on the port, 0 where there is none. A
// controller without CAN FD has no data bit rate and is not asked: it would only say so on
// standard error.
void port_rates(const char* name, uint32_t* bps, uint32_t* data_bps) {
  struct can_bittiming bt = {}, dbt = {};
  can_get_bittiming(name, &bt);
  struct can_ctrlmode_info modes = {};
  const bool may_have_fd = can_get_ctrlmode_info(name, &modes) == 0 &&
                           (!modes.supported_known || (modes.supported & CAN_CTRLMODE_FD));
  if (may_have_fd) can_get_fd_bittiming(name, &dbt);
  *bps = bt.bitrate;
  *data_bps = dbt.bitrate;
}

// The rates a transmit test's frames went at: those the kernel set, those asked for where it
// told none.
struct sent_rates {
  bool fd, brs;
  uint32_t bps, data_bps;
};

sent_rates rates_of(const burnin_report& tx, const pair_args& a) {
  const bool fd = a.fd_bitrate_bps != 0;
  return {fd, fd && a.fd_bitrate_bps != a.bitrate_bps, tx.bitrate_set != 0 ? tx.bitrate_set : a.bitrate_bps,
          tx.fd_bitrate_set != 0 ? tx.fd_bitrate_set : a.fd_bitrate_bps};
}

// The frames per second the bus carries of the pattern, from the frames one transmit test sent.
double line_fps(const burnin_report& tx, const pair_args& a) {
  const sent_rates r = rates_of(tx, a);
  return pattern_line_fps(tx, r.fd, r.brs, r.bps, r.data_bps);
}

// Each port sends its own pattern, from id_value + 4 per port, and receives the others'.
void plan(pair_run* r) {
  const pair_args& a = *r->args;
  for (int i = 0; i < a.port_count; i++) {
    const std::string base = r->dir + "/" + a.ports[i];
    for (const bool transmit : {true, false}) {
      planned_test t;
      t.port = a.ports[i];
      t.transmit = transmit;
      t.group = i;
      char id[16];
      snprintf(id, sizeof(id), "0x%X", a.id_value + 4u * static_cast<uint32_t>(i));
      t.id = id;
      const char* dir = transmit ? "tx" : "rx";
      t.report = base + "." + dir + ".json";
      t.log = base + "." + dir + ".log";
      t.timeline = a.timeline != nullptr ? a.timeline : base + "." + dir + ".timeline";
      if (a.metrics != nullptr) t.metrics = std::string(a.metrics) + "/canburnin-" + t.port + "-" + dir + ".prom";
      r->tests.push_back(t);
    }
  }
  r->all_v = std::make_unique<all_verdict>();
  r->ports_shown.ports = a.ports;
  r->ports_shown.port_count = a.port_count;
}

bool prepare(const pair_args& a) {
  if (a.fd_bitrate_bps == 0)
    for (int i = 0; i < a.port_count; i++)
      if (!leave_can_fd(a.ports[i])) return false;
  return true;
}

std::string transmit_rate(const pair_args& a, const planned_test& t) {
  uint32_t bps = 0, data_bps = 0;
  port_rates(t.port, &bps, &data_bps);
  return transmit_rate_argument(a, bps, data_bps);
}

void note(pair_run* r, pair_cause cause, const char* port, const std::string& text) {
  all_add_reason(r->all_v.get(), cause, port, "%s", text.c_str());
}

std::string progress_line(pair_run* r, long long seconds_left) {
  for (auto& f : r->timelines) follow_ports_timeline(&f, &r->ports_shown);
  return ports_progress_text(r->ports_shown, seconds_left);
}

void say_senders_ended(const pair_run&) { printf("transmit tests ended; waiting for the bus to be idle\n"); }

void decide(pair_run* r) {
  const pair_args& a = *r->args;
  std::vector<all_port> input(static_cast<size_t>(a.port_count));
  for (const planned_test& t : r->tests) {
    all_port& in = input[static_cast<size_t>(t.group)];
    in.name = t.port;
    in.first_id = a.id_value + 4u * static_cast<uint32_t>(t.group);
    in.extended = strcmp(a.id_bits, "29") == 0;
    (t.transmit ? in.tx : in.rx) = t.result;
  }
  double fps = 0;
  for (const all_port& in : input)
    if (fps == 0 && in.tx != nullptr) fps = line_fps(*in.tx, a);
  all_decide(input.data(), a.port_count, fps, r->all_v.get());
  // Every port's frames at the rates its kernel set: ports' patterns and rates differ.
  double bus_s = 0;
  for (const all_port& in : input) {
    if (in.tx == nullptr) continue;
    const sent_rates rates = rates_of(*in.tx, a);
    bus_s += pattern_bus_seconds(*in.tx, rates.fd, rates.brs, rates.bps, rates.data_bps);
  }
  all_take_bus_time(r->all_v.get(), bus_s);
}

bool passed(const pair_run& r) { return r.all_v->pass; }
void set_interrupted(pair_run* r, int signal) { all_set_interrupted(r->all_v.get(), signal); }
std::string json(const pair_run& r) { return all_verdict_json(*r.all_v, r.info); }
std::string junit(const pair_run& r, bool station_error) {
  return all_verdict_junit(*r.all_v, r.info, station_error, r.junit);
}
// One file for every port set: the last PASS kept is that of the same ports only (its labels).
std::string metrics_path(const pair_args& a) { return std::string(a.metrics) + "/canburnin-pair-all.prom"; }
std::string metrics_label_text(const pair_run& r) { return all_ports_labels(*r.all_v).text; }
std::string metrics(const pair_run& r, int status, double previous_pass) {
  return all_metrics_text(*r.all_v, status, r.info.end, previous_pass);
}
void print(FILE* out, const pair_run& r) { all_print(out, *r.all_v, r.args->bitrate_bps); }
std::string plot_title(const pair_run& r) {
  return "canburnin-pair --all: " + std::to_string(r.args->port_count) + " ports: " + (r.all_v->pass ? "PASS" : "FAIL");
}

}  // namespace

const run_mode ALL_PORTS_MODE = {
    .ports_fit = ports_fit,
    .plan = plan,
    .prepare_ports = prepare,
    .transmit_rate = transmit_rate,
    .name_port = true,
    .note = note,
    .progress_line = progress_line,
    .say_senders_ended = say_senders_ended,
    .receivers = "receive tests",
    .say_receiver_stopped = nullptr,
    .receivers_stopped_line = "receive tests stopped",
    .decide = decide,
    .passed = passed,
    .set_interrupted = set_interrupted,
    .json = json,
    .junit = junit,
    .metrics_path = metrics_path,
    .metrics_label_text = metrics_label_text,
    .metrics = metrics,
    .print = print,
    .plot_title = plot_title,
};
