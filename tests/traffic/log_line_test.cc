// Each case's expected line is what candump -L printed for the same frame on a vcan bus.
#include "traffic/log_line.h"

#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A frame and the line expected for it. fd is passed on separately and picks the line's form; it
// is not worked out from flags.
struct line_case {
  const char* what;
  canid_t id;
  uint8_t flags;
  std::vector<uint8_t> data;
  uint8_t len;  // for a remote frame, which carries no data
  bool fd;
  const char* line;
};

// Formats one row's frame. The size of data sets the length, and the row's len counts only when
// data is empty. The result is built from the returned count, so a wrong count shows up as a wrong
// line.
std::string line_of(const line_case& c, uint64_t sec, uint32_t usec, const char* ifname) {
  struct canfd_frame f = {};
  f.can_id = c.id;
  f.flags = c.flags;
  f.len = c.data.empty() ? c.len : static_cast<uint8_t>(c.data.size());
  if (!c.data.empty()) memcpy(f.data, c.data.data(), c.data.size());
  char out[LOG_LINE_MAX];
  const size_t n = log_line(out, sec, usec, ifname, f, c.fd);
  EXPECT_LE(n, LOG_LINE_MAX);
  return std::string(out, n);
}

// The digit after "##" holds the flags: bit-rate switch 1, error state 2 and FD format 4, so the
// first FD row shows 5 and the next 7. A remote frame shows its length after R only if it isn't
// zero. Error frames keep the error flag in an eight-digit identifier: 0x80 becomes 20000080.
TEST(LogLine, FramesAsCandumpLogsThem) {
  const std::vector<uint8_t> twelve = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0x33, 0, 0};
  const line_case cases[] = {
      {"classic, 8 bytes", 0x123, 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 0, false,
       "(1798872488.838611) vc0 123#0011223344556677\n"},
      {"extended", 0x12345678 | CAN_EFF_FLAG, 0, {0xDE, 0xAD, 0xBE, 0xEF}, 0, false,
       "(1798872488.838611) vc0 12345678#DEADBEEF\n"},
      {"no data", 0x7FF, 0, {}, 0, false, "(1798872488.838611) vc0 7FF#\n"},
      {"low identifier", 0x001, 0, {0x11}, 0, false, "(1798872488.838611) vc0 001#11\n"},
      {"remote", 0x123 | CAN_RTR_FLAG, 0, {}, 0, false, "(1798872488.838611) vc0 123#R\n"},
      {"remote with length", 0x123 | CAN_RTR_FLAG, 0, {}, 3, false, "(1798872488.838611) vc0 123#R3\n"},
      {"remote, 8", 0x2C3 | CAN_RTR_FLAG, 0, {}, 8, false, "(1798872488.838611) vc0 2C3#R8\n"},
      {"extended remote", 0x1ABCDEF0 | CAN_EFF_FLAG | CAN_RTR_FLAG, 0, {}, 0, false,
       "(1798872488.838611) vc0 1ABCDEF0#R\n"},
      {"FD, bit-rate switch", 0x123, CANFD_BRS | CANFD_FDF, {0x00, 0x11, 0x22}, 0, true,
       "(1798872488.838611) vc0 123##5001122\n"},
      {"FD, no data", 0x123, CANFD_BRS | CANFD_ESI | CANFD_FDF, {}, 0, true, "(1798872488.838611) vc0 123##7\n"},
      {"FD, 12 bytes", 0x123, CANFD_FDF, twelve, 0, true,
       "(1798872488.838611) vc0 123##4AABBCCDDEEFF001122330000\n"},
      {"FD, extended", 0x12345678 | CAN_EFF_FLAG, CANFD_ESI | CANFD_FDF, {0xAA}, 0, true,
       "(1798872488.838611) vc0 12345678##6AA\n"},
      {"error frame", CAN_ERR_FLAG | CAN_ERR_BUSERROR, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, false,
       "(1798872488.838611) vc0 20000080#0000000000000000\n"},
      {"error frame, controller", CAN_ERR_FLAG | CAN_ERR_CRTL, 0, {0, 0x04, 0, 0, 0, 0, 0, 0}, 0, false,
       "(1798872488.838611) vc0 20000004#0004000000000000\n"},
  };
  for (const line_case& c : cases) EXPECT_EQ(line_of(c, 1798872488, 838611, "vc0"), c.line) << c.what;
}

TEST(LogLine, TimeAndInterfaceFields) {
  const line_case frame = {"", 0x123, 0, {0x01}, 0, false, ""};
  // Seconds zero-padded to ten digits, microseconds to six; a 15-character name whole.
  EXPECT_EQ(line_of(frame, 5, 7, "can0"), "(0000000005.000007) can0 123#01\n");
  // The largest 64-bit second count has twenty digits, so ten is the least width and not a limit.
  EXPECT_EQ(line_of(frame, 18446744073709551615u, 999999, "abcdefghijklmno"),
            "(18446744073709551615.999999) abcdefghijklmno 123#01\n");
}

// The expected hex text for count data bytes of 0xAB.
std::string ab_bytes(int count) {
  std::string s;
  for (int i = 0; i < count; i++) s += "AB";
  return s;
}

TEST(LogLine, LengthsPastTheFrameKindAreCut) {
  // A classic frame never shows more than 8 bytes, a CAN FD frame 64: the line stays in bounds.
  struct canfd_frame f = {};
  f.can_id = 0x1FFFFFFF | CAN_EFF_FLAG;
  // 255 is more than the 64 bytes data holds, so following it would read past the frame.
  f.len = 255;
  memset(f.data, 0xAB, sizeof(f.data));
  char out[LOG_LINE_MAX];
  // The same frame is formatted both ways: the last argument alone decides whether 8 or 64 bytes
  // are the limit.
  const size_t classic = log_line(out, 1, 0, "can0", f, false);
  EXPECT_EQ(std::string(out, classic), "(0000000001.000000) can0 1FFFFFFF#" + ab_bytes(8) + "\n");
  // Every field at its widest: 29 characters of time, 15 of name, 8 of identifier, "##0", 128 of
  // data, two spaces and the newline make 186, which LOG_LINE_MAX must cover.
  const size_t fd = log_line(out, UINT64_MAX, 999999, "abcdefghijklmno", f, true);
  EXPECT_LE(fd, LOG_LINE_MAX);
  EXPECT_EQ(std::string(out, fd),
            "(18446744073709551615.999999) abcdefghijklmno 1FFFFFFF##0" + ab_bytes(64) + "\n");
}

}  // namespace
