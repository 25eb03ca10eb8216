/*
 * Checks three netlink helpers on hand-laid buffers: the attribute index, the two append functions
 * and the walker that looks for an acknowledgement. Table rows drive the parameterized tests, and
 * a few plain tests pin exact byte offsets or a single edge. The index and walker tests save each
 * input as a fuzz seed, one control byte ahead of the buffer, before calling the helper. Walker
 * replies come from small builder functions that with() runs in order over one nl_bytes. Stderr
 * text is compared exactly, so rewording a report in the helpers breaks rows here.
 */
#include "canlink/netlink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/canlink/nl_bytes.h"
#include "tests/fuzz/seed.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---- attribute index ----

struct attr_spec {
  uint16_t type;
  uint16_t rta_len;  // as written in the header; the payload takes rta_len - 4 bytes
};

struct index_case {
  const char* what;
  std::vector<attr_spec> run;
  int run_len;  // -1: the whole run
  std::vector<int> expected;  // per slot 0..max: index of the attribute in run, -1 empty
};

class ParseRtattr : public testing::TestWithParam<index_case> {};

TEST_P(ParseRtattr, IndexesTheValidPrefixOfTheRun) {
  const index_case& c = GetParam();
  nl_bytes run;
  std::vector<size_t> offsets;
  for (const attr_spec& a : c.run) {
    // Padding goes in before the offset is taken, so the offset is where an aligned walk should
    // land: after an rta_len of 7 at offset 0, the next attribute is at 8.
    run.align();
    offsets.push_back(run.b.size());
    struct rtattr h = {a.rta_len, a.type};
    run.put(&h, sizeof h);
    // Lengths of 4 or less add no payload, which lets a row claim an impossible rta_len such as 3
    // and still lay down a full header.
    if (a.rta_len > 4) run.b.resize(run.b.size() + a.rta_len - 4, 'x');
  }
  run.align();
  constexpr int max = 5;
  static const struct rtattr stale = {};
  const struct rtattr* tb[max + 1];
  // Slots start at a non-null dummy, so an expected nullptr shows that parse_rtattr cleared the
  // slot itself.
  for (auto& slot : tb) slot = &stale;

  int len = c.run_len < 0 ? static_cast<int>(run.b.size()) : c.run_len;
  save_seed("rtattr_index_fuzz", std::string(1, static_cast<char>(max)) + seed_bytes(run.b.data(), len));
  parse_rtattr(tb, max, reinterpret_cast<const struct rtattr*>(run.b.data()), len);

  for (int slot = 0; slot <= max; slot++) {
    int want = c.expected[slot];
    const struct rtattr* expected =
        want < 0 ? nullptr
                 : reinterpret_cast<const struct rtattr*>(run.b.data() + offsets[want]);
    EXPECT_EQ(tb[slot], expected) << c.what << ", slot " << slot;
  }
}

// In the 28-byte row the first attribute takes 6 bytes padded to 8, leaving 20, so the 40 claimed
// by the second cannot fit and slot 5 stays null. In the 11-byte row 3 bytes remain, less than a
// header.
INSTANTIATE_TEST_SUITE_P(
    Runs, ParseRtattr,
    testing::Values(
        index_case{"later duplicate wins", {{1, 8}, {2, 5}, {1, 8}}, -1, {-1, 2, 1, -1, -1, -1}},
        index_case{"type above max skipped, walk goes on",
                   {{3, 8}, {6, 8}, {0x8011, 8}, {5, 8}},
                   -1,
                   {-1, -1, -1, 0, -1, 3}},
        index_case{"rta_len below 4 ends the walk", {{1, 8}, {2, 3}, {5, 8}}, -1,
                   {-1, 0, -1, -1, -1, -1}},
        index_case{"rta_len beyond the run ends the walk", {{4, 6}, {5, 40}}, 28,
                   {-1, -1, -1, -1, 0, -1}},
        index_case{"bounded by the given length, not the bytes behind it", {{1, 8}, {5, 8}}, 8,
                   {-1, 0, -1, -1, -1, -1}},
        index_case{"fewer than 4 bytes left ends the walk", {{1, 8}, {5, 8}}, 11,
                   {-1, 0, -1, -1, -1, -1}},
        index_case{"unaligned length, next attribute at the aligned offset",
                   {{0, 7}, {5, 4}},
                   -1,
                   {0, -1, -1, -1, -1, 1}}));

// ---- appending ----

struct test_msg {
  // Aligned because n() views these bytes in place as a header. No pointer is stored, so copying a
  // test_msg gives an independent snapshot.
  alignas(struct nlmsghdr) char bytes[128];
  struct nlmsghdr* n() { return reinterpret_cast<struct nlmsghdr*>(bytes); }
  test_msg(uint32_t len) {
    memset(bytes, 0, sizeof bytes);
    n()->nlmsg_len = len;
  }
  uint16_t u16(size_t at) const {
    uint16_t v;
    memcpy(&v, bytes + at, sizeof v);
    return v;
  }
};

TEST(Addattr, BareHeaderStartsANest) {
  test_msg m(17);
  ASSERT_EQ(addattr_l(m.n(), sizeof m.bytes, 2, nullptr, 0), 0);
  EXPECT_EQ(m.n()->nlmsg_len, 24u);  // aligned 20 plus the 4-byte header
  EXPECT_EQ(m.u16(20), 4);
  EXPECT_EQ(m.u16(22), 2);
}

// The string goes in without its terminator: rta_len is 4 + 3 = 7, while nlmsg_len grows by the
// padded 8 to 40, which is where addattr32 then puts its header.
TEST(Addattr, PayloadAtTheAlignedEndWithUnroundedLength) {
  test_msg m(32);
  ASSERT_EQ(addattr_l(m.n(), sizeof m.bytes, 1, "can", 3), 0);
  EXPECT_EQ(m.u16(32), 7);
  EXPECT_EQ(m.u16(34), 1);
  EXPECT_EQ(std::string(m.bytes + 36, 3), "can");
  EXPECT_EQ(m.n()->nlmsg_len, 40u);
  ASSERT_EQ(addattr32(m.n(), sizeof m.bytes, 6, 0xa1b2c3d4), 0);
  EXPECT_EQ(m.u16(40), 8);
  EXPECT_EQ(m.u16(42), 6);
  uint32_t v;
  memcpy(&v, m.bytes + 44, sizeof v);
  EXPECT_EQ(v, 0xa1b2c3d4u);
  EXPECT_EQ(m.n()->nlmsg_len, 48u);
}

struct bound_case {
  const char* what;
  bool is32;
  uint32_t start_len;
  // An accepted row must give the exact final length here, since the test compares nlmsg_len with
  // it.
  size_t maxlen;
  const char* report;  // nullptr: accepted
};

class AddattrBound : public testing::TestWithParam<bound_case> {};

TEST_P(AddattrBound, ExactCapacityAcceptedOneByteShortRefusedUnchanged) {
  const bound_case& c = GetParam();
  test_msg m(c.start_len);
  // The whole buffer is kept, so a refusal that had already written a header or moved nlmsg_len
  // would show up in the memcmp.
  test_msg before = m;
  CaptureStderr();
  int r = c.is32 ? addattr32(m.n(), c.maxlen, 6, 100) : addattr_l(m.n(), c.maxlen, 1, "can", 3);
  std::string err = GetCapturedStderr();
  if (c.report) {
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_EQ(err, c.report) << c.what;
    EXPECT_EQ(memcmp(m.bytes, before.bytes, sizeof m.bytes), 0) << c.what;
  } else {
    EXPECT_EQ(r, 0) << c.what;
    EXPECT_EQ(err, "") << c.what;
    EXPECT_EQ(m.n()->nlmsg_len, c.maxlen) << c.what;
  }
}

// Both calls add 8 bytes after aligning the start, so 37 becomes 40 and ends at 48. With
// addattr_l, 40 + 7 would fit a bound of 47 unpadded; the refusal shows that the padded total
// counts.
INSTANTIATE_TEST_SUITE_P(
    Bounds, AddattrBound,
    testing::Values(bound_case{"addattr32 total equals maxlen", true, 37, 48, nullptr},
                    bound_case{"addattr32 one byte short", true, 37, 47,
                               "addattr32: Error! max allowed bound 47 exceeded\n"},
                    bound_case{"addattr_l aligned total equals maxlen", false, 40, 48, nullptr},
                    bound_case{"addattr_l one byte short", false, 40, 47,
                               "addattr_l ERROR: message exceeded bound of 47\n"}));

// ---- acknowledgement walker ----

struct ack_case {
  const char* what;
  nl_bytes reply;
  int msg_flags;
  ack_walk expected;
  int expected_errno;  // checked on ack and refused
  const char* report;
};

// Parts may end at any length, because the next open_msg pads before writing its header.
nl_bytes with(std::initializer_list<void (*)(nl_bytes&)> parts) {
  nl_bytes r;
  for (auto part : parts) part(r);
  return r;
}
void ack(nl_bytes& r) { r.error(0); }
// The message carries a negated errno value; the walker is expected to leave the positive one in
// errno.
void einval(nl_bytes& r) { r.error(-EINVAL); }
void noop(nl_bytes& r) { r.close_msg(r.open_msg(NLMSG_NOOP)); }
void odd_sized_link(nl_bytes& r) {  // nlmsg_len 37: the next message starts at 40
  size_t at = r.open_link();
  // One byte after the 16-byte header and 16-byte ifinfomsg leaves the end unaligned, so a walker
  // stepping by the raw nlmsg_len would miss the following header.
  r.put("x", 1);
  r.close_msg(at);
}
void short_error(nl_bytes& r) {  // error payload of 16 bytes only
  size_t at = r.open_msg(NLMSG_ERROR);
  // A whole nlmsgerr is 20 bytes. close_msg still writes a length that matches the buffer, so the
  // payload size alone makes this message broken.
  r.b.resize(r.b.size() + 16);
  r.close_msg(at);
}
void len_8(nl_bytes& r) {
  size_t at = r.open_msg(NLMSG_ERROR);
  r.set_u32(at, 8);
}
void len_past_end(nl_bytes& r) {
  size_t at = r.open_msg(NLMSG_ERROR);
  // 36 bytes are present, enough for a whole error message, so the claimed 200 is what gets it
  // rejected.
  r.b.resize(r.b.size() + 20);
  r.set_u32(at, 200);
}

// The last two rows use the same bytes and differ in MSG_TRUNC, which shows that the flag selects
// the report.
std::vector<ack_case> ack_cases() {
  return {
      {"lone acknowledgement", with({ack}), 0, ack_walk::ack, 0, ""},
      {"other messages before the acknowledgement", with({noop, odd_sized_link, ack}), 0,
       ack_walk::ack, 0, ""},
      {"refusal", with({einval}), 0, ack_walk::refused, EINVAL,
       "RTNETLINK answers: Invalid argument\n"},
      {"the first error message decides", with({einval, ack}), 0, ack_walk::refused, EINVAL,
       "RTNETLINK answers: Invalid argument\n"},
      {"no error message yet", with({noop}), 0, ack_walk::need_more, -1, ""},
      {"empty receive", nl_bytes{}, 0, ack_walk::need_more, -1, ""},
      {"error payload under 20 bytes", with({short_error}), 0, ack_walk::broken, -1,
       "ERROR truncated\n"},
      {"header length under 16", with({len_8}), 0, ack_walk::broken, -1,
       "!!!malformed message: len=8\n"},
      {"header length past the received bytes", with({noop, len_past_end}), 0,
       ack_walk::broken, -1, "!!!malformed message: len=200\n"},
      {"cut short by the receive", with({noop, len_past_end}), MSG_TRUNC, ack_walk::broken, -1,
       "Truncated message\n"},
  };
}

class AckWalk : public testing::TestWithParam<ack_case> {};

TEST_P(AckWalk, DecidesAndReports) {
  const ack_case& c = GetParam();
  errno = -1;
  save_seed("netlink_ack_fuzz", std::string(1, c.msg_flags & MSG_TRUNC ? '\1' : '\0') +
                                    seed_bytes(c.reply.b.data(), c.reply.b.size()));
  CaptureStderr();
  ack_walk r = walk_ack_reply(c.reply.b.data(), c.reply.b.size(), c.msg_flags);
  // Saved before the checks, since reading back the captured stderr may change errno.
  int saved = errno;
  EXPECT_EQ(GetCapturedStderr(), c.report) << c.what;
  EXPECT_EQ(r, c.expected) << c.what;
  if (c.expected == ack_walk::ack || c.expected == ack_walk::refused) {
    EXPECT_EQ(saved, c.expected_errno) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, AckWalk, testing::ValuesIn(ack_cases()));

TEST(AckWalk, TrailingBytesShorterThanAHeaderWaitForTheNextReceive) {
  nl_bytes r = with({noop});
  // 15 bytes is one short of a header. Filled with 0xff, they would give a huge length if they
  // were read as one.
  r.b.resize(r.b.size() + 15, '\xff');
  EXPECT_EQ(walk_ack_reply(r.b.data(), r.b.size(), 0), ack_walk::need_more);
}

}  // namespace
