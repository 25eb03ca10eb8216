/*
 * Checks, byte by byte, the netlink message that build_link_change writes for a state and an
 * optional record of changes. The build helper fills the request with a non-zero pattern, runs the
 * builder for interface index 7, and the tests then read fields back at fixed offsets through the
 * accessors of built. One parameterized suite covers the states without a record and another
 * covers records with different parts set, while two plain tests cover a refused state and a
 * message with all parts present. Expected offsets and lengths are written out as numbers, so a
 * change of layout shows up here.
 */
#include "canlink/link_change.h"

#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <net/if.h>

#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The accessors copy with memcpy, so an offset need not be aligned for the type read. Values are
// in host byte order, as netlink headers are.
struct built {
  nl_link_request req;
  const char* bytes() const { return reinterpret_cast<const char*>(&req); }
  uint16_t u16(size_t at) const {
    uint16_t v;
    memcpy(&v, bytes() + at, sizeof v);
    return v;
  }
  uint32_t u32(size_t at) const {
    uint32_t v;
    memcpy(&v, bytes() + at, sizeof v);
    return v;
  }
};

int build(built& b, uint8_t state, const link_change* lc) {
  memset(&b.req, 0x5a, sizeof b.req);  // the builder must clear what it does not write
  return build_link_change(&b.req, 7, state, lc);
}

// ifi_change says which flag bits are to be altered and ifi_flags gives their new value. Down is
// therefore flags 0 with IFF_UP in the change mask, and keep has both 0.
struct state_case {
  uint8_t state;
  uint32_t ifi_flags;
  uint32_t ifi_change;
};

class StateMessage : public testing::TestWithParam<state_case> {};

// With no record the message is 16 bytes of netlink header and 16 of interface header, 32 in all.
TEST_P(StateMessage, HeadersOnlyWithTheUpBits) {
  const state_case& c = GetParam();
  built b;
  ASSERT_EQ(build(b, c.state, nullptr), 0);
  EXPECT_EQ(b.u32(0), 32u);           // nlmsg_len
  EXPECT_EQ(b.u16(4), RTM_NEWLINK);   // nlmsg_type
  EXPECT_EQ(b.u16(6), 0x0005);        // request and ack
  EXPECT_EQ(b.u32(8), 0u);            // seq
  EXPECT_EQ(b.u32(12), 0u);           // pid
  EXPECT_EQ(b.bytes()[16], AF_UNSPEC);
  EXPECT_EQ(b.bytes()[17], 0);
  EXPECT_EQ(b.u16(18), 0);            // ifi_type
  EXPECT_EQ(b.u32(20), 7u);           // ifi_index
  EXPECT_EQ(b.u32(24), c.ifi_flags);
  EXPECT_EQ(b.u32(28), c.ifi_change);
  // The rest of the request held 0x5a before the call, so a zero here proves that the builder
  // cleared it.
  for (size_t i = 32; i < sizeof b.req; i++) ASSERT_EQ(b.bytes()[i], 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(States, StateMessage,
                         testing::Values(state_case{LINK_STATE_KEEP, 0, 0},
                                         state_case{LINK_STATE_UP, IFF_UP, IFF_UP},
                                         state_case{LINK_STATE_DOWN, 0, IFF_UP}));

// 3 is outside the three known states. The capture starts before the call, as the message is
// printed during it.
TEST(StateMessage, UnknownStateRefused) {
  built b;
  CaptureStderr();
  EXPECT_EQ(build(b, 3, nullptr), -1);
  EXPECT_EQ(GetCapturedStderr(), "unknown state\n");
}

// Eight consecutive numbers, such as 500000 to 500007, so a swapped field or the wrong record
// shows in the comparison.
struct can_bittiming timing(uint32_t first) {
  return {first, first + 1, first + 2, first + 3, first + 4, first + 5, first + 6, first + 7};
}

// The total adds up as 32 for the headers, 4 for the link info header, 8 for the padded kind, 4
// for the data nest header, then 8 + 8 + 36 + 36 + 12 for the attributes: 148.
TEST(ChangeMessage, EveryAttributeInOrder) {
  struct can_bittiming bt = timing(500000);
  struct can_bittiming dbt = timing(2000000);
  struct can_ctrlmode cm = {0x22, 0x20};
  // The second flag asks for a restart delay even when it is 0. Here the delay is 100 as well, and
  // a single restart_ms attribute carrying 100 is expected.
  link_change lc = {true, true, 100, &cm, &bt, &dbt};
  built b;
  ASSERT_EQ(build(b, LINK_STATE_UP, &lc), 0);
  const char* m = b.bytes();

  EXPECT_EQ(b.u32(0), 148u);
  EXPECT_EQ(b.u32(24), static_cast<uint32_t>(IFF_UP));
  EXPECT_EQ(b.u16(32), 116);  // link info: to the end of the message
  EXPECT_EQ(b.u16(34), IFLA_LINKINFO);
  // 4 bytes of header and 3 letters without a NUL. The length leaves out the padding, but the next
  // attribute starts at 44 because 7 rounds up to 8.
  EXPECT_EQ(b.u16(36), 7);    // kind
  EXPECT_EQ(b.u16(38), IFLA_INFO_KIND);
  EXPECT_EQ(std::string(m + 40, 3), "can");
  EXPECT_EQ(m[43], 0);        // pad after the unterminated kind
  EXPECT_EQ(b.u16(44), 104);  // data nest, 8 bytes after the kind
  EXPECT_EQ(b.u16(46), IFLA_INFO_DATA);

  EXPECT_EQ(b.u16(48), 8);
  EXPECT_EQ(b.u16(50), IFLA_CAN_RESTART_MS);
  EXPECT_EQ(b.u32(52), 100u);
  EXPECT_EQ(b.u16(56), 8);
  EXPECT_EQ(b.u16(58), IFLA_CAN_RESTART);
  EXPECT_EQ(b.u32(60), 1u);
  EXPECT_EQ(b.u16(64), 36);
  EXPECT_EQ(b.u16(66), IFLA_CAN_BITTIMING);
  EXPECT_EQ(memcmp(m + 68, &bt, 32), 0);
  EXPECT_EQ(b.u16(100), 36);
  EXPECT_EQ(b.u16(102), IFLA_CAN_DATA_BITTIMING);
  EXPECT_EQ(memcmp(m + 104, &dbt, 32), 0);
  EXPECT_EQ(b.u16(136), 12);
  EXPECT_EQ(b.u16(138), IFLA_CAN_CTRLMODE);
  EXPECT_EQ(memcmp(m + 140, &cm, 8), 0);
  for (size_t i = 148; i < sizeof b.req; i++) ASSERT_EQ(m[i], 0) << "byte " << i;
}

// linkinfo_len fixes the other lengths too: the message is 32 bytes longer, and the data nest is
// 12 shorter, for the link info header (4) and the padded kind (8).
struct record_case {
  const char* what;
  link_change lc;
  uint16_t linkinfo_len;
  std::vector<uint16_t> types;  // CAN attributes in the data nest, in order
  uint32_t first_u32;           // payload of a first 32-bit attribute, when there is one
};

// These stand at namespace scope because the cases below keep pointers to them, which are followed
// when the tests run.
struct can_bittiming nominal = {500000, 0, 0, 0, 0, 0, 0, 0};
struct can_ctrlmode fd_on = {CAN_CTRLMODE_FD, CAN_CTRLMODE_FD};

class ChangeRecord : public testing::TestWithParam<record_case> {};

TEST_P(ChangeRecord, NestLengthsAndAttributes) {
  const record_case& c = GetParam();
  built b;
  ASSERT_EQ(build(b, LINK_STATE_KEEP, &c.lc), 0) << c.what;
  EXPECT_EQ(b.u32(0), 32u + c.linkinfo_len) << c.what;
  EXPECT_EQ(b.u16(32), c.linkinfo_len) << c.what;
  EXPECT_EQ(b.u16(44), c.linkinfo_len - 12) << c.what;
  std::vector<uint16_t> types;
  // Starts just after the data nest header and steps by the padded length. For the CAN FD case it
  // visits 48 and 84 and stops at 96, which is 32 + 64.
  for (size_t at = 48; at < b.u32(0); at += RTA_ALIGN(b.u16(at))) types.push_back(b.u16(at + 2));
  EXPECT_EQ(types, c.types) << c.what;
  // Length 8 means a 4-byte payload. Bit timing has length 36, so its first word is not compared.
  if (!c.types.empty() && b.u16(48) == 8) {
    EXPECT_EQ(b.u32(52), c.first_u32) << c.what;
  }
}

// Nominal timing alone gives 12 + 4 + 36 = 52, and the controller mode adds 12 to make 64. A delay
// of 0 is sent only when the second flag is set: the timing cases also hold 0 and expect no
// restart_ms.
INSTANTIATE_TEST_SUITE_P(
    Records, ChangeRecord,
    testing::Values(
        record_case{"empty record: kind and an empty data nest", {}, 16, {}, 0},
        record_case{"nominal bit timing only", {false, false, 0, nullptr, &nominal, nullptr}, 52,
                    {IFLA_CAN_BITTIMING}, 0},
        record_case{"restart delay 0 turns automatic restart off",
                    {false, true, 0, nullptr, nullptr, nullptr}, 24, {IFLA_CAN_RESTART_MS}, 0},
        record_case{"restart delay 100", {false, false, 100, nullptr, nullptr, nullptr}, 24,
                    {IFLA_CAN_RESTART_MS}, 100},
        record_case{"restart now", {true, false, 0, nullptr, nullptr, nullptr}, 24,
                    {IFLA_CAN_RESTART}, 1},
        record_case{"CAN FD without a data bit rate",
                    {false, false, 0, &fd_on, &nominal, nullptr}, 64,
                    {IFLA_CAN_BITTIMING, IFLA_CAN_CTRLMODE}, 0},
        record_case{"data-phase timing only", {false, false, 0, nullptr, nullptr, &nominal}, 52,
                    {IFLA_CAN_DATA_BITTIMING}, 0}));

}  // namespace
