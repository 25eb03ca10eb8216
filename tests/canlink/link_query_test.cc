/*
 * Feeds hand-built rtnetlink messages to the link walkers and checks the record they fill, the
 * result, the text on stderr and how many receives a query used. A link_spec describes one
 * interface, add_link turns it into message bytes, and run_query passes the receives in order to
 * walk_link_dump until it reports done or fail. Expected records come from the same pattern calls
 * that built the attributes, so a start value changed in one place has to change in the other. The
 * status tests call build_link_request and walk_link_status directly, because there a single reply
 * ends the query.
 */
#include "canlink/link_query.h"

#include <gtest/gtest.h>
#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <net/if.h>
// After net/if.h, which lacks the carrier flag.
#include <linux/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "canlink/canlink.h"
#include "tests/canlink/nl_bytes.h"
#include "tests/fuzz/seed.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The walkers take a receive only when the sender's address has this length, 12 bytes; a walk case
// passes 0 to see it turned down.
constexpr socklen_t kernel_addr_len = sizeof(struct sockaddr_nl);

// Distinct byte patterns per attribute, so a copy from the wrong attribute or of the wrong size
// shows.
std::vector<char> pattern(char first, size_t n) {
  std::vector<char> p(n);
  // pattern(0x64, 4) gives 64 65 66 67 in hex. The cast keeps the low eight bits, so a run may go
  // on past 0x7f where char is signed.
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(first + i);
  return p;
}

// One attribute as it goes into the CAN data nest. The type is written as given, flag bits
// included, so a case can send the same nest with or without the nested flag.
struct can_attr {
  uint16_t type;
  std::vector<char> payload;
};

// The payload of an extended controller-mode nest: one attribute of type inner_type carrying
// the given bytes.
std::vector<char> ctrlmode_ext(std::vector<char> inner, uint16_t inner_type = IFLA_CAN_CTRLMODE_SUPPORTED) {
  // The header's length leaves out the padding while the buffer includes it: two payload bytes
  // give a length of 6 in an 8-byte buffer, the last two bytes staying zero.
  struct rtattr h = {static_cast<unsigned short>(RTA_LENGTH(inner.size())), inner_type};
  std::vector<char> p(RTA_SPACE(inner.size()));
  memcpy(p.data(), &h, sizeof h);
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!inner.empty()) memcpy(p.data() + RTA_LENGTH(0), inner.data(), inner.size());
  return p;
}
// Bytes in host order, which is how rtnetlink carries its integers.
std::vector<char> u32_bytes(uint32_t v) {
  std::vector<char> p(sizeof v);
  memcpy(p.data(), &v, sizeof v);
  return p;
}
// As the kernel sends it: the nest type with the nested flag.
constexpr uint16_t CTRLMODE_EXT_NESTED = IFLA_CAN_CTRLMODE_EXT | NLA_F_NESTED;

const std::vector<can_attr>& slcan_like_data() {
  // The patterned values run from 0x10 to 0x97 without overlap, each attribute starting where the
  // previous one ends. A new entry needs a range of its own, or a copy from the wrong attribute
  // could go unnoticed. The statistics, built elsewhere from 0x40, share values with the
  // bit-timing constants but begin with a different byte.
  static const std::vector<can_attr> attrs = {
      {IFLA_CAN_BITTIMING, pattern(0x10, 32)},
      {IFLA_CAN_BITTIMING_CONST, pattern(0x30, 48)},
      {IFLA_CAN_CLOCK, pattern(0x60, 4)},
      {IFLA_CAN_STATE, pattern(0x64, 4)},
      {IFLA_CAN_CTRLMODE, pattern(0x68, 8)},
      {IFLA_CAN_RESTART_MS, pattern(0x70, 4)},
      {IFLA_CAN_BERR_COUNTER, pattern(0x74, 4)},
      {IFLA_CAN_DATA_BITTIMING, pattern(0x78, 32)},
      {CTRLMODE_EXT_NESTED, ctrlmode_ext(u32_bytes(CAN_CTRLMODE_LISTENONLY))},
  };
  return attrs;
}

// Many cases fill this by position, so the order of the fields matters: xstats and data are
// neighbouring bools, and swapping them would still compile. The flags come last so that those
// cases can leave them out.
struct link_spec {
  std::string name;  // empty: no IFLA_IFNAME
  bool linkinfo = true;
  const char* kind = "can";
  bool xstats = false;
  bool data = true;
  std::vector<can_attr> can;
  uint32_t flags = 0;  // ifi_flags
};

void add_link(nl_bytes& r, const link_spec& s) {
  // The first two arguments are the same for each link built here, so links in one dump have to be
  // told apart by name.
  size_t msg = r.open_link(1, 0, s.flags);
  uint32_t mtu = 16;
  // Written ahead of the name, so the walker can't count on the name being the first attribute.
  r.attr(IFLA_MTU, mtu);
  if (!s.name.empty()) r.name(s.name);
  if (s.linkinfo) {
    size_t li = r.open_attr(IFLA_LINKINFO);
    // The length passed leaves out the terminating zero, so the reader has to go by the
    // attribute's length.
    r.attr(IFLA_INFO_KIND, s.kind, strlen(s.kind));
    if (s.data) {
      size_t data = r.open_attr(IFLA_INFO_DATA);
      for (const can_attr& a : s.can) r.attr(a.type, a.payload.data(), a.payload.size());
      r.close_attr(data);
    }
    // Added once the data nest is closed: the statistics are its sibling inside the link info, and
    // an interface can have either one without the other.
    if (s.xstats) {
      std::vector<char> stats = pattern(0x40, sizeof(struct can_device_stats));
      r.attr(IFLA_INFO_XSTATS, stats.data(), stats.size());
    }
    r.close_attr(li);
  }
  r.close_msg(msg);
}

// The complete CAN interface, with statistics and every attribute of the list above. Other cases
// copy it and take away or replace one part.
link_spec can0() { return {"can0", true, "can", true, true, slcan_like_data()}; }

// What one socket receive would deliver. The defaults describe an untruncated message with the
// kernel's address length, so a case sets only what is odd about it.
struct receive {
  nl_bytes bytes;
  int msg_flags = 0;
  socklen_t addr_len = kernel_addr_len;
};

// Differs from 0 and -1, the results a finished query has here, so a query that ran out of
// receives isn't mistaken for a failed one.
constexpr int still_waiting = -2;

struct query_outcome {
  int result;
  std::string report;
  int receives_used;
};

// Feeds the receives to the walker the way a query does, until it says the query ends.
query_outcome run_query(const std::vector<receive>& receives, const char* name, uint8_t mode,
                        void* res) {
  // Kept across the receives, because the item may be copied in one and the end of the dump arrive
  // in a later one. -1 is also what a dump without the named interface ends with.
  int result = -1;
  query_outcome out{still_waiting, "", 0};
  // Googletest allows one stderr capture at a time, so the loop leaves by break and reaches the
  // matching GetCapturedStderr. Whatever is printed in between becomes part of the report.
  CaptureStderr();
  for (const receive& r : receives) {
    // Packs the receive's condition into bits for the seed: 1 for truncated data, 2 for truncated
    // control data, 4 for an odd address length. A receive with no flags and address length 0
    // gives 4.
    const char flags = static_cast<char>(((r.msg_flags & MSG_TRUNC) ? 1 : 0) |
                                         ((r.msg_flags & MSG_CTRUNC) ? 2 : 0) |
                                         (r.addr_len != kernel_addr_len ? 4 : 0));
    // Each receive becomes a seed of its own: mode, flags, name, a zero byte, then the message.
    // The braces make a string of two characters, where parentheses would mean a count and a
    // character. The zero is added as a char because an appended "\0" literal would add nothing.
    save_seed("link_dump_fuzz", std::string{static_cast<char>(mode), flags} + name + '\0' +
                                    seed_bytes(r.bytes.b.data(), r.bytes.b.size()));
    // Counted before the walk, so the receive that ends the query is included.
    out.receives_used++;
    dump_progress p = walk_link_dump(r.bytes.b.data(), r.bytes.b.size(), r.msg_flags,
                                     r.addr_len, name, mode, res, &result);
    if (p == dump_progress::done) {
      out.result = result;
      break;
    }
    // A failure overrides what an earlier receive achieved: when the item was copied from the
    // first receive and the second is truncated, the outcome is -1 after two receives.
    if (p == dump_progress::fail) {
      out.result = -1;
      break;
    }
  }
  out.report = GetCapturedStderr();
  return out;
}

// With done false the end-of-dump message is left off, which stands for a dump that goes on in
// another receive or for the reply to a single-interface request. An empty list gives a receive
// holding just the end marker.
receive one(std::initializer_list<link_spec> links, bool done = true) {
  receive r;
  for (const link_spec& l : links) add_link(r.bytes, l);
  if (done) r.bytes.done();
  return r;
}

// ---- what the bring-up learns of any interface before it changes anything ----

TEST(LinkIdentity, TypeFlagsSizesAndKindOfAnyInterface) {
  receive r;
  // The loopback: no link info at all.
  size_t msg = r.bytes.open_link(1, 772, IFF_UP | IFF_LOOPBACK);
  r.bytes.attr(IFLA_MTU, uint32_t{65536});
  r.bytes.attr(IFLA_TXQLEN, uint32_t{1000});
  r.bytes.name("lo");
  r.bytes.close_msg(msg);
  // A vcan: a kind, and no CAN data.
  msg = r.bytes.open_link(2, 280, 0);
  r.bytes.attr(IFLA_MTU, uint32_t{72});
  r.bytes.attr(IFLA_TXQLEN, uint32_t{10});
  r.bytes.name("vcan0");
  size_t li = r.bytes.open_attr(IFLA_LINKINFO);
  r.bytes.attr(IFLA_INFO_KIND, "vcan", 4);
  r.bytes.close_attr(li);
  r.bytes.close_msg(msg);
  // A kind longer than the record keeps is cut, and terminated.
  msg = r.bytes.open_link(3, 1, IFF_UP);
  r.bytes.name("eth0");
  li = r.bytes.open_attr(IFLA_LINKINFO);
  r.bytes.attr(IFLA_INFO_KIND, "a-very-long-kind-name", 21);
  r.bytes.close_attr(li);
  r.bytes.close_msg(msg);
  r.bytes.done();

  struct link_identity id;
  // A nonzero fill shows fields the walker leaves alone. The loopback sends no kind, so its empty
  // string has to be written by the walker.
  memset(&id, 0x5a, sizeof id);
  query_outcome out = run_query({r}, "lo", GET_IDENTITY, &id);
  // The result is cast to unsigned so that one comparison prints all the numbers together; a
  // result of -1 would show as 4294967295.
  EXPECT_EQ((std::vector<uint32_t>{static_cast<uint32_t>(out.result), id.type, id.flags, id.mtu, id.txqlen}),
            (std::vector<uint32_t>{0, 772, IFF_UP | IFF_LOOPBACK, 65536, 1000}));
  EXPECT_STREQ(id.kind, "");
  EXPECT_EQ(out.report, "");
  out = run_query({r}, "vcan0", GET_IDENTITY, &id);
  EXPECT_EQ((std::vector<uint32_t>{static_cast<uint32_t>(out.result), id.type, id.flags, id.mtu, id.txqlen}),
            (std::vector<uint32_t>{0, 280, 0, 72, 10}));
  EXPECT_STREQ(id.kind, "vcan");
  // This link was sent without MTU and queue length, so only the result and the kind are checked.
  out = run_query({r}, "eth0", GET_IDENTITY, &id);
  EXPECT_EQ(out.result, 0);
  // 15 of the 21 characters sent are kept, followed by the terminating zero.
  EXPECT_STREQ(id.kind, "a-very-long-kin");
  // No such interface: quietly not found.
  out = run_query({r}, "can0", GET_IDENTITY, &id);
  EXPECT_EQ((std::pair<int, std::string>{out.result, out.report}), (std::pair<int, std::string>{-1, ""}));
}

// ---- each mode copies its own attribute, exactly its record's size ----

struct mode_case {
  uint8_t mode;
  uint16_t type;  // 0: the link-info statistics
  // The record's size as the caller knows it. It is checked against the payload sent, and it
  // locates the guard byte just behind the copy.
  size_t size;
};

class CopyByMode : public testing::TestWithParam<mode_case> {};

TEST_P(CopyByMode, CopiesTheRecordAndNothingBeyond) {
  const mode_case& c = GetParam();
  char res[64];
  // No pattern used here contains 0xaa, the highest value being 0x97, so a byte that still reads
  // 0xaa was not written.
  memset(res, '\xaa', sizeof res);
  query_outcome out = run_query({one({can0()})}, "can0", c.mode, res);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.report, "");
  // Starts as the statistics, which have no attribute type in the data nest. Type 0 skips the
  // replacement in the loop below and keeps them.
  std::vector<char> expected = pattern(0x40, sizeof(struct can_device_stats));
  for (const can_attr& a : slcan_like_data())
    if (c.type && a.type == c.type) expected = a.payload;
  // Must stop the test on a mismatch, since the comparison below reads c.size bytes from the
  // expected payload.
  ASSERT_EQ(expected.size(), c.size);
  EXPECT_EQ(memcmp(res, expected.data(), c.size), 0);
  EXPECT_EQ(res[c.size], '\xaa') << "wrote past the record";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CopyByMode,
    testing::Values(mode_case{GET_STATE, IFLA_CAN_STATE, 4},
                    mode_case{GET_RESTART_MS, IFLA_CAN_RESTART_MS, 4},
                    mode_case{GET_BITTIMING, IFLA_CAN_BITTIMING, 32},
                    mode_case{GET_CTRLMODE, IFLA_CAN_CTRLMODE, 8},
                    mode_case{GET_CLOCK, IFLA_CAN_CLOCK, 4},
                    mode_case{GET_BITTIMING_CONST, IFLA_CAN_BITTIMING_CONST, 48},
                    mode_case{GET_BERR_COUNTER, IFLA_CAN_BERR_COUNTER, 4},
                    mode_case{GET_XSTATS, 0, 24},
                    mode_case{GET_FD_BITTIMING, IFLA_CAN_DATA_BITTIMING, 32}));

// ---- a missing attribute: the mode's report, the record untouched ----

struct missing_case {
  uint8_t mode;
  uint16_t type;
  // The whole text expected on stderr, newline included, so an extra message fails the case too.
  const char* report;
};

class MissingAttribute : public testing::TestWithParam<missing_case> {};

TEST_P(MissingAttribute, ReportsAndLeavesTheRecord) {
  const missing_case& c = GetParam();
  link_spec l = can0();
  l.xstats = false;
  // For the statistics case the type is 0 and nothing is erased here; switching off xstats above
  // is what removes them. In the other cases the remaining eight attributes stay, so the data nest
  // itself is present.
  std::erase_if(l.can, [&](const can_attr& a) { return a.type == c.type; });
  char res[64];
  memset(res, '\xaa', sizeof res);
  query_outcome out = run_query({one({l})}, "can0", c.mode, res);
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(out.report, c.report);
  EXPECT_EQ(res[0], '\xaa');
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MissingAttribute,
    testing::Values(
        missing_case{GET_STATE, IFLA_CAN_STATE, "no state data found\n"},
        missing_case{GET_RESTART_MS, IFLA_CAN_RESTART_MS, "no restart_ms data found\n"},
        missing_case{GET_BITTIMING, IFLA_CAN_BITTIMING, "no bittiming data found\n"},
        missing_case{GET_CTRLMODE, IFLA_CAN_CTRLMODE, "no ctrlmode data found\n"},
        missing_case{GET_CLOCK, IFLA_CAN_CLOCK, "no clock parameter data found\n"},
        missing_case{GET_BITTIMING_CONST, IFLA_CAN_BITTIMING_CONST,
                     "no bittiming_const data found\n"},
        missing_case{GET_BERR_COUNTER, IFLA_CAN_BERR_COUNTER, "no berr_counter data found\n"},
        missing_case{GET_XSTATS, 0, "no can statistics found\n"},
        missing_case{GET_FD_BITTIMING, IFLA_CAN_DATA_BITTIMING, "no fd bittiming data found\n"}));

// Sharing the name with the fixture is no clash: the parameterised tests are registered as
// Modes/MissingAttribute. A filter for MissingAttribute.* therefore selects only this one.
TEST(MissingAttribute, PayloadShorterThanTheRecordCountsAsMissing) {
  link_spec l = can0();
  // 16 bytes where the record needs 32: the walker must not copy the half that is there.
  l.can = {{IFLA_CAN_BITTIMING, pattern(0x10, 16)}};
  char res[64];
  memset(res, '\xaa', sizeof res);
  query_outcome out = run_query({one({l})}, "can0", GET_BITTIMING, res);
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(out.report, "no bittiming data found\n");
  EXPECT_EQ(res[0], '\xaa');
}

// ---- the controller modes with the supported ones ----

struct ctrlmode_info_case {
  const char* what;
  // Replaces the interface's whole attribute list, so the order of the entries is the order in the
  // message.
  std::vector<can_attr> can;
  int result;
  const char* report;
  bool supported_known;
  uint32_t supported;
};

std::vector<ctrlmode_info_case> ctrlmode_info_cases() {
  // Same bytes as the record in slcan_like_data, so the test can compare with one pattern
  // whichever list a case uses.
  const can_attr record = {IFLA_CAN_CTRLMODE, pattern(0x68, 8)};
  const uint32_t all = CAN_CTRLMODE_LISTENONLY | CAN_CTRLMODE_ONE_SHOT | CAN_CTRLMODE_BERR_REPORTING;
  // The supported modes are optional. A missing nest, a nest without them or a value of two bytes
  // instead of four still gives result 0, with supported_known false. Only a missing
  // controller-mode record makes the query fail, even if the nest is complete.
  return {
      {"supported modes as the kernel sends them", slcan_like_data(), 0, "", true,
       CAN_CTRLMODE_LISTENONLY},
      {"nest without the nested flag",
       {record, {IFLA_CAN_CTRLMODE_EXT, ctrlmode_ext(u32_bytes(all))}}, 0, "", true, all},
      {"nest before the record", {{CTRLMODE_EXT_NESTED, ctrlmode_ext(u32_bytes(all))}, record}, 0,
       "", true, all},
      {"older kernel: no nest", {record}, 0, "", false, 0},
      {"nest without the supported modes",
       {record, {CTRLMODE_EXT_NESTED, ctrlmode_ext(u32_bytes(all), IFLA_CAN_CTRLMODE_UNSPEC)}}, 0,
       "", false, 0},
      {"supported modes too short", {record, {CTRLMODE_EXT_NESTED, ctrlmode_ext({1, 0})}}, 0, "",
       false, 0},
      {"no controller-mode record", {{CTRLMODE_EXT_NESTED, ctrlmode_ext(u32_bytes(all))}}, -1,
       "no ctrlmode data found\n", false, 0},
  };
}

class CtrlmodeInfo : public testing::TestWithParam<ctrlmode_info_case> {};

TEST_P(CtrlmodeInfo, ReadsTheRecordAndTheSupportedModes) {
  const ctrlmode_info_case& c = GetParam();
  link_spec l = can0();
  l.can = c.can;
  struct can_ctrlmode_info info;
  // Serves two checks: on failure the mask must still hold the fill, and on success
  // supported_known must have been written, also when it is false.
  memset(&info, 0xaa, sizeof info);
  query_outcome out = run_query({one({l})}, "can0", GET_CTRLMODE_INFO, &info);
  EXPECT_EQ(out.result, c.result) << c.what;
  EXPECT_EQ(out.report, c.report) << c.what;
  if (c.result != 0) {
    EXPECT_EQ(info.cm.mask, 0xaaaaaaaau) << "untouched: " << c.what;
    return;
  }
  EXPECT_EQ(memcmp(&info.cm, pattern(0x68, 8).data(), 8), 0) << c.what;
  EXPECT_EQ(info.supported_known, c.supported_known) << c.what;
  // With the supported modes unknown, nothing is asked of the value itself.
  if (c.supported_known) {
    EXPECT_EQ(info.supported, c.supported) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, CtrlmodeInfo, testing::ValuesIn(ctrlmode_info_cases()));

// ---- which interface, and when the query ends ----

struct walk_case {
  const char* what;
  std::vector<receive> receives;
  const char* name;
  uint8_t mode;
  int result;
  const char* report;
  // Shows when the query ended: a smaller number than the receives supplied means the walker
  // stopped early, a full count that it read on to the last.
  int receives_used;
};

// Works on its own copy of the receive. Flags of 0 with another address length give a receive that
// is complete but has an odd sender address.
receive truncated(receive r, int flags, socklen_t addr_len = kernel_addr_len) {
  r.msg_flags = flags;
  r.addr_len = addr_len;
  return r;
}

// Keeps the full CAN data under any name, so a wrong match would succeed and be noticed. An empty
// name leaves the name attribute out altogether.
link_spec named(const char* name) {
  link_spec l = can0();
  l.name = name;
  return l;
}
// Link info with a kind, but neither statistics nor a data nest.
link_spec vcan_like(const char* name) { return {name, true, "vcan", false, false, {}}; }
// No link info at all; the empty kind is not sent.
link_spec loopback_like(const char* name) { return {name, false, "", false, false, {}}; }

// The code is a negative errno, as the kernel sends it. No end marker follows, so the error itself
// has to end the query.
receive with_refusal(int code) {
  receive r;
  r.bytes.error(code);
  return r;
}

receive other_messages_first() {
  receive r;
  // Opened and closed with nothing put in between; the walker has to step over them by their
  // length to reach the link message.
  r.bytes.close_msg(r.bytes.open_msg(NLMSG_NOOP));
  r.bytes.close_msg(r.bytes.open_msg(RTM_NEWADDR));
  add_link(r.bytes, can0());
  r.bytes.done();
  return r;
}

std::vector<walk_case> walk_cases() {
  // The reports fix the order of the walker's decisions: name, link info, statistics, data nest,
  // then mode. Mode 200 on an unmatched name prints nothing, and mode 0 without a data nest
  // reports the missing data, not the mode. A match is read on to the end marker, while a missing
  // data nest or unknown mode ends the query in that receive. The wording after "RTNETLINK
  // answers" is the C library's. INT32_MIN has no positive counterpart in 32 bits, hence
  // 2147483647.
  return {
      {"exact name among others", {one({named("can1"), can0(), named("vcan0")})}, "can0",
       GET_STATE, 0, "", 1},
      {"a prefix of a name does not match", {one({named("can0")})}, "can", GET_STATE, -1, "", 1},
      {"a name longer than the interface's does not match", {one({named("can0")})}, "can01",
       GET_STATE, -1, "", 1},
      {"comparison is case-sensitive", {one({named("can0")})}, "CAN0", GET_STATE, -1, "", 1},
      {"interface without a name is skipped", {one({named("")})}, "can0", GET_STATE, -1, "", 1},
      {"match in the middle receive; the dump is read to its end",
       {one({named("lo"), named("eth0")}, false), one({can0()}, false),
        one({named("can1")}, false), one({})},
       "can0", GET_STATE, 0, "", 4},
      {"match in the last receive", {one({named("lo")}, false), one({can0()})}, "can0",
       GET_STATE, 0, "", 2},
      {"no such interface", {one({named("lo")}, false), one({named("can1")})}, "can0", GET_STATE,
       -1, "", 2},
      {"messages of other types are skipped", {other_messages_first()}, "can0", GET_STATE, 0, "",
       1},
      {"no link info: nothing printed", {one({loopback_like("lo")})}, "lo", GET_BITTIMING, -1,
       "", 1},
      {"no data nest ends the query at once",
       {one({vcan_like("vcan0")}, false), one({named("can1")})}, "vcan0", GET_BITTIMING, -1,
       "no link data found\n", 1},
      {"statistics without a data nest", {one({{"can0", true, "can", true, false, {}}})}, "can0",
       GET_XSTATS, 0, "", 1},
      {"no statistics and no data nest", {one({vcan_like("vcan0")})}, "vcan0", GET_XSTATS, -1,
       "no can statistics found\n", 1},
      {"mode 0 on a CAN interface", {one({named("can1"), can0()})}, "can0", 0, -1,
       "unknown acquire mode\n", 1},
      {"mode 12 on a CAN interface", {one({can0()})}, "can0", 12, -1, "unknown acquire mode\n",
       1},
      {"undefined mode on a name that matches nothing", {one({can0()})}, "can7", 200, -1, "", 1},
      {"undefined mode without a data nest", {one({vcan_like("vcan0")})}, "vcan0", 0, -1,
       "no link data found\n", 1},
      {"truncation flagged", {truncated(one({can0()}), MSG_TRUNC)}, "can0", GET_STATE, -1,
       "Uhoh... truncated message.\n", 1},
      {"control data truncation flagged", {truncated(one({can0()}), MSG_CTRUNC)}, "can0",
       GET_STATE, -1, "Uhoh... truncated message.\n", 1},
      {"sender address length not 12", {truncated(one({can0()}), 0, 0)}, "can0", GET_STATE, -1,
       "Uhoh... truncated message.\n", 1},
      {"truncated receive after the item was copied",
       {one({can0()}, false), truncated(one({}), MSG_TRUNC)}, "can0", GET_STATE, -1,
       "Uhoh... truncated message.\n", 2},
      {"refused dump ends the query", {with_refusal(-EBUSY)}, "can0", GET_STATE, -1,
       "RTNETLINK answers: Device or resource busy\n", 1},
      {"the most negative error code is no overflow", {with_refusal(INT32_MIN)}, "can0",
       GET_STATE, -1, "RTNETLINK answers: Unknown error 2147483647\n", 1},
  };
}

class DumpWalk : public testing::TestWithParam<walk_case> {};

TEST_P(DumpWalk, FindsTheNamedInterface) {
  const walk_case& c = GetParam();
  uint32_t state = 0xdeadbeef;
  char res[64];
  memset(res, 0, sizeof res);
  // The cast is needed because uint32_t* and char* have no common type for the conditional; both
  // become void*.
  query_outcome out = run_query(c.receives, c.name, c.mode, c.mode == GET_STATE ? static_cast<void*>(&state) : res);
  EXPECT_EQ(out.result, c.result) << c.what;
  EXPECT_EQ(out.report, c.report) << c.what;
  EXPECT_EQ(out.receives_used, c.receives_used) << c.what;
  // The record is checked on success only. A query that fails in a later receive may already have
  // copied the state.
  if (c.mode == GET_STATE && c.result == 0) {
    uint32_t expected;
    memcpy(&expected, pattern(0x64, 4).data(), 4);
    EXPECT_EQ(state, expected) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Dumps, DumpWalk, testing::ValuesIn(walk_cases()));

TEST(DumpWalk, KeepsWaitingUntilTheEndOfTheDump) {
  uint32_t state = 0;
  // The receive has no end marker, so the match alone must not finish the query.
  query_outcome out = run_query({one({can0()}, false)}, "can0", GET_STATE, &state);
  EXPECT_EQ(out.result, still_waiting);
  EXPECT_NE(state, 0u) << "the item is copied as soon as it is seen";
}

// The attributes of a message end at its own nlmsg_len, even when the bytes after it (the next
// message) would read as an attribute of the named interface.
TEST(DumpWalk, AttributeWalkStopsAtTheMessageLength) {
  receive r;
  size_t msg = r.bytes.open_link();
  r.bytes.name("can0");
  r.bytes.align();
  r.bytes.close_msg(msg);
  // What follows is read as the next message: its length word doubles as a link-info header.
  size_t li = r.bytes.open_attr(IFLA_LINKINFO);
  std::vector<char> stats = pattern(0x40, sizeof(struct can_device_stats));
  r.bytes.attr(IFLA_INFO_XSTATS, stats.data(), stats.size());
  r.bytes.close_attr(li);
  struct can_device_stats got = {};
  query_outcome out = run_query({r}, "can0", GET_XSTATS, &got);
  // On a little-endian machine the attribute's type lands in the upper half of the length word.
  // IFLA_LINKINFO is 18, so the length read is at least 18 * 65536, far more than the bytes left.
  // No message fits, and the walker asks for more.
  EXPECT_EQ(out.result, still_waiting);
  EXPECT_EQ(out.report, "");
  EXPECT_EQ(got.bus_error, 0u);
}

// ---- the status line's query: one request for the one interface, all it needs from one reply ----

TEST(LinkStatus, RequestNamesTheOneInterfaceAndIsNoDump) {
  alignas(struct nlmsghdr) char buf[128];
  const size_t len = build_link_request(buf, sizeof buf, "can0", 7);
  // A length of 0 means no request was built, and the checks below would read an unset buffer.
  ASSERT_GT(len, 0u);
  struct nlmsghdr h;
  memcpy(&h, buf, sizeof h);
  EXPECT_EQ(h.nlmsg_len, len);
  EXPECT_EQ(h.nlmsg_type, RTM_GETLINK);
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST) << "a dump would list every interface";
  EXPECT_EQ(h.nlmsg_seq, 7u);
  struct rtattr a;
  // The name attribute directly follows the fixed part: its header at byte 32, after 16 bytes of
  // message header and 16 of ifinfomsg, and the text at byte 36.
  memcpy(&a, buf + NLMSG_LENGTH(sizeof(struct ifinfomsg)), sizeof a);
  EXPECT_EQ(a.rta_type, IFLA_IFNAME);
  EXPECT_STREQ(buf + NLMSG_LENGTH(sizeof(struct ifinfomsg)) + RTA_LENGTH(0), "can0");
  // No name, a name the kernel would not take, or a buffer too small: no request.
  EXPECT_EQ(build_link_request(buf, sizeof buf, "", 1), 0u);
  // 16 characters, one more than fits in IFNAMSIZ together with the terminating zero.
  EXPECT_EQ(build_link_request(buf, sizeof buf, "a-name-too-long0", 1), 0u);
  // One byte less than the request that succeeded above, to test the exact limit.
  EXPECT_EQ(build_link_request(buf, len - 1, "can0", 1), 0u);
}

TEST(LinkStatus, StatisticsAndErrorCountersFromOneReply) {
  struct {
    const char* what;
    receive reply;
    // Follows the statistics alone: without error counters and state the result is 0, without
    // statistics it is -1 although the other two are still filled in.
    int result;
    bool stats_ok, berr_ok, state_ok;
  } cases[] = {
      {"all three", one({can0()}, false), 0, true, true, true},
      {"no error counters or state", one({{"can0", true, "can", true, true, {}}}, false), 0, true,
       false, false},
      {"no statistics", one({{"can0", true, "can", false, true, slcan_like_data()}}, false), -1,
       false, true, true},
      {"not a CAN interface", one({{"can0", false, "can", false, false, {}}}, false), -1, false,
       false, false},
  };
  // The interface is gone: the kernel answers with an error message.
  receive gone;
  gone.bytes.error(-ENODEV);
  for (auto& c : cases) {
    link_status st = {};
    // Neither 0 nor -1, so a result the walker failed to set would show.
    int result = 5;
    CaptureStderr();
    // These replies carry no end marker. The reply itself completes the query, unlike a dump,
    // which is read on after the match.
    EXPECT_EQ(walk_link_status(c.reply.bytes.b.data(), c.reply.bytes.b.size(), 0, kernel_addr_len,
                               "can0", &st, &result),
              dump_progress::done)
        << c.what;
    // Ends the capture and drops the text; the wording is checked separately below.
    GetCapturedStderr();
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(st.stats_ok, c.stats_ok) << c.what;
    EXPECT_EQ(st.berr_ok, c.berr_ok) << c.what;
    if (st.stats_ok) {
      EXPECT_EQ(memcmp(&st.stats, pattern(0x40, sizeof st.stats).data(), sizeof st.stats), 0) << c.what;
    }
    if (st.berr_ok) {
      EXPECT_EQ(memcmp(&st.berr, pattern(0x74, sizeof st.berr).data(), sizeof st.berr), 0) << c.what;
    }
    EXPECT_EQ(st.state_ok, c.state_ok) << c.what;
    if (st.state_ok) {
      EXPECT_EQ(memcmp(&st.state, pattern(0x64, sizeof st.state).data(), sizeof st.state), 0) << c.what;
    }
  }
  // Quiet, nothing missing is said; otherwise what the status line always said, and no more.
  for (const bool quiet : {false, true}) {
    // Statistics with an empty data nest: error counters and state are both missing, yet only the
    // counters are reported.
    receive bare = one({{"can0", true, "can", true, true, {}}}, false);
    link_status st = {};
    int result = 5;
    CaptureStderr();
    walk_link_status(bare.bytes.b.data(), bare.bytes.b.size(), 0, kernel_addr_len, "can0", &st,
                     &result, quiet);
    EXPECT_EQ(GetCapturedStderr(), quiet ? "" : "no berr_counter data found\n");
  }
  link_status st = {};
  int result = 5;
  EXPECT_EQ(walk_link_status(gone.bytes.b.data(), gone.bytes.b.size(), 0, kernel_addr_len, "can0",
                             &st, &result),
            dump_progress::done);
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(st.stats_ok);
  // A reply cut short, or not from the kernel, is no answer.
  receive cut = one({can0()}, false);
  EXPECT_EQ(walk_link_status(cut.bytes.b.data(), cut.bytes.b.size(), MSG_TRUNC, kernel_addr_len,
                             "can0", &st, &result),
            dump_progress::fail);
  // 10 bytes don't make up a 16-byte message header, so there is nothing to judge and the walker
  // asks for more instead of failing.
  EXPECT_EQ(walk_link_status(cut.bytes.b.data(), 10, 0, kernel_addr_len, "can0", &st, &result),
            dump_progress::more);
}

// The transmit test waits while the interface is up without a carrier (a bus-off): the flags
// must come from the reply, whatever the controller's state says.
TEST(LinkStatus, InterfaceFlagsFromTheReply) {
  // Up with a carrier, up without one, and down. IFF_LOWER_UP lies above the low 16 bits, so a
  // copy through a 16-bit field would lose it.
  const uint32_t cases[] = {IFF_UP | IFF_RUNNING | IFF_LOWER_UP, IFF_UP, 0};
  for (const uint32_t flags : cases) {
    link_spec spec = can0();
    spec.flags = flags;
    receive reply = one({spec}, false);
    link_status st = {};
    // With a zeroed field the last case, flags of 0, would pass even if nothing were stored.
    st.link_flags = 0xFFFFFFFF;
    int result = 5;
    EXPECT_EQ(walk_link_status(reply.bytes.b.data(), reply.bytes.b.size(), 0, kernel_addr_len,
                               "can0", &st, &result),
              dump_progress::done);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(st.link_flags, flags);
  }
}

}  // namespace
