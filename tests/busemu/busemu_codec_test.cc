/*
 * Checks the text form of CAN frames in both directions. Each line in a table goes through
 * parse_frame, and an accepted one is then rebuilt by format_frame and must come back as the same
 * text with a carriage return added. A separate test covers the hex text of raw bytes.
 */
#include "lab/busemu/codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using busemu::Frame;
using busemu::kEffFlag;
using busemu::kRtrFlag;

struct codec_case {
  const char* line;
  bool ok;
  uint32_t can_id;
  std::vector<uint8_t> data;  // for remote frames: empty, the length is in `len`
  uint8_t len;
};

// In "t1232AABB" the t means a standard data frame, 123 is the identifier, 2 the length and AA BB
// the data. T and R take eight identifier digits instead of three.
const codec_case cases[] = {
    {"t1232AABB", true, 0x123, {0xAA, 0xBB}, 2},
    {"t1232aabb", true, 0x123, {0xAA, 0xBB}, 2},
    {"t7FF0", true, 0x7FF, {}, 0},
    {"t00080102030405060708", true, 0x000, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
    {"T1FFFFFFF1FF", true, kEffFlag | 0x1FFFFFFF, {0xFF}, 1},
    {"r1230", true, kRtrFlag | 0x123, {}, 0},
    {"R000001234", true, kEffFlag | kRtrFlag | 0x123, {}, 4},
    // Identifiers beyond their format, lengths beyond 8, data not matching the length.
    {"t8000", false, 0, {}, 0},
    {"T200000000", false, 0, {}, 0},
    {"t1239", false, 0, {}, 0},
    {"t1232AA", false, 0, {}, 0},
    {"t1232AABBCC", false, 0, {}, 0},
    {"t1232AAGG", false, 0, {}, 0},
    {"r12300", false, 0, {}, 0},
    {"t12G0", false, 0, {}, 0},
    {"t123", false, 0, {}, 0},
    {"x1230", false, 0, {}, 0},
    {"", false, 0, {}, 0},
};

TEST(BusemuCodec, ParsesFramesAndRejectsMalformedLines) {
  for (const codec_case& c : cases) {
    SCOPED_TRACE(c.line);
    Frame f;
    ASSERT_EQ(busemu::parse_frame(c.line, f), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(f.can_id, c.can_id);
    EXPECT_EQ(f.len, c.len);
    // Bounded by the expected data rather than by f.len: "R000001234" has length 4 but carries no
    // bytes to compare.
    for (size_t i = 0; i < c.data.size(); i++) EXPECT_EQ(f.data[i], c.data[i]) << i;
    // The adapter hands the same frame back to the kernel, in upper case.
    std::string upper = c.line;
    for (char& ch : upper) ch = char(toupper(ch));
    // The case of the first letter tells a standard frame from an extended one, so upper-casing it
    // would turn t into T.
    upper[0] = c.line[0];
    EXPECT_EQ(busemu::format_frame(f), upper + "\r");
  }
}

TEST(BusemuCodec, RecordBytes) {
  const uint8_t data[] = {0x00, 0x0F, 0xA5};
  // Each byte gives two digits with its leading zero kept; no bytes at all give "-" instead of an
  // empty field.
  EXPECT_EQ(busemu::hex_bytes(data, 3), "000FA5");
  EXPECT_EQ(busemu::hex_bytes(data, 0), "-");
}

}  // namespace
