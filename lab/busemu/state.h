// Everything the bus emulator knows, in one place: its controllers, its buses and its control
// clients. One instance lives in main(); every part takes it as an argument.
#pragma once

#include <termios.h>
#include <time.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lab/busemu/codec.h"

namespace busemu {

constexpr uint32_t kDefaultBitrate = 500000;
constexpr size_t kReadAhead = 4096;  // bytes taken from a controller beyond its waiting frames
// Frames read ahead: at 1 Mbit/s about 28 ms of the guest's wake-up delays, which under QEMU's
// software emulation reach several ticks; 64 left the bus idle for 2-3 % of the time at 1 Mbit/s.
constexpr size_t kQueueFrames = 256;

struct Queued {
  Frame frame;
  int64_t ready = 0;     // monotonic ns when it was read: it may not start earlier
  uint32_t bitrate = 0;  // the sender's bit rate then
  bool past_faults = false;  // sent again or held back by a fault: not acted on again
};

enum class FaultKind { drop, twice, swap, byte, length };
constexpr size_t kMaxFaultHits = 16;  // frames a fault keeps of those it acted on

// A fault made on the frames of one identifier a controller sends (faults.h).
struct Fault {
  FaultKind kind = FaultKind::drop;
  uint32_t can_id = 0;  // with kEffFlag; data frames only
  uint8_t index = 0;    // byte: which payload byte, and the bits changed
  uint8_t mask = 0;
  uint8_t len = 0;      // length: the new length
  uint64_t skip = 0;    // frames of the identifier still to pass untouched
  uint64_t left = 0;    // frames still to act on
  uint64_t done = 0;    // frames acted on
  std::vector<Queued> held;  // swap: frames held back
  std::vector<Frame> hits;   // the first kMaxFaultHits frames acted on, as they were sent
};

struct Controller {
  std::string name;
  std::string bus;
  int kernel_side = -1;  // pseudo-terminal master, with the slcan line discipline
  int adapter = -1;      // the slave side, blocking: reads wait as its termios say
  int adapter_out = -1;  // the slave side again, non-blocking: writes, and what poll watches
  termios line{};        // the adapter's termios, raw
  bool streaming = false;
  int64_t window_start = 0;  // the sender's byte rate, measured over at least a tick
  size_t window_bytes = 0;
  int ifindex = 0;
  uint32_t bitrate = kDefaultBitrate;
  bool open = true;  // an adapter that is never told "C" or "O" counts as open
  bool listen_only = false;
  std::string in;   // read from the kernel, not yet handled
  int64_t in_read_at = 0;  // when the last of it was read
  std::string out;  // waiting to be written to the kernel
  std::deque<Queued> queue;  // frames waiting for the bus, oldest first
  uint64_t sent = 0;       // frames this controller put on the bus
  uint64_t received = 0;   // frames handed to this controller
  uint64_t discarded = 0;  // frames the kernel sent while the adapter was closed or listening
  uint64_t unknown = 0;    // lines that were neither a frame nor a known command
  std::vector<Fault> faults;  // made by the control's "fault", cleared by "reset"
};

struct Injection {
  Frame frame;
  int64_t ready = 0;  // monotonic ns of the request
  std::string target;  // controller name, or empty for the whole bus
  uint64_t remaining = 0;
};

struct RecordKey {
  std::string sender;
  uint32_t can_id;
  uint8_t len;
  std::array<uint8_t, 8> data;
  auto operator<=>(const RecordKey&) const = default;
};

struct Bus {
  std::string name;
  int64_t busy_until = 0;  // monotonic ns when the bus is free: the bus clock
  bool held = false;
  // Since the last reset: when the first and the last frame started, and how long the bus stood
  // free between frames with none ready; tests measure the bus by these, not by when they look.
  int64_t first_start = -1;
  int64_t last_start = -1;
  int64_t idle_ns = 0;
  size_t next_turn = 0;    // round robin among equal arbitration fields
  std::deque<Injection> injections;
  std::map<RecordKey, uint64_t> record;
  uint64_t frames = 0;
  uint64_t injected = 0;
};

// A connection to the control socket.
struct Client {
  int fd = -1;
  std::string in;
  std::string out;
};

struct Emulator {
  std::vector<std::unique_ptr<Controller>> controllers;
  std::map<std::string, Bus> buses;
  std::vector<std::unique_ptr<Client>> clients;
  int listen_fd = -1;
  std::string control_path;
  bool quit_requested = false;
  bool ticking = false;  // the periodic tick runs (some controller streams)
};

// Monotonic ns: the clock of the buses and of every time stamp here.
inline int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline Controller* find_controller(Emulator& emu, const std::string& name) {
  for (auto& c : emu.controllers)
    if (c->name == name) return c.get();
  return nullptr;
}

}  // namespace busemu
