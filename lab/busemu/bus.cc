#include "lab/busemu/bus.h"

#include <vector>

#include "core/frame_bits.h"
#include "lab/busemu/faults.h"

namespace busemu {

namespace {

void record_frame(Bus& bus, const std::string& sender, const Frame& f) {
  RecordKey key{sender, f.can_id, f.len, {}};
  if (!(f.can_id & kRtrFlag)) key.data = f.data;
  bus.record[key]++;
  bus.frames++;
}

void deliver(Emulator& emu, const Frame& f, const Controller* from, const std::string& only,
             uint32_t bitrate, const std::string& bus) {
  std::string line = format_frame(f);
  for (auto& c : emu.controllers) {
    if (c.get() == from || c->bus != bus || !c->open) continue;
    if (!only.empty() && c->name != only) continue;
    if (from && c->bitrate != bitrate) continue;
    c->out += line;
    c->received++;
  }
}

// `earliest` is when the first of the waiting frames was ready, whichever won the bus.
void note_start(Bus& bus, int64_t start, int64_t earliest) {
  if (bus.first_start < 0)
    bus.first_start = start;
  else if (earliest > bus.busy_until)
    bus.idle_ns += earliest - bus.busy_until;
  bus.last_start = start;
}

}  // namespace

// Standard: base id, RTR, IDE=0. Extended: base id, SRR=1, IDE=1, id extension, RTR.
uint32_t arbitration_field(const Frame& f) {
  uint32_t rtr = (f.can_id & kRtrFlag) ? 1 : 0;
  if (f.can_id & kEffFlag) {
    uint32_t id = f.can_id & 0x1FFFFFFFU;
    return (id >> 18) << 21 | 1U << 20 | 1U << 19 | (id & 0x3FFFFU) << 1 | rtr;
  }
  return (f.can_id & 0x7FFU) << 21 | rtr << 20;
}

// slcan carries classic frames only.
int64_t frame_ns(const Frame& f, uint32_t bitrate) {
  wire_frame w;
  w.extended = (f.can_id & kEffFlag) != 0;
  w.remote = (f.can_id & kRtrFlag) != 0;
  w.id = f.can_id & (w.extended ? 0x1FFFFFFFU : 0x7FFU);
  w.len = f.len;
  w.data = f.data.data();
  return int64_t(frame_wire_ns(frame_wire_bits(w), bitrate, 0));
}

// Starts frames by the bus clock up to `now`. The next start is when the bus is free or the
// earliest waiting frame was ready, whichever is later; since frames are ready when read, that is
// never after `now` while the bus is free. Among the frames ready by then, the lowest arbitration
// field wins, the injection queue's head included.
void run_bus(Emulator& emu, Bus& bus, int64_t now) {
  std::vector<Controller*> members;
  for (auto& c : emu.controllers)
    if (c->bus == bus.name) members.push_back(c.get());
  while (!bus.held && bus.busy_until <= now) {
    int64_t start = bus.injections.empty() ? -1 : bus.injections.front().ready;
    for (Controller* c : members)
      if (!c->queue.empty() && (start < 0 || c->queue.front().ready < start))
        start = c->queue.front().ready;
    if (start < 0) return;
    const int64_t earliest = start;
    if (start < bus.busy_until) start = bus.busy_until;

    Controller* winner = nullptr;
    size_t winner_index = 0;
    uint32_t best = 0;
    for (size_t k = 0; k < members.size(); k++) {
      size_t i = (bus.next_turn + k) % members.size();
      Controller* c = members[i];
      if (c->queue.empty() || c->queue.front().ready > start) continue;
      uint32_t field = arbitration_field(c->queue.front().frame);
      if (!winner || field < best) {
        winner = c;
        winner_index = i;
        best = field;
      }
    }
    bool inject = !bus.injections.empty() && bus.injections.front().ready <= start &&
                  (!winner || arbitration_field(bus.injections.front().frame) < best);
    if (inject) {
      Injection& inj = bus.injections.front();
      uint32_t bitrate = 0;
      for (Controller* c : members)
        if ((inj.target.empty() || c->name == inj.target) && (!bitrate || c->bitrate < bitrate))
          bitrate = c->bitrate;
      if (!bitrate) bitrate = kDefaultBitrate;
      deliver(emu, inj.frame, nullptr, inj.target, bitrate, bus.name);
      note_start(bus, start, earliest);
      record_frame(bus, "inject", inj.frame);
      bus.injected++;
      bus.busy_until = start + frame_ns(inj.frame, bitrate);
      if (--inj.remaining == 0) bus.injections.pop_front();
      continue;
    }
    Queued q = winner->queue.front();
    winner->queue.pop_front();
    if (!take_through_faults(*winner, q)) continue;  // dropped, or held back for later
    winner->sent++;
    bus.next_turn = winner_index + 1;
    deliver(emu, q.frame, winner, "", q.bitrate, bus.name);
    note_start(bus, start, earliest);
    record_frame(bus, winner->name, q.frame);
    bus.busy_until = start + frame_ns(q.frame, q.bitrate);
  }
}

}  // namespace busemu
