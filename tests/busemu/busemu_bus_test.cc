#include "lab/busemu/bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/frame_bits.h"
#include "lab/busemu/adapter.h"
#include "lab/busemu/codec.h"

namespace {

using busemu::Bus;
using busemu::Controller;
using busemu::Emulator;
using busemu::Frame;

// Controllers without a pseudo-terminal: the bus model only sees their queues and output.
struct BusFixture : ::testing::Test {
  Emulator emu;

  Controller& add(const std::string& name, uint32_t bitrate = 500000) {
    auto c = std::make_unique<Controller>();
    c->name = name;
    c->bus = "b";
    c->bitrate = bitrate;
    emu.controllers.push_back(std::move(c));
    emu.buses["b"].name = "b";
    return *emu.controllers.back();
  }
  Bus& bus() { return emu.buses["b"]; }

  // The kernel sent `line` to the controller at `ready` ns.
  static void send(Controller& c, const std::string& line, int64_t ready) {
    busemu::handle_kernel_line(c, line, ready);
  }
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    size_t start = 0, end;
    while ((end = out.find('\r', start)) != std::string::npos) {
      v.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return v;
  }
};

// Frames ready at once go out by arbitration: a lower identifier first, a data frame before the
// remote request of its identifier, a standard frame before an extended one with the same base
// identifier; each controller's frames leave in the order the kernel sent them. Each starts when
// the one before has left the bus.
TEST_F(BusFixture, ArbitrationOrderAndBusClock) {
  Controller& a = add("a");
  Controller& b = add("b");
  Controller& c = add("c");
  Controller& listener = add("rx");
  send(a, "T040000000", 1000);  // extended, base identifier 0x100
  send(b, "r1000", 1000);
  send(c, "t1000", 1000);
  send(a, "t0FF0", 1000);    // waits behind a's extended frame
  send(b, "t0801AA", 1000);  // waits behind b's remote request
  busemu::run_bus(emu, bus(), 1000000000);

  EXPECT_EQ(lines(listener.out),
            (std::vector<std::string>{"t1000", "r1000", "t0801AA", "T040000000", "t0FF0"}));
  EXPECT_EQ(lines(a.out), (std::vector<std::string>{"t1000", "r1000", "t0801AA"}));
  // Each frame's bits on the wire, stuff bits included (47 + 4, 47 + 2, 55 + 4, 67 + 6 and 47 + 3),
  // at 500 kbit/s: 2 us a bit.
  const int64_t end = 1000 + 102000 + 98000 + 118000 + 146000 + 100000;
  EXPECT_EQ(bus().first_start, 1000);
  EXPECT_EQ(bus().last_start, end - 100000);
  EXPECT_EQ(bus().busy_until, end);
  EXPECT_EQ(bus().idle_ns, 0);
  EXPECT_EQ(bus().frames, 5U);
  EXPECT_EQ(a.sent + b.sent + c.sent, 5U);
  EXPECT_EQ(listener.received, 5U);
}

// A frame read after the bus went free starts when it was read; the gap counts as idle. A held
// bus starts nothing until it is released.
TEST_F(BusFixture, LateFramesAndHeldBus) {
  Controller& a = add("a");
  add("rx");
  send(a, "t1230", 0);
  busemu::run_bus(emu, bus(), 100000);
  EXPECT_EQ(bus().busy_until, 96000);  // 47 bits and a stuff bit
  send(a, "t1230", 500000);
  bus().held = true;
  busemu::run_bus(emu, bus(), 600000);
  EXPECT_EQ(a.queue.size(), 1U);
  bus().held = false;
  busemu::run_bus(emu, bus(), 600000);
  EXPECT_EQ(bus().last_start, 500000);
  EXPECT_EQ(bus().idle_ns, 500000 - 96000);
  EXPECT_EQ(bus().record.size(), 1U);
  EXPECT_EQ(bus().record.begin()->second, 2U);
}

// Who hears a frame: not its sender, not a closed controller, not one at another bit rate; an
// injection aimed at one controller reaches it alone, at its bit rate, and wins arbitration
// like any frame.
TEST_F(BusFixture, WhoHearsAFrame) {
  Controller& a = add("a");
  Controller& closed = add("closed");
  Controller& slow = add("slow", 125000);
  Controller& rx = add("rx");
  send(closed, "C", 0);
  send(a, "t2000", 0);
  bus().injections.push_back({Frame{0x100, 0, {}}, 0, "slow", 2});
  busemu::run_bus(emu, bus(), 1000000000);

  EXPECT_EQ(lines(slow.out), (std::vector<std::string>{"t1000", "t1000"}));
  EXPECT_EQ(lines(rx.out), (std::vector<std::string>{"t2000"}));
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(bus().first_start, 0);
  EXPECT_EQ(bus().last_start, 2 * 408000);  // 47 bits and 4 stuff bits at 125 kbit/s, twice
  EXPECT_EQ(bus().injected, 2U);
  EXPECT_TRUE(bus().injections.empty());
}

// The bus stays busy from the first start while frames wait: its time is then the sum of every
// recorded frame's time on the wire, stuff bits included, whatever the mix of frames.
TEST_F(BusFixture, BusTimeIsTheWireTimeOfItsRecord) {
  Controller& a = add("a");
  Controller& b = add("b");
  add("rx");
  const char* lines_a[] = {"t12380000000000000000", "t1238FFFFFFFFFFFFFFFF", "t7FF85555555555555555", "r7FF8",
                           "T1234567880000000000000000", "T1FFFFFFF0", "t0000"};
  const char* lines_b[] = {"t12381020304050607080", "R000000013", "T000000000", "t4563ABCDEF", "t7C18C1F07C1F07C1F07C"};
  for (int round = 0; round < 3; round++) {
    for (const char* l : lines_a) send(a, l, 0);
    for (const char* l : lines_b) send(b, l, 0);
  }
  bus().injections.push_back({Frame{0x055, 2, {0xFF, 0x00}}, 0, "", 4});
  busemu::run_bus(emu, bus(), int64_t(1) << 40);

  uint64_t wire_ns = 0, frames = 0, unstuffed_bits = 0;
  for (const auto& [key, count] : bus().record) {
    wire_frame w;
    w.extended = (key.can_id & busemu::kEffFlag) != 0;
    w.remote = (key.can_id & busemu::kRtrFlag) != 0;
    w.id = key.can_id & 0x1FFFFFFFU;
    w.len = key.len;
    w.data = key.data.data();
    wire_ns += count * frame_wire_ns(frame_wire_bits(w), 500000, 0);
    unstuffed_bits += count * ((w.extended ? 67U : 47U) + (w.remote ? 0U : 8U * key.len));
    frames += count;
  }
  EXPECT_EQ(frames, 3U * 12 + 4);
  EXPECT_EQ(bus().idle_ns, 0);
  EXPECT_EQ(uint64_t(bus().busy_until - bus().first_start), wire_ns);
  // Stuff bits make the bus slower than the frames' bits alone.
  EXPECT_GT(wire_ns, unstuffed_bits * 2000);
}

// Senders of the same identifier take turns, so neither starves the other.
TEST_F(BusFixture, EqualIdentifiersTakeTurns) {
  Controller& a = add("a");
  Controller& b = add("b");
  Controller& rx = add("rx");
  for (int i = 0; i < 3; i++) {
    send(a, "t1231AA", 0);
    send(b, "t1231BB", 0);
  }
  busemu::run_bus(emu, bus(), 1000000000);
  std::vector<std::string> got = lines(rx.out);
  ASSERT_EQ(got.size(), 6U);
  for (size_t i = 1; i < got.size(); i++) EXPECT_NE(got[i], got[i - 1]) << i;
}

// The adapter's commands from the kernel: bit rate, close, listen-only, open. Frames the kernel
// sends while the adapter is closed or listening are counted as discarded, not put on the bus.
TEST_F(BusFixture, AdapterCommands) {
  Controller& c = add("c");
  c.in = "S4\rt1230\rC\rt1230\rL\rt1230\rO\rt1231AA\rZ\r";
  busemu::take_lines(c, 7);
  EXPECT_EQ(c.bitrate, 125000U);
  ASSERT_EQ(c.queue.size(), 2U);
  EXPECT_EQ(c.queue[0].bitrate, 125000U);
  EXPECT_EQ(c.queue[0].ready, 7);
  EXPECT_EQ(c.queue[1].frame.data[0], 0xAA);
  EXPECT_EQ(c.discarded, 2U);
  EXPECT_EQ(c.unknown, 1U);
  EXPECT_TRUE(c.open);
  EXPECT_FALSE(c.listen_only);
}

// A full queue stops taking lines and reading: the rest waits, as the pseudo-terminal then
// fills and the kernel stops its transmit queue.
TEST_F(BusFixture, FullQueueStopsReading) {
  Controller& c = add("c");
  for (size_t i = 0; i < busemu::kQueueFrames + 10; i++) c.in += "t1230\r";
  EXPECT_FALSE(busemu::wants_read(c));
  busemu::take_lines(c, 0);
  EXPECT_EQ(c.queue.size(), busemu::kQueueFrames);
  EXPECT_EQ(c.in.size(), 10 * 6U);
  EXPECT_FALSE(busemu::wants_read(c));
  c.queue.pop_front();
  busemu::take_lines(c, 0);
  EXPECT_EQ(c.in.size(), 9 * 6U);
}

}  // namespace
