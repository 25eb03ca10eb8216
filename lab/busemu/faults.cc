/*
 * Parses fault requests, runs a controller's outgoing frames through its faults and prints a
 * fault's state. The Fault record ties these together: parsing sets its skip and left counters,
 * matching frames count them down, and the listing shows what remains. Frames sent again or held
 * back return through the front of the controller's queue, marked past_faults so that they pass
 * untouched.
 */
#include "lab/busemu/faults.h"

#include <stdio.h>

#include <cstring>

namespace busemu {

namespace {

// Indexed by FaultKind, so the order must match the enum; parse_fault's limit of 5 must grow with
// it.
constexpr const char* kKindNames[] = {"drop", "twice", "swap", "byte", "length"};

// The cap of 12 digits keeps the sum far below 2^64, so it cannot wrap even when max is
// UINT64_MAX.
bool parse_decimal(const std::string& s, uint64_t max, uint64_t& value) {
  if (s.empty() || s.size() > 12) return false;
  value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + uint64_t(ch - '0');
  }
  return value <= max;
}

bool parse_hex(const std::string& s, size_t max_digits, uint32_t& value) {
  if (s.empty() || s.size() > max_digits) return false;
  value = 0;
  for (char ch : s) {
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                     : -1;
    if (d < 0) return false;
    value = value << 4 | uint32_t(d);
  }
  return true;
}

// The number of digits picks the format: "123" is standard, "00000123" is extended and gets
// kEffFlag, and 4 to 7 digits are refused.
bool parse_id(const std::string& s, uint32_t& can_id) {
  uint32_t id = 0;
  if (s.size() <= 3) {
    if (!parse_hex(s, 3, id) || id > 0x7FF) return false;
    can_id = id;
    return true;
  }
  if (s.size() != 8 || !parse_hex(s, 8, id) || id > 0x1FFFFFFF) return false;
  can_id = id | kEffFlag;
  return true;
}

std::string id_text(uint32_t can_id) {
  char text[16];
  if (can_id & kEffFlag)
    snprintf(text, sizeof text, "%08X", can_id & 0x1FFFFFFFU);
  else
    snprintf(text, sizeof text, "%03X", can_id);
  return text;
}

bool applies(const Fault& f, const Frame& frame) {
  if (frame.can_id != f.can_id) return false;  // a remote request has kRtrFlag too
  return f.kind != FaultKind::byte || frame.len > f.index;
}

}  // namespace

bool parse_fault(const std::vector<std::string>& words, Fault& fault, std::string& error) {
  fault = Fault{};
  if (words.size() < 2) {
    error = "fault needs KIND ID";
    return false;
  }
  size_t kind = 0;
  while (kind < 5 && words[0] != kKindNames[kind]) kind++;
  if (kind == 5) {
    error = "unknown fault " + words[0];
    return false;
  }
  fault.kind = FaultKind(kind);
  if (!parse_id(words[1], fault.can_id)) {
    error = "bad identifier " + words[1];
    return false;
  }
  size_t at = 2;
  uint64_t v = 0;
  if (fault.kind == FaultKind::byte) {
    uint32_t mask = 0;
    if (words.size() < 4 || !parse_decimal(words[2], 7, v) || !parse_hex(words[3], 2, mask) ||
        mask == 0) {
      error = "byte needs INDEX (0-7) and MASK (hex, not 00)";
      return false;
    }
    fault.index = uint8_t(v);
    fault.mask = uint8_t(mask);
    at = 4;
  } else if (fault.kind == FaultKind::length) {
    if (words.size() < 3 || !parse_decimal(words[2], 8, v)) {
      error = "length needs LEN (0-8)";
      return false;
    }
    fault.len = uint8_t(v);
    at = 3;
  }
  fault.left = 1;
  // The size tests come first, so no missing word is read. "byte 123 2 FF 3 10" has at = 4, giving
  // left 3 and skip 10; a seventh word or a COUNT of 0 is refused.
  if (words.size() > at + 2 ||
      (words.size() > at && (!parse_decimal(words[at], UINT64_MAX, fault.left) || fault.left == 0)) ||
      (words.size() > at + 1 && !parse_decimal(words[at + 1], UINT64_MAX, fault.skip))) {
    error = "bad COUNT or SKIP";
    return false;
  }
  return true;
}

bool take_through_faults(Controller& c, Queued& q) {
  if (q.past_faults || c.faults.empty()) return true;
  // Matching and hits use this copy, so a change by one fault cannot alter whether a later one
  // applies.
  const Frame sent = q.frame;  // as the controller sent it
  bool drop = false, twice = false;
  Fault* hold = nullptr;
  std::vector<Queued> released;  // held back by a swap until this frame: they follow it
  for (Fault& f : c.faults) {
    if (!applies(f, sent)) continue;
    if (f.skip > 0) {
      f.skip--;
      continue;
    }
    if (f.left == 0) {
      // With a count of 2 and frames A, B, C, A and B are held, then C finds left at 0 and frees
      // both.
      if (f.kind == FaultKind::swap && !f.held.empty()) {
        released.insert(released.end(), f.held.begin(), f.held.end());
        f.held.clear();
      }
      continue;
    }
    f.left--;
    f.done++;
    if (f.hits.size() < kMaxFaultHits) f.hits.push_back(sent);
    switch (f.kind) {
      case FaultKind::drop: drop = true; break;
      case FaultKind::twice: twice = true; break;
      case FaultKind::swap: hold = &f; break;
      case FaultKind::byte: q.frame.data[f.index] ^= f.mask; break;
      case FaultKind::length:
        // Growing from 2 to 4 bytes clears bytes 2 and 3, so no old contents go out; cutting skips
        // the loop.
        for (uint8_t i = q.frame.len; i < f.len; i++) q.frame.data[i] = 0;
        q.frame.len = f.len;
        break;
    }
  }
  // What goes on the bus is the frame with every change made; a dropped one goes nowhere.
  q.past_faults = true;
  // Drop wins over swap; if several swaps act on the frame, the last one alone holds it.
  if (hold && !drop) hold->held.push_back(q);
  const bool goes = !drop && !hold;
  std::vector<Queued> next;
  if (goes && twice) next.push_back(q);
  next.insert(next.end(), released.begin(), released.end());
  // Pushed last to first so that the queue keeps the order of next: {A, B} pushes B, then A.
  // Released frames are queued even when this one is dropped.
  for (size_t i = next.size(); i-- > 0;) c.queue.push_front(next[i]);
  return goes;
}

// A new "byte 123 2 FF" on can0 reads "can0 byte 123 2 FF skip=0 left=1 held=0 done=0 frames=-".
std::string fault_line(const std::string& controller, const Fault& f) {
  std::string line = controller + " " + kKindNames[size_t(f.kind)] + " " + id_text(f.can_id);
  if (f.kind == FaultKind::byte) {
    char args[16];
    snprintf(args, sizeof args, " %u %02X", unsigned(f.index), unsigned(f.mask));
    line += args;
  } else if (f.kind == FaultKind::length) {
    line += " " + std::to_string(f.len);
  }
  line += " skip=" + std::to_string(f.skip) + " left=" + std::to_string(f.left) +
          " held=" + std::to_string(f.held.size()) + " done=" + std::to_string(f.done) + " frames=";
  if (f.hits.empty()) line += "-";
  for (size_t i = 0; i < f.hits.size(); i++) {
    if (i > 0) line += ",";
    line += hex_bytes(f.hits[i].data.data(), f.hits[i].len);
  }
  return line;
}

}  // namespace busemu
