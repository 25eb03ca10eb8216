// busemu: plays the serial adapter behind any number of slcan CAN controllers and joins them into
// named buses, inside the lab guest.
//
// Each controller is a pseudo-terminal whose master side carries the kernel's slcan line
// discipline, so the kernel sees a real CAN controller (bit rates, states, statistics) named as
// requested. The slave side is the adapter: frames the kernel transmits arrive there as slcan text
// lines and are put on the controller's bus, which hands them to every other open controller on it
// at the same bit rate, never faster than the bus could carry them, with lower identifiers winning
// arbitration. Every frame that crosses a bus is counted in the bus's record.
//
// Each bus keeps its own clock: a frame starts when the bus is free or when the adapter read it,
// whichever is later, not when the program gets round to it. A late wake-up then starts every
// frame that was due since, one after another, so the bus carries its line rate however coarse
// the guest's timers are. Each adapter reads up to 256 frames ahead for that; beyond them it stops
// reading, the pseudo-terminal fills and the kernel stops its transmit queue, as with hardware.
//
// slcan hands over its next frame only once the adapter has read the last one, and in the lab
// guest every system call is dear: read one frame at a time, the guest cannot carry 500 kbit/s.
// So while a controller's sender fills at least a chunk of 64 bytes a tick, the controller
// streams: its reads wait inside the kernel for a whole chunk, slcan refilling the line in
// between, so that one read takes several frames; and the program no longer wakes for each frame
// start, but at a periodic tick (4 ms), which also ends a read the sender leaves unfinished. Each
// wake-up starts by the bus clock every frame due since, as after any late wake-up. The frames
// of one pass of reads count as read when the pass ends, at most a tick after the first of them
// arrived: behind frames that already wait for the bus this changes nothing, while a bus that
// has run dry starts them that much later. It streams no longer once its sender fills less than
// half a chunk a tick. Slower senders, and every sender on a bus slower than that, are read a
// frame at a time, as they arrive.
//
// Control: a line protocol on a Unix stream socket, one reply per request ("ok ..." or
// "err <reason>"); replies that carry a list give the number of lines after "ok" and then the
// lines.
//   add BUS NAME [BITRATE]     new controller NAME on bus BUS (created when new). BITRATE is the
//                              adapter's own rate, used until the kernel sets one (default 500000)
//                              -> ok NAME IFINDEX
//   remove NAME                closes the controller; the kernel removes its interface
//   inject NAME LINE [COUNT]   frame LINE (slcan form, e.g. t1232AABB) sent COUNT times by another
//                              node, heard only by NAME
//   inject-bus BUS LINE [COUNT]   the same, heard by every controller of BUS
//   adapter NAME TEXT          TEXT plus CR written straight to NAME's adapter side (error reports
//                              e<n><codes>, state changes s<a|w|p|b><rx3><tx3>); not on the bus
//   record BUS                 -> ok N, then per sender and frame: SENDER CANID LEN DATA COUNT
//                              (CANID: 8 hex digits with SocketCAN's extended/remote flags;
//                              DATA: hex bytes or "-"; injected frames have the sender "inject")
//   status BUS                 -> ok N, then "bus BUS frames=.. inject_queue=.. ...", then one
//                              line per controller: NAME key=value ... (holding: frames read
//                              from the kernel that wait for the bus). The bus line gives the
//                              bus clock's record since the last reset, in monotonic ns:
//                              first_start and last_start of a frame (-1 before the first) and
//                              idle, the time between frames when none was ready to start
//   hold BUS                   the bus counts as busy until "release BUS": frames keep arriving
//   release BUS                and wait, and start from the release on
//   reset BUS                  clears the record and the counters
//   list                       -> ok N, then BUS NAME per controller
//   quit                       removes every controller and ends the program
//
// Usage: busemu --control PATH [--bus BUS:NAME[,NAME...]]...

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kSlcanLineDiscipline = 17;  // N_SLCAN
constexpr uint32_t kEffFlag = 0x80000000U;
constexpr uint32_t kRtrFlag = 0x40000000U;
constexpr uint32_t kDefaultBitrate = 500000;
constexpr size_t kReadAhead = 4096;  // bytes taken from a controller beyond its waiting frames
// Frames read ahead: at 1 Mbit/s about 28 ms of the guest's wake-up delays, which under QEMU's
// software emulation reach several ticks; 64 left the bus idle for 2-3 % of the time at 1 Mbit/s.
constexpr size_t kQueueFrames = 256;
// The most one blocking read of a pseudo-terminal waits for: the tty layer hands its line
// discipline 64 bytes at a time and waits only within the first of them.
constexpr cc_t kStreamChunk = 64;
constexpr int64_t kTickNs = 4000000;  // wake-up period while a controller streams
constexpr uint32_t kSlcanBitrates[] = {10000,  20000,  50000,  100000, 125000,
                                       250000, 500000, 800000, 1000000};

struct Frame {
  uint32_t can_id = 0;  // with kEffFlag / kRtrFlag
  uint8_t len = 0;
  std::array<uint8_t, 8> data{};
};

struct Queued {
  Frame frame;
  int64_t ready = 0;     // monotonic ns when it was read: it may not start earlier
  uint32_t bitrate = 0;  // the sender's bit rate then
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

struct Client {
  int fd = -1;
  std::string in;
  std::string out;
};

std::vector<std::unique_ptr<Controller>> controllers;
std::map<std::string, Bus> buses;
std::vector<std::unique_ptr<Client>> clients;
int listen_fd = -1;
std::string control_path;
volatile sig_atomic_t stop_requested = 0;
bool quit_requested = false;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Controller* find_controller(const std::string& name) {
  for (auto& c : controllers)
    if (c->name == name) return c.get();
  return nullptr;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Parses one slcan frame line without its CR: t/T data frames, r/R remote requests.
bool parse_frame(const std::string& line, Frame& f) {
  if (line.empty()) return false;
  char kind = line[0];
  size_t id_digits;
  if (kind == 't' || kind == 'r')
    id_digits = 3;
  else if (kind == 'T' || kind == 'R')
    id_digits = 8;
  else
    return false;
  if (line.size() < 1 + id_digits + 1) return false;
  uint32_t id = 0;
  for (size_t i = 1; i <= id_digits; i++) {
    int v = hex_value(line[i]);
    if (v < 0) return false;
    id = id << 4 | uint32_t(v);
  }
  bool extended = id_digits == 8;
  if (id > (extended ? 0x1FFFFFFFU : 0x7FFU)) return false;
  char len_digit = line[1 + id_digits];
  if (len_digit < '0' || len_digit > '8') return false;
  f = Frame{};
  f.len = uint8_t(len_digit - '0');
  f.can_id = id | (extended ? kEffFlag : 0);
  size_t pos = 2 + id_digits;
  if (kind == 'r' || kind == 'R') {
    f.can_id |= kRtrFlag;
    return line.size() == pos;
  }
  if (line.size() != pos + 2 * size_t(f.len)) return false;
  for (size_t i = 0; i < f.len; i++) {
    int hi = hex_value(line[pos + 2 * i]);
    int lo = hex_value(line[pos + 2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    f.data[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

std::string format_frame(const Frame& f) {
  static const char digits[] = "0123456789ABCDEF";
  bool extended = f.can_id & kEffFlag;
  bool remote = f.can_id & kRtrFlag;
  std::string s(1, extended ? (remote ? 'R' : 'T') : (remote ? 'r' : 't'));
  uint32_t id = f.can_id & (extended ? 0x1FFFFFFFU : 0x7FFU);
  for (int shift = extended ? 28 : 8; shift >= 0; shift -= 4) s += digits[(id >> shift) & 0xF];
  s += char('0' + f.len);
  if (!remote)
    for (size_t i = 0; i < f.len; i++) {
      s += digits[f.data[i] >> 4];
      s += digits[f.data[i] & 0xF];
    }
  s += '\r';
  return s;
}

// Bits a frame occupies on the wire, without stuffing, with the 3-bit interframe space.
uint32_t frame_bits(const Frame& f) {
  uint32_t bits = (f.can_id & kEffFlag) ? 67 : 47;
  if (!(f.can_id & kRtrFlag)) bits += 8U * f.len;
  return bits;
}

// The arbitration field as the bus sees it, left-aligned: lower wins. Standard: base id, RTR,
// IDE=0. Extended: base id, SRR=1, IDE=1, id extension, RTR.
uint32_t arbitration_field(const Frame& f) {
  uint32_t rtr = (f.can_id & kRtrFlag) ? 1 : 0;
  if (f.can_id & kEffFlag) {
    uint32_t id = f.can_id & 0x1FFFFFFFU;
    return (id >> 18) << 21 | 1U << 20 | 1U << 19 | (id & 0x3FFFFU) << 1 | rtr;
  }
  return (f.can_id & 0x7FFU) << 21 | rtr << 20;
}

void record_frame(Bus& bus, const std::string& sender, const Frame& f) {
  RecordKey key{sender, f.can_id, f.len, {}};
  if (!(f.can_id & kRtrFlag)) key.data = f.data;
  bus.record[key]++;
  bus.frames++;
}

void deliver(const Frame& f, const Controller* from, const std::string& only, uint32_t bitrate,
             const std::string& bus) {
  std::string line = format_frame(f);
  for (auto& c : controllers) {
    if (c.get() == from || c->bus != bus || !c->open) continue;
    if (!only.empty() && c->name != only) continue;
    if (from && c->bitrate != bitrate) continue;
    c->out += line;
    c->received++;
  }
}

int64_t frame_ns(const Frame& f, uint32_t bitrate) {
  return (int64_t(frame_bits(f)) * 1000000000 + bitrate - 1) / bitrate;
}

// `earliest` is when the first of the waiting frames was ready, whichever won the bus.
void note_start(Bus& bus, int64_t start, int64_t earliest) {
  if (bus.first_start < 0)
    bus.first_start = start;
  else if (earliest > bus.busy_until)
    bus.idle_ns += earliest - bus.busy_until;
  bus.last_start = start;
}

// Starts frames by the bus clock up to `now`. The next start is when the bus is free or the
// earliest waiting frame was ready, whichever is later; since frames are ready when read, that is
// never after `now` while the bus is free. Among the frames ready by then, the lowest arbitration
// field wins, the injection queue's head included.
void run_bus(Bus& bus, int64_t now) {
  std::vector<Controller*> members;
  for (auto& c : controllers)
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
      deliver(inj.frame, nullptr, inj.target, bitrate, bus.name);
      note_start(bus, start, earliest);
      record_frame(bus, "inject", inj.frame);
      bus.injected++;
      bus.busy_until = start + frame_ns(inj.frame, bitrate);
      if (--inj.remaining == 0) bus.injections.pop_front();
      continue;
    }
    Queued q = winner->queue.front();
    winner->queue.pop_front();
    winner->sent++;
    bus.next_turn = winner_index + 1;
    deliver(q.frame, winner, "", q.bitrate, bus.name);
    note_start(bus, start, earliest);
    record_frame(bus, winner->name, q.frame);
    bus.busy_until = start + frame_ns(q.frame, q.bitrate);
  }
}

void handle_kernel_line(Controller& c, const std::string& line, int64_t now) {
  Frame f;
  if (parse_frame(line, f)) {
    if (!c.open || c.listen_only) {
      c.discarded++;
      return;
    }
    c.queue.push_back({f, now, c.bitrate});
    return;
  }
  if (line == "C") {
    c.open = false;
  } else if (line == "O") {
    c.open = true;
    c.listen_only = false;
  } else if (line == "L") {
    c.open = true;
    c.listen_only = true;
  } else if (line.size() == 2 && line[0] == 'S' && line[1] >= '0' && line[1] <= '8') {
    c.bitrate = kSlcanBitrates[line[1] - '0'];
  } else if (!line.empty()) {
    c.unknown++;
  }
}

// Handles complete lines until the queue of frames waiting for the bus is full; the rest wait in
// `in` for room.
void take_lines(Controller& c, int64_t now) {
  while (c.queue.size() < kQueueFrames) {
    size_t end = c.in.find('\r');
    if (end == std::string::npos) return;
    std::string line = c.in.substr(0, end);
    c.in.erase(0, end + 1);
    handle_kernel_line(c, line, now);
  }
}

// Frames read but not yet handled count against the queue, so a streaming read stops in time.
bool wants_read(const Controller& c) {
  size_t lines = size_t(std::count(c.in.begin(), c.in.end(), '\r'));
  return c.queue.size() + lines < kQueueFrames && c.in.size() < kReadAhead;
}

// Reads what the kernel sent, without handling it yet: the caller stamps it with the clock read
// after every controller's reads. A streaming controller reads chunk after chunk while its
// sender keeps them full and its queue has room; otherwise one read takes what is there.
// Returns whether anything was read.
bool read_controller(Controller& c) {
  char buf[kReadAhead];
  bool got = false;
  while (wants_read(c)) {
    ssize_t n = read(c.adapter, buf, kReadAhead - c.in.size());
    if (n > 0) {
      c.in.append(buf, size_t(n));
      c.window_bytes += size_t(n);
      got = true;
      if (c.streaming && size_t(n) >= kStreamChunk) continue;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      fprintf(stderr, "busemu: read %s: %s\n", c.name.c_str(), strerror(errno));
    }
    break;
  }
  return got;
}

// Streaming: a blocking read waits for a whole chunk (or 100 ms without a byte, should the tick
// fail). Otherwise a read returns at once with what is there.
void set_streaming(Controller& c, bool on) {
  termios tio = c.line;
  tio.c_cc[VMIN] = on ? kStreamChunk : 1;
  tio.c_cc[VTIME] = on ? 1 : 0;
  if (tcsetattr(c.adapter, TCSANOW, &tio) == 0) c.streaming = on;
}

// Once a tick or more has passed: the controller streams from a chunk a tick on, and stops
// below half a chunk.
void update_streaming(Controller& c, int64_t now) {
  int64_t span = now - c.window_start;
  if (span < kTickNs) return;
  int64_t per_tick = int64_t(c.window_bytes) * kTickNs / span;
  if (!c.streaming && per_tick >= kStreamChunk)
    set_streaming(c, true);
  else if (c.streaming && per_tick < kStreamChunk / 2)
    set_streaming(c, false);
  c.window_start = now;
  c.window_bytes = 0;
}

bool ticking = false;

void on_tick(int) {}

void set_ticking(bool on) {
  itimerval period{};
  if (on) period.it_interval = period.it_value = {0, kTickNs / 1000};
  if (setitimer(ITIMER_REAL, &period, nullptr) == 0) ticking = on;
}

void write_controller(Controller& c) {
  while (!c.out.empty()) {
    ssize_t n = write(c.adapter_out, c.out.data(), c.out.size());
    if (n > 0) {
      c.out.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      fprintf(stderr, "busemu: write %s: %s\n", c.name.c_str(), strerror(errno));
    return;
  }
}

bool set_interface_name(const char* from, const std::string& to, std::string& error) {
  if (to.size() >= IFNAMSIZ) {
    error = "name too long";
    return false;
  }
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = std::string("socket: ") + strerror(errno);
    return false;
  }
  ifreq ifr{};
  memcpy(ifr.ifr_name, from, strnlen(from, IFNAMSIZ - 1));
  memcpy(ifr.ifr_newname, to.data(), to.size());
  bool ok = ioctl(s, SIOCSIFNAME, &ifr) == 0;
  if (!ok) error = "rename " + std::string(from) + " to " + to + ": " + strerror(errno);
  close(s);
  return ok;
}

void close_controller(Controller& c) {
  // Hanging up the kernel's side detaches the line discipline, which unregisters the interface.
  // On its way down slcan sends the adapter "C" and waits for it to be taken, up to a second; a
  // hang-up first wakes a writer that has a frame out, which ends that wait at once while frames
  // flow. (Merely closing both sides would release the pair without that wake-up.)
  if (c.kernel_side >= 0) ioctl(c.kernel_side, TIOCVHANGUP);
  for (int* fd : {&c.kernel_side, &c.adapter, &c.adapter_out}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string add_controller(const std::string& bus, const std::string& name, uint32_t bitrate) {
  if (find_controller(name)) return "err " + name + " exists";
  if (name.empty() || name.size() >= IFNAMSIZ) return "err bad interface name";
  if (if_nametoindex(name.c_str()) != 0) return "err interface " + name + " exists";
  auto c = std::make_unique<Controller>();
  c->name = name;
  c->bus = bus;
  c->bitrate = bitrate;
  if (openpty(&c->kernel_side, &c->adapter, nullptr, nullptr, nullptr) < 0)
    return std::string("err openpty: ") + strerror(errno);
  fcntl(c->kernel_side, F_SETFD, FD_CLOEXEC);
  fcntl(c->adapter, F_SETFD, FD_CLOEXEC);
  char slave_path[64];
  if (ptsname_r(c->kernel_side, slave_path, sizeof slave_path) != 0 ||
      (c->adapter_out = open(slave_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    std::string error = std::string("err open adapter side: ") + strerror(errno);
    close_controller(*c);
    return error;
  }
  // Only the slave side's termios can be set: there a blocking read can wait for more than is
  // there, which the master side's fixed termios never does. So the kernel's side is the master.
  int ldisc = kSlcanLineDiscipline;
  if (tcgetattr(c->adapter, &c->line) < 0 ||
      (cfmakeraw(&c->line), tcsetattr(c->adapter, TCSANOW, &c->line)) < 0 ||
      ioctl(c->kernel_side, TIOCSETD, &ldisc) < 0) {
    std::string error = std::string("err slcan line discipline: ") + strerror(errno);
    close_controller(*c);
    return error;
  }
  char kernel_name[IFNAMSIZ + 1] = {};
  if (ioctl(c->kernel_side, SIOCGIFNAME, kernel_name) < 0) {
    std::string error = std::string("err SIOCGIFNAME: ") + strerror(errno);
    close_controller(*c);
    return error;
  }
  std::string error;
  if (name != kernel_name && !set_interface_name(kernel_name, name, error)) {
    close_controller(*c);
    return "err " + error;
  }
  c->ifindex = int(if_nametoindex(name.c_str()));
  Bus& b = buses[bus];
  b.name = bus;
  std::string reply = "ok " + name + " " + std::to_string(c->ifindex);
  controllers.push_back(std::move(c));
  return reply;
}

std::string remove_controller(const std::string& name) {
  for (size_t i = 0; i < controllers.size(); i++) {
    if (controllers[i]->name != name) continue;
    std::string bus = controllers[i]->bus;
    close_controller(*controllers[i]);
    controllers.erase(controllers.begin() + long(i));
    bool members_left = false;
    for (auto& c : controllers) members_left |= c->bus == bus;
    if (!members_left) buses.erase(bus);
    return "ok";
  }
  return "err no controller " + name;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') j++;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

bool parse_count(const std::string& s, uint64_t& value) {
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

std::string hex_bytes(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789ABCDEF";
  if (len == 0) return "-";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 0xF];
  }
  return s;
}

std::string handle_request(const std::string& line) {
  std::vector<std::string> w = split(line);
  if (w.empty()) return "err empty request";
  const std::string& cmd = w[0];
  if (cmd == "add" && (w.size() == 3 || w.size() == 4)) {
    uint64_t bitrate = kDefaultBitrate;
    if (w.size() == 4 && (!parse_count(w[3], bitrate) || bitrate == 0 || bitrate > 1000000))
      return "err bad bit rate";
    return add_controller(w[1], w[2], uint32_t(bitrate));
  }
  if (cmd == "remove" && w.size() == 2) return remove_controller(w[1]);
  if ((cmd == "inject" || cmd == "inject-bus") && (w.size() == 3 || w.size() == 4)) {
    Injection inj;
    inj.ready = now_ns();
    inj.remaining = 1;
    if (!parse_frame(w[2], inj.frame)) return "err bad frame " + w[2];
    if (w.size() == 4 && (!parse_count(w[3], inj.remaining) || inj.remaining == 0))
      return "err bad count";
    std::string bus = w[1];
    if (cmd == "inject") {
      Controller* c = find_controller(w[1]);
      if (!c) return "err no controller " + w[1];
      inj.target = c->name;
      bus = c->bus;
    } else if (!buses.count(bus)) {
      return "err no bus " + bus;
    }
    buses[bus].injections.push_back(inj);
    return "ok";
  }
  if (cmd == "adapter" && w.size() == 3) {
    Controller* c = find_controller(w[1]);
    if (!c) return "err no controller " + w[1];
    c->out += w[2] + "\r";
    return "ok";
  }
  if (cmd == "list" && w.size() == 1) {
    std::vector<std::string> lines;
    for (auto& c : controllers) lines.push_back(c->bus + " " + c->name);
    return list_reply(lines);
  }
  if (cmd == "quit" && w.size() == 1) {
    quit_requested = true;
    return "ok";
  }
  if ((cmd == "record" || cmd == "status" || cmd == "reset" || cmd == "hold" ||
       cmd == "release") &&
      w.size() == 2) {
    auto it = buses.find(w[1]);
    if (it == buses.end()) return "err no bus " + w[1];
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
      for (auto& c : controllers)
        if (c->bus == bus.name) c->sent = c->received = c->discarded = c->unknown = 0;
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
    for (auto& c : controllers) {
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

void read_client(Client& cl) {
  char buf[4096];
  ssize_t n = read(cl.fd, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close(cl.fd);
    cl.fd = -1;
    return;
  }
  cl.in.append(buf, size_t(n));
  size_t end;
  while ((end = cl.in.find('\n')) != std::string::npos) {
    std::string line = cl.in.substr(0, end);
    cl.in.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    cl.out += handle_request(line) + "\n";
  }
}

void write_client(Client& cl) {
  while (cl.fd >= 0 && !cl.out.empty()) {
    ssize_t n = write(cl.fd, cl.out.data(), cl.out.size());
    if (n > 0) {
      cl.out.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close(cl.fd);
    cl.fd = -1;
    return;
  }
}

bool open_control(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "busemu: control path too long\n");
    return false;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    perror("busemu: socket");
    return false;
  }
  unlink(path.c_str());
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      listen(listen_fd, 16) < 0) {
    perror("busemu: control socket");
    return false;
  }
  return true;
}

void on_signal(int) { stop_requested = 1; }

void shut_down() {
  for (auto& c : controllers) close_controller(*c);
  controllers.clear();
  for (auto& cl : clients)
    if (cl->fd >= 0) close(cl->fd);
  if (listen_fd >= 0) {
    close(listen_fd);
    unlink(control_path.c_str());
  }
}

int usage() {
  fprintf(stderr, "usage: busemu --control PATH [--bus BUS:NAME[,NAME...]]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> initial;  // bus, controller
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--control" && i + 1 < argc) {
      control_path = argv[++i];
    } else if (arg == "--bus" && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t colon = spec.find(':');
      if (colon == std::string::npos || colon == 0) return usage();
      std::string names = spec.substr(colon + 1) + ",";
      size_t start = 0, comma;
      while ((comma = names.find(',', start)) != std::string::npos) {
        if (comma > start) initial.emplace_back(spec.substr(0, colon), names.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      return usage();
    }
  }
  if (control_path.empty()) return usage();

  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, during_poll;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  sigprocmask(SIG_BLOCK, &blocked, &during_poll);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // No SA_RESTART: the tick is there to cut a streaming read short.
  struct sigaction tick{};
  tick.sa_handler = on_tick;
  sigaction(SIGALRM, &tick, nullptr);

  for (auto& [bus, name] : initial) {
    std::string reply = add_controller(bus, name, kDefaultBitrate);
    if (reply.rfind("ok", 0) != 0) {
      fprintf(stderr, "busemu: %s: %s\n", name.c_str(), reply.c_str());
      shut_down();
      return 1;
    }
  }
  // The control socket appears once the initial controllers exist: its presence means ready.
  if (!open_control(control_path)) {
    shut_down();
    return 1;
  }

  std::vector<pollfd> fds;
  std::vector<Controller*> polled;
  std::vector<Controller*> have_read;
  int64_t now = now_ns();
  while (!stop_requested && !quit_requested) {
    // Lines a full queue left unhandled count as read when they were.
    for (auto& c : controllers) take_lines(*c, c->in_read_at);
    int64_t wake = -1;  // earliest moment a waiting frame may start
    for (auto& [name, bus] : buses) {
      run_bus(bus, now);
      bool waiting = !bus.injections.empty();
      for (auto& c : controllers) waiting |= c->bus == name && !c->queue.empty();
      if (waiting && !bus.held && (wake < 0 || bus.busy_until < wake)) wake = bus.busy_until;
    }
    for (auto& c : controllers) write_controller(*c);
    for (auto& cl : clients) write_client(*cl);
    std::erase_if(clients, [](const std::unique_ptr<Client>& cl) { return cl->fd < 0; });
    bool streaming = false;
    for (auto& c : controllers) {
      update_streaming(*c, now);
      streaming |= c->streaming;
    }
    if (streaming != ticking) set_ticking(streaming);

    fds.clear();
    polled.clear();
    fds.push_back({listen_fd, POLLIN, 0});
    for (auto& cl : clients)
      fds.push_back({cl->fd, short(POLLIN | (cl->out.empty() ? 0 : POLLOUT)), 0});
    for (auto& c : controllers) {
      short events = short((wants_read(*c) ? POLLIN : 0) | (c->out.empty() ? 0 : POLLOUT));
      fds.push_back({c->adapter_out, events, 0});
      polled.push_back(c.get());
    }
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    // While ticking, the tick is the wake-up for frame starts too.
    if (wake >= 0 && !ticking) {
      int64_t wait = wake > now ? wake - now : 0;
      timeout.tv_sec = wait / 1000000000;
      timeout.tv_nsec = wait % 1000000000;
      timeout_ptr = &timeout;
    }
    int ready = ppoll(fds.data(), fds.size(), timeout_ptr, &during_poll);
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) {
        perror("busemu: ppoll");
        break;
      }
      now = now_ns();
      continue;
    }

    size_t client_count = clients.size();
    have_read.clear();
    for (size_t i = 0; i < polled.size(); i++) {
      const pollfd& p = fds[1 + client_count + i];
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && read_controller(*polled[i]))
        have_read.push_back(polled[i]);
    }
    // One clock read serves as the time the frames were read and as the next pass's clock.
    now = now_ns();
    for (Controller* c : have_read) {
      c->in_read_at = now;
      take_lines(*c, now);
    }
    for (size_t i = 0; i < polled.size(); i++)
      if (fds[1 + client_count + i].revents & POLLOUT) write_controller(*polled[i]);
    // Requests may add or remove controllers, so they come after the controller pass.
    for (size_t i = 0; i < client_count; i++) {
      const pollfd& p = fds[1 + i];
      if (clients[i]->fd >= 0 && (p.revents & (POLLIN | POLLERR | POLLHUP))) read_client(*clients[i]);
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        auto cl = std::make_unique<Client>();
        cl->fd = fd;
        clients.push_back(std::move(cl));
      }
    }
  }
  set_ticking(false);
  for (auto& cl : clients) write_client(*cl);  // the reply to "quit"
  shut_down();
  return 0;
}
