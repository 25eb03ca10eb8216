#include "lab/busemu/faults.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lab/busemu/adapter.h"
#include "lab/busemu/bus.h"

namespace {

using busemu::Controller;
using busemu::Emulator;
using busemu::Fault;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return words;
}

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  size_t start = 0, end;
  while ((end = out.find('\r', start)) != std::string::npos) {
    v.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

// A sender and a listener on one bus, without pseudo-terminals: the faults act as the bus takes
// the sender's frames.
struct Faults : ::testing::Test {
  Emulator emu;
  Controller* tx = nullptr;
  Controller* other = nullptr;
  Controller* rx = nullptr;

  void SetUp() override {
    tx = &add("tx");
    other = &add("other");
    rx = &add("rx");
  }
  Controller& add(const std::string& name) {
    auto c = std::make_unique<Controller>();
    c->name = name;
    c->bus = "b";
    emu.controllers.push_back(std::move(c));
    emu.buses["b"].name = "b";
    return *emu.controllers.back();
  }
  void fault(Controller& c, const std::string& text) {
    Fault f;
    std::string error;
    ASSERT_TRUE(busemu::parse_fault(split(text), f, error)) << text << ": " << error;
    c.faults.push_back(f);
  }
  // Each line the kernel sends, then the bus runs until they are all out.
  std::vector<std::string> run(Controller& c, const std::vector<std::string>& sent) {
    for (const std::string& line : sent) busemu::handle_kernel_line(c, line, 0);
    busemu::run_bus(emu, emu.buses["b"], 1000000000);
    return lines(rx->out);
  }
};

// Frames 124 with their number in the first byte, a 125 between them.
const std::vector<std::string> SENT = {"t124100", "t124101", "t1251FF", "t124102", "t124103",
                                       "t124104"};

// Each fault on the frames of its identifier, after SKIP of them, COUNT times.
TEST_F(Faults, WhatEachFaultDoes) {
  const struct {
    const char* fault;
    std::vector<std::string> heard;
  } cases[] = {
      {"drop 124", {"t124101", "t1251FF", "t124102", "t124103", "t124104"}},
      {"drop 124 2 1", {"t124100", "t1251FF", "t124103", "t124104"}},
      {"twice 124 1 3", {"t124100", "t124101", "t1251FF", "t124102", "t124103", "t124103", "t124104"}},
      {"swap 124 1 1", {"t124100", "t1251FF", "t124102", "t124101", "t124103", "t124104"}},
      {"swap 124 2 1", {"t124100", "t1251FF", "t124103", "t124101", "t124102", "t124104"}},
      {"byte 124 0 80 1 2", {"t124100", "t124101", "t1251FF", "t124182", "t124103", "t124104"}},
      {"length 124 3 1 4", {"t124100", "t124101", "t1251FF", "t124102", "t124103", "t1243040000"}},
      {"length 124 0 2", {"t1240", "t1240", "t1251FF", "t124102", "t124103", "t124104"}},
      {"drop 125", {"t124100", "t124101", "t124102", "t124103", "t124104"}},
      {"drop 00000124", {"t124100", "t124101", "t1251FF", "t124102", "t124103", "t124104"}},
      {"drop 123", {"t124100", "t124101", "t1251FF", "t124102", "t124103", "t124104"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    emu = Emulator{};
    SetUp();
    fault(*tx, c.fault);
    EXPECT_EQ(run(*tx, SENT), c.heard);
    EXPECT_EQ(tx->sent, c.heard.size());
    EXPECT_TRUE(tx->queue.empty());
  }
}

// Only the controller named is touched; a remote request of the identifier is not a data frame;
// frames too short for the byte do not count for it.
TEST_F(Faults, WhichFramesCount) {
  fault(*tx, "drop 124");
  fault(*tx, "byte 124 2 0F");
  EXPECT_EQ(run(*other, {"t1241AA"}), (std::vector<std::string>{"t1241AA"}));
  EXPECT_EQ(run(*tx, {"r1241", "t1242AABB", "t1243AABBCC", "t1243AABBCC"}),
            (std::vector<std::string>{"t1241AA", "r1241", "t1243AABBC3", "t1243AABBCC"}));
  EXPECT_EQ(tx->faults[0].done, 1U);
  EXPECT_EQ(tx->faults[1].done, 1U);
}

// Faults on one frame add up, in the order made; a frame doubled or held back is not acted on
// again, and the copy is the frame as changed.
TEST_F(Faults, FaultsAddUp) {
  fault(*tx, "byte 124 0 01");
  fault(*tx, "twice 124");
  fault(*tx, "drop 124 1 1");  // the original's second frame, not the copy
  EXPECT_EQ(run(*tx, {"t124110", "t124120", "t124130"}),
            (std::vector<std::string>{"t124111", "t124111", "t124130"}));
}

// The faults list: what each acted on, as it was sent, and what it still waits for; a swap that
// never sees the next frame holds its frame.
TEST_F(Faults, FaultLines) {
  fault(*tx, "swap 124");
  fault(*tx, "byte 125 7 A5 3 1");
  fault(*tx, "length 00000124 8 2");
  run(*tx, {"t1248DEADBEEF01020304", "t1250", "t12521122"});
  EXPECT_EQ(busemu::fault_line("tx", tx->faults[0]),
            "tx swap 124 skip=0 left=0 held=1 done=1 frames=DEADBEEF01020304");
  EXPECT_EQ(busemu::fault_line("tx", tx->faults[1]),
            "tx byte 125 7 A5 skip=1 left=3 held=0 done=0 frames=-");
  EXPECT_EQ(busemu::fault_line("tx", tx->faults[2]),
            "tx length 00000124 8 skip=0 left=2 held=0 done=0 frames=-");
  EXPECT_EQ(lines(rx->out), (std::vector<std::string>{"t1250", "t12521122"}));
  run(*tx, {"t1240"});
  EXPECT_EQ(lines(rx->out), (std::vector<std::string>{"t1250", "t12521122", "t1240",
                                                      "t1248DEADBEEF01020304"}));
}

// What the command takes, and what it refuses.
TEST_F(Faults, Parse) {
  Fault f;
  std::string error;
  ASSERT_TRUE(busemu::parse_fault(split("byte 1FFFFFFF 7 ff 5 100000000000"), f, error));
  EXPECT_EQ(f.kind, busemu::FaultKind::byte);
  EXPECT_EQ(f.can_id, 0x1FFFFFFFU | busemu::kEffFlag);
  EXPECT_EQ(f.index, 7);
  EXPECT_EQ(f.mask, 0xFF);
  EXPECT_EQ(f.left, 5U);
  EXPECT_EQ(f.skip, 100000000000U);
  ASSERT_TRUE(busemu::parse_fault(split("drop 7ff"), f, error));
  EXPECT_EQ(f.can_id, 0x7FFU);
  EXPECT_EQ(f.left, 1U);
  EXPECT_EQ(f.skip, 0U);
  for (const char* bad : {"", "drop", "lose 124", "drop 800", "drop 1234", "drop 20000000",
                          "drop 12G", "drop 124 0", "drop 124 1 2 3", "drop 124 x",
                          "byte 124 8 01", "byte 124 0 00", "byte 124 0 100", "byte 124 0",
                          "length 124 9", "length 124", "swap 124 -1"}) {
    EXPECT_FALSE(busemu::parse_fault(split(bad), f, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
