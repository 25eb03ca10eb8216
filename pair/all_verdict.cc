/*
 * Turns the transmit and receive reports of up to ALL_MAX_PORTS ports into one verdict: a sender
 * by receiver matrix, totals, bus load and a list of reasons. all_decide drives it: it clears the
 * results, fills the matrix by frame identifiers, adds up what each port sent and heard, then
 * looks for trouble from the widest cause down to single missing frames, so that one fault is told
 * once. The helpers share the all_verdict and rely on its port names and cells being filled first.
 * Caller's reasons go in before all_decide; bus time and interruption are applied after it.
 */
#include "pair/all_verdict.h"

#include "pair/line_rate.h"

#include <linux/can/netlink.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "core/clocks.h"
#include "core/rate_text.h"

namespace {

// Has to agree with what canburnin sends: a larger value would claim a neighbour port's frames, a
// smaller one would turn a port's own frames into foreign ones.
constexpr int PATTERN_IDS = 4;  // canburnin's transmit test: four identifiers from the first
constexpr size_t REASON_SIZE = sizeof(all_verdict::reasons[0]);

// Whether f carries one of the port's identifiers, the pattern wrapping as canburnin masks it.
bool carries_ids_of(const all_port& p, const report_frame& f) {
  // Standard and extended identifiers are separate spaces: 0x100 standard and 0x100 extended
  // belong to different patterns.
  if (f.extended != p.extended) return false;
  const uint32_t mask = p.extended ? 0x1FFFFFFFU : 0x7FFU;
  // The masked unsigned difference is the distance from the first identifier, wrap included. With
  // a standard first_id of 0x7FE the pattern is 0x7FE, 0x7FF, 0x000, 0x001; for id 0x001 the
  // distance is (0x001 - 0x7FE) & 0x7FF = 3, which is below 4.
  return ((f.id - (p.first_id & mask)) & mask) < PATTERN_IDS;
}

// The port whose identifiers f carries, or -1 for a frame of none.
int owner_of(const all_port* ports, int n, const report_frame& f) {
  // The first match wins, so where patterns overlap the port with the lower index gets the shared
  // frames; all_decide gives such an overlap a reason of its own.
  for (int i = 0; i < n; i++)
    if (carries_ids_of(ports[i], f)) return i;
  return -1;
}

// The port whose identifiers a stream carries, or -1.
int stream_owner(const all_port* ports, int n, const sequence_stream& st) {
  // Ownership needs just the identifier and its format, so a frame with those two fields set is
  // enough to reuse owner_of.
  report_frame f = {};
  f.id = st.id;
  f.extended = st.extended;
  return owner_of(ports, n, f);
}

// What stream_is_of needs to pick one sender's streams, handed through
// verdict_sequence_take_events as an untyped pointer.
struct stream_of_port {
  const all_port* ports;
  int n;
  int sender;
};

bool stream_is_of(const sequence_stream& st, const void* context) {
  const auto* c = static_cast<const stream_of_port*>(context);
  return stream_owner(c->ports, c->n, st) == c->sender;
}

// Sequence mode: what each receiver found of each sender's streams, a reason for each port pair
// with any, and the first events, receiver by receiver.
void decide_sequence(const all_port* ports, int n, all_verdict* v) {
  // Cleared before anything is added, since the cells and the total are running sums over streams.
  v->sequence = verdict_sequence{};
  v->sequence_total = sequence_counts{};
  memset(v->sequence_cells, 0, sizeof(v->sequence_cells));
  // One report in sequence mode, transmit or receive, is enough to mark the whole verdict as
  // sequence mode, even if its counts are all zero.
  for (int i = 0; i < n; i++)
    v->sequence.on |= (ports[i].tx != nullptr && ports[i].tx->sequence_mode) ||
                      (ports[i].rx != nullptr && ports[i].rx->sequence_mode);
  for (int r = 0; r < n; r++) {
    if (ports[r].rx == nullptr || !ports[r].rx->sequence_mode) continue;
    const sequence_report& q = ports[r].rx->sequence;
    // Bounded by the array as well as by the report's own count, so a count that is too large
    // cannot read past streams.
    for (int i = 0; i < q.stream_count && i < SEQUENCE_MAX_STREAMS; i++) {
      const int s = stream_owner(ports, n, q.streams[i]);
      if (s < 0) continue;  // frames of no port: counted as foreign already
      sequence_counts_add(&v->sequence_cells[s][r], q.streams[i]);
      sequence_counts_add(&v->sequence_total, q.streams[i]);
    }
    // Events are taken once per sender so that each is filed under that sender's name; the filter
    // keeps the other ports' streams out of that pass.
    for (int s = 0; s < n; s++) {
      const stream_of_port of = {ports, n, s};
      verdict_sequence_take_events(&v->sequence, *ports[r].rx, v->ports[s], stream_is_of, &of);
    }
  }
  // Reasons wait until all streams are summed: a pair with four faulty streams gets one reason
  // with the sums, not four.
  for (int s = 0; s < n; s++)
    for (int r = 0; r < n; r++) {
      const sequence_counts& c = v->sequence_cells[s][r];
      if (sequence_counts_any(c))
        all_add_reason(v, pair_cause::sequence_faults, v->ports[r],
                       "%s found %s's frames out of sequence: %" PRIu64 " lost, %" PRIu64 " duplicated, %" PRIu64
                       " late, %" PRIu64 " damaged",
                       v->ports[r], v->ports[s], c.lost, c.duplicated, c.late, c.damaged);
    }
}

// The frame counts added up, to be held against the report's separately kept total in own_trouble.
uint64_t frames_sum(const burnin_report& r) {
  uint64_t sum = 0;
  for (int i = 0; i < r.frame_count; i++) sum += r.frames[i].count;
  return sum;
}

// A list of items in a reason, cut short with "and N more" before the reason's room runs out.
struct item_list {
  std::string text;
  int untold = 0;
  void add(const std::string& item, size_t room) {
    // Once one item is left out, all later ones are too, even short ones that would fit, so the
    // list stays a plain prefix and the "more" count is exact. The 2 is for the separator.
    if (untold > 0 || text.size() + item.size() + 2 > room) {
      untold++;
      return;
    }
    text += (text.empty() ? "" : ", ") + item;
  }
  std::string done() const { return untold > 0 ? text + " and " + std::to_string(untold) + " more" : text; }
};

// Room for the list in a reason that says lead_chars before it, with "and NN more" after it.
size_t list_room(size_t lead_chars) { return lead_chars + 16 < REASON_SIZE ? REASON_SIZE - lead_chars - 16 : 0; }

// Merges equal foreign frames over all receivers: one frame heard 5 times at each of three ports
// becomes one entry with count 15 and three receiver bits. A full table still adds to entries it
// has; other frames are summed in foreign_untold, by frames and not by kinds.
void add_foreign(all_verdict* v, const report_frame& f, int receiver) {
  for (int i = 0; i < v->foreign_count; i++) {
    all_foreign& k = v->foreign_frames[i];
    if (same_frame(k.frame, f)) {
      k.count += f.count;
      k.receivers |= 1U << receiver;
      return;
    }
  }
  if (v->foreign_count >= ALL_MAX_FOREIGN) {
    v->foreign_untold += f.count;
    return;
  }
  all_foreign& k = v->foreign_frames[v->foreign_count++];
  k = all_foreign{};
  k.frame = f;
  k.count = f.count;
  k.receivers = 1U << receiver;
}

// The cell of sender s at receiver r from the two reports.
void fill_cell(const all_port* ports, int n, int s, int r, all_cell* c) {
  // Adds onto the cell, so the caller must have zeroed it. A missing report leaves the counts that
  // need it at 0, which all_cell_known tells apart from a true zero.
  const burnin_report* rx = ports[r].rx;
  const burnin_report* tx = ports[s].tx;
  uint64_t matched = 0;
  if (rx != nullptr)
    for (int i = 0; i < rx->frame_count; i++)
      if (owner_of(ports, n, rx->frames[i]) == s) c->received += rx->frames[i].count;
  if (s == r) {
    // A test socket never receives what another socket of its interface sent.
    c->extra = c->received;
    return;
  }
  if (tx == nullptr) return;
  for (int i = 0; i < tx->frame_count; i++) c->expected += tx->frames[i].count;
  if (rx == nullptr) return;
  // Compared frame by frame because totals can hide faults: with A and B sent 10 times each and
  // received 8 and 12 times, both totals are 20, yet 2 are missing and 2 are extra.
  for (int i = 0; i < tx->frame_count; i++) {
    const report_frame& t = tx->frames[i];
    uint64_t got = 0;
    for (int k = 0; k < rx->frame_count; k++)
      if (same_frame(rx->frames[k], t)) got += rx->frames[k].count;
    if (got < t.count) c->missing += t.count - got;
    if (got > t.count) c->extra += got - t.count;
    // What remains of received beyond matched carries the sender's identifiers but equals none of
    // its frames. With overlapping patterns matched can exceed received, as a matching frame may
    // be owned by an earlier port; the comparison below keeps the unsigned subtraction from
    // wrapping.
    matched += got;
  }
  // Frames with the sender's identifiers that are none of its frames.
  if (c->received > matched) c->extra += c->received - matched;
}

// Whether two ports' patterns share an identifier: their frames could not be told apart.
bool patterns_overlap(const all_port& a, const all_port& b) {
  // Tests each identifier of b, wrapped in b's own format, against a's pattern. First identifiers
  // 0x100 and 0x103 overlap at 0x103; 0x100 and 0x104 do not.
  for (uint32_t k = 0; k < PATTERN_IDS; k++) {
    report_frame f{};
    f.extended = b.extended;
    f.id = (b.first_id + k) & (b.extended ? 0x1FFFFFFFU : 0x7FFU);
    if (carries_ids_of(a, f)) return true;
  }
  return false;
}

// Matches by the name as stored in the verdict, so v->ports must be filled before the call.
bool port_has_reason(const all_verdict& v, const char* name) {
  for (int i = 0; i < v.reason_count; i++)
    if (strcmp(v.cause_ports[i], name) == 0) return true;
  return false;
}

// A port's own trouble: its controller, its transmit report's counts.
void own_trouble(const all_port& p, int i, all_verdict* v) {
  const char* name = v->ports[i];
  bool bus_off = false, passive = false;
  if (p.tx != nullptr) {
    const burnin_report& tx = *p.tx;
    if (tx.stats_delta[STAT_BUS_OFF] > 0) {
      all_add_reason(v, pair_cause::tx_bus_off, name, "%s went bus-off %d times during the run", name,
                     tx.stats_delta[STAT_BUS_OFF]);
      bus_off = true;
    }
    if (tx.stats_delta[STAT_ERROR_PASSIVE] > 0) {
      all_add_reason(v, pair_cause::tx_error_passive, name, "%s went error-passive %d times during the run",
                     name, tx.stats_delta[STAT_ERROR_PASSIVE]);
      passive = true;
    }
    if (tx.not_sent > 0)
      all_add_reason(v, pair_cause::tx_not_sent, name,
                     "%" PRIu64 " frames accepted by the kernel on %s were never sent", tx.not_sent, name);
  }
  // Both tests ran on the same controller: its receive report says again what its transmit
  // report said, so it adds only what that one did not.
  if (p.rx != nullptr) {
    const burnin_report& rx = *p.rx;
    // The count of bus-off events comes first; the state at the end matters where that count is 0,
    // as for a controller that was already bus-off when the test began.
    if (!bus_off && rx.stats_delta[STAT_BUS_OFF] > 0)
      all_add_reason(v, pair_cause::rx_bus_off, name, "%s went bus-off %d times during the run", name,
                     rx.stats_delta[STAT_BUS_OFF]);
    else if (!bus_off && rx.state_known && rx.state == CAN_STATE_BUS_OFF)
      all_add_reason(v, pair_cause::rx_bus_off, name, "%s was bus-off at the end of the run", name);
    if (!passive && rx.stats_delta[STAT_ERROR_PASSIVE] > 0)
      all_add_reason(v, pair_cause::rx_error_passive, name, "%s went error-passive %d times during the run",
                     name, rx.stats_delta[STAT_ERROR_PASSIVE]);
    else if (!passive && rx.state_known && rx.state == CAN_STATE_ERROR_PASSIVE)
      all_add_reason(v, pair_cause::rx_error_passive, name, "%s was error-passive at the end of the run", name);
  }
  if (p.tx != nullptr) {
    if (p.tx->total == 0) all_add_reason(v, pair_cause::nothing_sent, name, "%s sent nothing", name);
    // Checked apart from the zero total: the matrix is built from the frames while sent and the
    // load use the total, so the two must agree for the figures to fit together.
    const uint64_t sum = frames_sum(*p.tx);
    if (sum != p.tx->total)
      all_add_reason(v, pair_cause::totals_disagree, name,
                     "%s's transmit report's total %" PRIu64 " differs from its frames' sum %" PRIu64, name,
                     p.tx->total, sum);
  }
}

// What a receiver got wrong: frames missing and extra by sender, frames of no port, drops,
// error frames. skip_sender: senders whose loss is already told (their frames reached nobody).
void receiver_trouble(const all_port* ports, int n, int r, const bool* skip_sender, bool skip_missing,
                      all_verdict* v) {
  // Needs the receive report of r, which is dereferenced below; all_decide calls this for ports
  // with rx_known. The cells and foreign counts must be complete by then.
  const char* name = v->ports[r];
  if (!skip_missing) {
    uint64_t missing = 0;
    item_list list;
    for (int s = 0; s < n; s++) {
      // The diagonal has no missing frames to tell, and an unknown cell's zero or partial counts
      // must not be read as a result.
      if (s == r || skip_sender[s] || !all_cell_known(*v, s, r) || v->cells[s][r].missing == 0) continue;
      missing += v->cells[s][r].missing;
      list.add(std::to_string(v->cells[s][r].missing) + " of " + v->ports[s] + "'s", list_room(48));
    }
    if (missing > 0)
      all_add_reason(v, pair_cause::frames_missing, name, "%s missed %" PRIu64 " frames: %s", name, missing,
                     list.done().c_str());
  }
  uint64_t extra = 0;
  item_list list;
  // Unlike the missing frames, extras include the port's own row and are told even when
  // skip_missing is set, since a receiver that lost everything may still have got frames it should
  // not.
  for (int s = 0; s < n; s++) {
    if (!all_cell_known(*v, s, r) || v->cells[s][r].extra == 0) continue;
    extra += v->cells[s][r].extra;
    const std::string whose = s == r ? std::string("its own") : std::string(v->ports[s]) + "'s";
    list.add(std::to_string(v->cells[s][r].extra) + " of " + whose, list_room(56));
  }
  if (extra > 0)
    all_add_reason(v, pair_cause::frames_extra, name, "%s received %" PRIu64 " extra frames: %s", name, extra,
                   list.done().c_str());
  const burnin_report& rx = *ports[r].rx;
  // The kinds are read again from this receiver's report, because the shared foreign table mixes
  // all receivers and may have run full.
  if (v->foreign[r] > 0) {
    item_list kinds;
    for (int i = 0; i < rx.frame_count; i++)
      if (owner_of(ports, n, rx.frames[i]) < 0) kinds.add(pair_frame_text(rx.frames[i]), list_room(56));
    all_add_reason(v, pair_cause::foreign_frames, name, "%s received %" PRIu64 " frames no port sent: %s", name,
                   v->foreign[r], kinds.done().c_str());
  }
  if (rx.kernel_dropped > 0)
    all_add_reason(v, pair_cause::kernel_dropped, name,
                   "the kernel dropped %" PRIu64 " frames for %s's receive test, its socket's queue full",
                   rx.kernel_dropped, name);
  if (rx.error_frames > 0 || rx.warning_frames > 0)
    all_add_reason(v, pair_cause::error_frames, name, "%s received %" PRIu64 " error and %" PRIu64 " warning frames",
                   name, rx.error_frames, rx.warning_frames);
}

}  // namespace

bool all_cell_known(const all_verdict& v, int sender, int receiver) {
  // A port's own cell is filled from its receive report alone, so a missing transmit report does
  // not make it unknown.
  if (sender == receiver) return v.rx_known[receiver];
  return v.tx_known[sender] && v.rx_known[receiver];
}

namespace {

// Points the reason helpers shared with the pair verdict at this verdict's arrays and counters.
// The result holds pointers into v, and its values follow the field order of verdict_reasons.
verdict_reasons all_reasons(all_verdict* v) {
  return {&v->pass, &v->reason_count, ALL_MAX_REASONS, &v->reasons_untold, v->reasons, v->causes, v->cause_ports};
}

}  // namespace

// port is the port the reason is about, or nullptr for one that concerns the run or several ports,
// such as overlapping patterns.
void all_add_reason(all_verdict* v, pair_cause cause, const char* port, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  add_reason_v(all_reasons(v), cause, port, fmt, ap);
  va_end(ap);
}

void all_set_interrupted(all_verdict* v, int signal) { set_interrupted(all_reasons(v), signal); }

void all_take_bus_time(all_verdict* v, double bus_time_s) {
  // Without a time or a window there is nothing to divide, and the load all_decide worked out from
  // the line rate stays.
  if (bus_time_s <= 0 || v->bus_seconds <= 0) return;
  v->bus_time_s = bus_time_s;
  bus_window_load(bus_time_s, v->bus_seconds, &v->load, &v->past_end_s);
}

void all_decide(const all_port* ports, int port_count, double line_fps, all_verdict* v) {
  // Taken before this function adds reasons of its own. The reason list and its counters are not
  // cleared here, so v must come in zeroed apart from what the caller noted; a second call on the
  // same verdict would keep the first call's reasons.
  const bool noted = v->reason_count > 0;
  if (port_count > ALL_MAX_PORTS) {
    all_add_reason(v, pair_cause::table_full, nullptr, "%d ports, more than the verdict holds (%d)", port_count,
                   ALL_MAX_PORTS);
    // Cut down to the arrays' size so that the indexing below stays in bounds; the reason just
    // added keeps the verdict from passing.
    port_count = ALL_MAX_PORTS;
  }
  const int n = port_count < 0 ? 0 : port_count;
  v->port_count = n;
  memset(v->cells, 0, sizeof(v->cells));
  v->foreign_count = 0;
  v->foreign_untold = 0;
  v->bus_frames = 0;
  v->bus_seconds = 0;
  v->line_fps = line_fps;
  v->load = 0;
  v->bus_time_s = 0;
  v->past_end_s = 0;
  // Goes over every slot, not just the first n, so no values of an earlier use remain. Names
  // longer than 16 characters are cut.
  for (int i = 0; i < ALL_MAX_PORTS; i++) {
    v->sent[i] = v->heard[i] = v->foreign[i] = 0;
    v->error_frames[i] = v->warning_frames[i] = v->kernel_dropped[i] = 0;
    v->share[i] = 0;
    v->tx_known[i] = i < n && ports[i].tx != nullptr;
    v->rx_known[i] = i < n && ports[i].rx != nullptr;
    if (i < n) snprintf(v->ports[i], sizeof(v->ports[i]), "%s", ports[i].name != nullptr ? ports[i].name : "");
    else v->ports[i][0] = '\0';
  }
  if (n < 2) {
    // One port alone has nobody to hear it: no frame could cross, so nothing can pass.
    all_add_reason(v, pair_cause::no_reports, nullptr, "%s",
                   n == 0 ? "no ports to compare" : "one port: no other to compare it with");
    // A single port goes on: its own controller, foreign frames and drops are still worth telling.
    if (n == 0) return;
  }
  // A report missing without a word from the caller still has its reason.
  for (int i = 0; i < n; i++) {
    // One reason per port is enough; if both reports are missing, the transmit report is the one
    // named.
    if ((ports[i].tx == nullptr || ports[i].rx == nullptr) && !port_has_reason(*v, v->ports[i]))
      all_add_reason(v, pair_cause::report_missing, v->ports[i], "%s's %s report is missing", v->ports[i],
                     ports[i].tx == nullptr ? "transmit" : "receive");
  }

  for (int a = 0; a < n; a++)
    for (int b = a + 1; b < n; b++)
      if (patterns_overlap(ports[a], ports[b]))
        all_add_reason(v, pair_cause::patterns_overlap, nullptr,
                       "the patterns of %s and %s share identifiers: their frames cannot be told apart",
                       v->ports[a], v->ports[b]);

  // The matrix, and what each port sent and heard.
  bool have_start = false;
  // The window spans all transmit tests together: one running from 0.0 to 10.0 s and another from
  // 0.3 to 10.3 s give 10.3 s.
  struct timespec first_start = {}, last_end = {};
  for (int s = 0; s < n; s++) {
    if (ports[s].tx != nullptr) {
      const burnin_report& tx = *ports[s].tx;
      v->sent[s] = tx.total;
      v->bus_frames += tx.total;
      if (!have_start || seconds_between(first_start, tx.start) < 0) first_start = tx.start;
      if (!have_start || seconds_between(last_end, tx.end) > 0) last_end = tx.end;
      have_start = true;
    }
    for (int r = 0; r < n; r++) fill_cell(ports, n, s, r, &v->cells[s][r]);
  }
  for (int r = 0; r < n; r++) {
    if (ports[r].rx == nullptr) continue;
    const burnin_report& rx = *ports[r].rx;
    for (int s = 0; s < n; s++)
      if (s != r) v->heard[r] += v->cells[s][r].received;
    for (int i = 0; i < rx.frame_count; i++) {
      // A port's own identifiers at its own receiver are not foreign; they are in the diagonal
      // cell and told as extra.
      if (owner_of(ports, n, rx.frames[i]) >= 0) continue;
      v->foreign[r] += rx.frames[i].count;
      add_foreign(v, rx.frames[i], r);
    }
    v->error_frames[r] = rx.error_frames;
    v->warning_frames[r] = rx.warning_frames;
    v->kernel_dropped[r] = rx.kernel_dropped;
  }
  if (have_start) {
    const double seconds = seconds_between(first_start, last_end);
    // An end before the start counts as no window, which leaves the load at 0 instead of negative.
    v->bus_seconds = seconds > 0 ? seconds : 0;
  }
  // For example, 80000 frames in 10 s at a line rate of 10000 frames per second give a load of
  // 0.8.
  if (v->bus_seconds > 0 && line_fps > 0) v->load = v->bus_frames / v->bus_seconds / line_fps;
  for (int i = 0; i < n; i++)
    v->share[i] = v->bus_frames > 0 ? static_cast<double>(v->sent[i]) / v->bus_frames : 0;

  // Controller trouble goes in first: the list holds ALL_MAX_REASONS, and later reasons are merely
  // counted once it is full.
  for (int i = 0; i < n; i++) own_trouble(ports[i], i, v);
  decide_sequence(ports, n, v);

  // Nothing crossed between any two ports, a sender no other port heard, a receiver that heard
  // no other port: told apart, each once, before the counts they explain.
  bool any_heard = false, any_could_hear = false;
  for (int r = 0; r < n; r++) {
    if (!v->rx_known[r]) continue;
    any_heard |= v->heard[r] > 0;
    // Silence means something only if a port with a receive report had another port sending; if
    // nobody sent, each port's own reason says so.
    for (int s = 0; s < n; s++) any_could_hear |= s != r && v->sent[s] > 0;
  }
  const bool nothing_crossed = !any_heard && any_could_hear;
  if (nothing_crossed)
    all_add_reason(v, pair_cause::nothing_crossed, nullptr,
                   "no port received any frame of another: %" PRIu64 " frames were sent", v->bus_frames);
  bool reaches_nobody[ALL_MAX_PORTS] = {};
  bool hears_nothing[ALL_MAX_PORTS] = {};
  if (!nothing_crossed) {
    for (int s = 0; s < n; s++) {
      if (v->sent[s] == 0) continue;
      bool any_receiver = false;
      uint64_t reached = 0;
      for (int r = 0; r < n; r++) {
        if (r == s || !v->rx_known[r]) continue;
        // With no receive report from any other port, nothing can be said about whether this
        // sender's frames arrived.
        any_receiver = true;
        reached += v->cells[s][r].received;
      }
      if (!any_receiver || reached > 0) continue;
      reaches_nobody[s] = true;
      all_add_reason(v, pair_cause::frames_reach_nobody, v->ports[s],
                     "%s: none of its %" PRIu64 " frames reached any other port", v->ports[s], v->sent[s]);
    }
    for (int r = 0; r < n; r++) {
      if (!v->rx_known[r] || v->heard[r] > 0) continue;
      uint64_t others = 0, unexplained = 0;
      for (int s = 0; s < n; s++) {
        if (s == r) continue;
        others += v->sent[s];
        // Leaves out senders that reached nobody, whose silence is already told. If A sent 100
        // frames that reached nobody and B sent 50 that reached A but not C, 50 are unexplained
        // and C gets a reason; had B sent none, C would get none.
        if (!reaches_nobody[s]) unexplained += v->sent[s];
      }
      if (unexplained == 0) continue;
      hears_nothing[r] = true;
      all_add_reason(v, pair_cause::hears_nothing, v->ports[r],
                     "%s heard none of the %" PRIu64 " frames the other ports sent", v->ports[r], others);
    }
  }
  // Single losses are listed just for what the broader reasons above left open; extras, foreign
  // frames, drops and error frames are checked at each receiver with a report.
  for (int r = 0; r < n; r++)
    if (v->rx_known[r]) receiver_trouble(ports, n, r, reaches_nobody, nothing_crossed || hears_nothing[r], v);

  bool all_reports = true;
  for (int i = 0; i < n; i++) all_reports &= v->tx_known[i] && v->rx_known[i];
  v->pass = !noted && all_reports && v->reason_count == 0 && v->reasons_untold == 0;
}

// An empty diagonal cell is the normal case and is left out; one with frames is shown because it
// is a fault.
bool all_cell_shown(const all_verdict& v, int s, int r) { return s != r || v.cells[s][r].received > 0; }
