// The two-port mode: a receive test on RX and a transmit test on TX, one verdict for the pair.
#include <cstdio>
#include <memory>
#include <string>

#include "pair/run_driver.h"
#include "pair/verdict_metrics.h"

namespace {

// Plans the transmit test first, so tests[0] is the TX side and tests[1] the RX side. With ports
// can0 and can1 and r->dir "run", the reports are run/tx.json and run/rx.json.
void plan(pair_run* r) {
  const pair_args& a = *r->args;
  for (const bool transmit : {true, false}) {
    planned_test t;
    t.port = transmit ? a.tx : a.rx;
    t.transmit = transmit;
    t.group = 0;
    t.id = a.id;
    const std::string dir = transmit ? "tx" : "rx";
    t.report = r->dir + "/" + dir + ".json";
    t.log = r->dir + "/" + dir + ".log";
    // Each test appends its timeline: one file for both when asked, else one each in the folder.
    t.timeline = a.timeline != nullptr ? a.timeline : r->dir + "/" + dir + ".timeline";
    // The port and the direction are both in the name, so the two tests never write the same
    // metrics file: "/canburnin-can0-tx.prom" beside "/canburnin-can1-rx.prom".
    if (a.metrics != nullptr) t.metrics = std::string(a.metrics) + "/canburnin-" + t.port + "-" + dir + ".prom";
    r->tests.push_back(t);
  }
  // make_unique zeroes the verdict. That matters because note() may add reasons before decide()
  // runs, and pair_decide does not reset reason_count.
  r->pair_v = std::make_unique<pair_verdict>();
}

std::string transmit_rate(const pair_args& a, const planned_test&) { return a.bitrate; }

// The text goes through "%s", so a percent sign in it, from a path or a quoted failure, is not
// taken for a conversion.
void note(pair_run* r, pair_cause cause, const char* port, const std::string& text) {
  pair_add_reason(r->pair_v.get(), cause, port, "%s", text.c_str());
}

// Both timelines feed the one pair_shown, which stays in the run between calls.
std::string progress_line(pair_run* r, long long seconds_left) {
  for (auto& f : r->timelines) follow_timeline(&f, &r->pair_shown);
  return progress_text(r->pair_shown, r->args->tx, r->args->rx, seconds_left);
}

// sender and receiver go by the transmit flag of tests[0], not by its place, but they need plan()
// to have put both tests in.
const planned_test& sender(const pair_run& r) { return r.tests[0].transmit ? r.tests[0] : r.tests[1]; }
const planned_test& receiver(const pair_run& r) { return r.tests[0].transmit ? r.tests[1] : r.tests[0]; }

void say_senders_ended(const pair_run& r) {
  printf("transmit test ended (status %d); waiting for the bus to be idle\n", sender(r).process.status);
}

void say_receiver_stopped(const planned_test& t) { printf("receive test stopped (status %d)\n", t.process.status); }

// Either result may be null when its report is missing; pair_decide then fails the pair without
// comparing.
void decide(pair_run* r) { pair_decide(sender(*r).result, receiver(*r).result, r->pair_v.get()); }
bool passed(const pair_run& r) { return r.pair_v->pass; }
void set_interrupted(pair_run* r, int signal) { pair_set_interrupted(r->pair_v.get(), signal); }
std::string json(const pair_run& r) { return pair_verdict_json(*r.pair_v, r.info); }
std::string junit(const pair_run& r, bool station_error) {
  return pair_verdict_junit(*r.pair_v, r.info, station_error, r.junit);
}
std::string metrics_path(const pair_args& a) {
  return std::string(a.metrics) + "/canburnin-pair-" + a.tx + "-" + a.rx + ".prom";
}
std::string metrics_label_text(const pair_run& r) { return verdict_labels(r.args->tx, r.args->rx).text; }
std::string metrics(const pair_run& r, int status, double previous_pass) {
  return verdict_metrics_text(r.args->tx, r.args->rx, r.pair_v->pass, status, r.info.end, previous_pass);
}
void print(FILE* out, const pair_run& r) { pair_print(out, *r.pair_v, r.args->tx, r.args->rx); }
std::string plot_title(const pair_run& r) {
  return std::string("canburnin-pair ") + r.args->tx + " -> " + r.args->rx + ": " + (r.pair_v->pass ? "PASS" : "FAIL");
}

}  // namespace

// Entries must stay in the order in which run_mode declares its members, as C++ requires of
// designated initializers. A null entry is a hook this mode does not fill.
const run_mode TWO_PORTS_MODE = {
    .ports_fit = nullptr,
    .plan = plan,
    .prepare_ports = nullptr,
    .transmit_rate = transmit_rate,
    .name_port = false,
    .note = note,
    .progress_line = progress_line,
    .say_senders_ended = say_senders_ended,
    .receivers = "receive test",
    .say_receiver_stopped = say_receiver_stopped,
    .receivers_stopped_line = nullptr,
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
