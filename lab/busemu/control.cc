#include "lab/busemu/control.h"

#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lab/busemu/codec.h"
#include "lab/busemu/controller.h"
#include "lab/busemu/faults.h"

namespace busemu {

namespace {

// Runs of spaces count as one separator and only a space separates, so no argument can contain
// one, not even the TEXT of "adapter".
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') j++;
    // Trailing spaces leave i and j both at the end; without this test they would add an empty
    // word and change the count the branches match on.
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

bool parse_count(const std::string& s, uint64_t& value) {
  // Twelve digits give at most 999999999999, so the sum below cannot overflow. On a bad character
  // value keeps what was read so far ("12x" leaves 12), so callers use it only after true.
  if (s.empty() || s.size() > 12) return false;
  value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + uint64_t(ch - '0');
  }
  return true;
}

std::string list_reply(const std::vector<std::string>& lines) {
  std::string reply = "ok " + std::to_string(lines.size());
  for (auto& l : lines) reply += "\n" + l;
  return reply;
}

}  // namespace

std::string handle_request(Emulator& emu, const std::string& line) {
  std::vector<std::string> w = split(line);
  if (w.empty()) return "err empty request";
  const std::string& cmd = w[0];
  if (cmd == "add" && (w.size() == 3 || w.size() == 4)) {
    uint64_t bitrate = kDefaultBitrate;
    if (w.size() == 4 && (!parse_count(w[3], bitrate) || bitrate == 0 || bitrate > 1000000))
      return "err bad bit rate";
    return add_controller(emu, w[1], w[2], uint32_t(bitrate));
  }
  if (cmd == "remove" && w.size() == 2) return remove_controller(emu, w[1]);
  if ((cmd == "inject" || cmd == "inject-bus") && (w.size() == 3 || w.size() == 4)) {
    Injection inj;
    inj.ready = now_ns();
    inj.remaining = 1;
    if (!parse_frame(w[2], inj.frame)) return "err bad frame " + w[2];
    if (w.size() == 4 && (!parse_count(w[3], inj.remaining) || inj.remaining == 0))
      return "err bad count";
    std::string bus = w[1];
    if (cmd == "inject") {
      Controller* c = find_controller(emu, w[1]);
      if (!c) return "err no controller " + w[1];
      inj.target = c->name;
      bus = c->bus;
    } else if (!emu.buses.count(bus)) {
      return "err no bus " + bus;
    }
    emu.buses[bus].injections.push_back(inj);
    return "ok";
  }
  if (cmd == "adapter" && w.size() == 3) {
    Controller* c = find_controller(emu, w[1]);
    if (!c) return "err no controller " + w[1];
    c->out += w[2] + "\r";
    return "ok";
  }
  if (cmd == "fault" && w.size() >= 4) {
    Controller* c = find_controller(emu, w[1]);
    if (!c) return "err no controller " + w[1];
    Fault fault;
    std::string error;
    if (!parse_fault(std::vector<std::string>(w.begin() + 2, w.end()), fault, error))
      return "err " + error;
    c->faults.push_back(fault);
    return "ok";
  }
  if (cmd == "list" && w.size() == 1) {
    std::vector<std::string> lines;
    for (auto& c : emu.controllers) lines.push_back(c->bus + " " + c->name);
    return list_reply(lines);
  }
  if (cmd == "quit" && w.size() == 1) {
    emu.quit_requested = true;
    return "ok";
  }
  if ((cmd == "record" || cmd == "status" || cmd == "reset" || cmd == "hold" ||
       cmd == "release" || cmd == "faults") &&
      w.size() == 2) {
    auto it = emu.buses.find(w[1]);
    if (it == emu.buses.end()) return "err no bus " + w[1];
    Bus& bus = it->second;
    std::vector<std::string> lines;
    if (cmd == "record") {
      char id[16];
      for (auto& [key, count] : bus.record) {
        snprintf(id, sizeof id, "%08X", key.can_id);
        lines.push_back(key.sender + " " + id + " " + std::to_string(key.len) + " " +
                        hex_bytes(key.data.data(), (key.can_id & kRtrFlag) ? 0 : key.len) + " " +
                        std::to_string(count));
      }
      return list_reply(lines);
    }
    if (cmd == "faults") {
      for (auto& c : emu.controllers)
        if (c->bus == bus.name)
          for (const Fault& f : c->faults) lines.push_back(fault_line(c->name, f));
      return list_reply(lines);
    }
    if (cmd == "hold" || cmd == "release") {
      // A held bus counts as busy: the frames that waited start from the release on.
      if (bus.held && cmd == "release") bus.busy_until = std::max(bus.busy_until, now_ns());
      bus.held = cmd == "hold";
      return "ok";
    }
    if (cmd == "reset") {
      bus.record.clear();
      bus.frames = bus.injected = 0;
      bus.first_start = bus.last_start = -1;
      bus.idle_ns = 0;
      for (auto& c : emu.controllers)
        if (c->bus == bus.name) {
          c->sent = c->received = c->discarded = c->unknown = 0;
          c->faults.clear();
        }
      return "ok";
    }
    uint64_t queued = 0;
    for (auto& inj : bus.injections) queued += inj.remaining;
    lines.push_back("bus " + bus.name + " frames=" + std::to_string(bus.frames) +
                    " injected=" + std::to_string(bus.injected) +
                    " inject_queue=" + std::to_string(queued) + " held=" + (bus.held ? "1" : "0") +
                    " first_start=" + std::to_string(bus.first_start) +
                    " last_start=" + std::to_string(bus.last_start) +
                    " idle=" + std::to_string(bus.idle_ns));
    for (auto& c : emu.controllers) {
      if (c->bus != bus.name) continue;
      lines.push_back(c->name + " ifindex=" + std::to_string(c->ifindex) +
                      " bitrate=" + std::to_string(c->bitrate) + " open=" + (c->open ? "1" : "0") +
                      " listen_only=" + (c->listen_only ? "1" : "0") +
                      " sent=" + std::to_string(c->sent) + " received=" + std::to_string(c->received) +
                      " discarded=" + std::to_string(c->discarded) +
                      " unknown=" + std::to_string(c->unknown) +
                      " holding=" + std::to_string(c->queue.size()) +
                      " unread=" + std::to_string(c->in.size()) +
                      " unwritten=" + std::to_string(c->out.size()));
    }
    return list_reply(lines);
  }
  return "err bad request: " + line;
}

}  // namespace busemu
