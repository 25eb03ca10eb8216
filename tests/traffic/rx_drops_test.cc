/*
 * Builds socket control data by hand and checks that rx_drops_from_control finds the kernel's drop
 * count in it, or reports none and leaves the caller's value alone. Each parameter set becomes a
 * byte buffer, optionally shortened at the end, which is then passed in through a msghdr.
 */
#include "traffic/rx_drops.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace {

struct record {
  int level;
  int type;
  std::vector<uint8_t> data;
};

// Control data laid out as the kernel writes it: each record's header, data, padding.
std::vector<char> control_data(const std::vector<record>& records) {
  std::vector<char> buf;
  for (const record& r : records) {
    size_t at = buf.size();
    // CMSG_SPACE includes the padding that aligns the next header, while cmsg_len leaves it out.
    // The new bytes are zero.
    buf.resize(at + CMSG_SPACE(r.data.size()));
    struct cmsghdr h = {};
    h.cmsg_len = CMSG_LEN(r.data.size());
    h.cmsg_level = r.level;
    h.cmsg_type = r.type;
    memcpy(&buf[at], &h, sizeof h);
    memcpy(&buf[at] + CMSG_LEN(0), r.data.data(), r.data.size());
  }
  return buf;
}

// The bytes of 0x0000a24a, lowest first as on a little-endian machine: 41546.
const std::vector<uint8_t> count_41546 = {0x4a, 0xa2, 0x00, 0x00};

struct drops_case {
  const char* what;
  std::vector<record> records;
  size_t cut;  // bytes taken off the end of the control data
  bool found;
  uint32_t dropped;
};

class DropsFromControl : public testing::TestWithParam<drops_case> {};

TEST_P(DropsFromControl, ReadsTheCountOnlyFromItsOwnRecord) {
  const drops_case& c = GetParam();
  std::vector<char> buf = control_data(c.records);
  // A copy of exactly the received length, so a read past it is caught by the sanitizers.
  std::vector<char> received(buf.begin(), buf.end() - static_cast<long>(c.cut));
  struct msghdr msg = {};
  msg.msg_control = received.empty() ? nullptr : received.data();
  msg.msg_controllen = received.size();
  // A marker that differs from the counts in the records; it must survive when nothing is found.
  uint32_t dropped = 7;
  EXPECT_EQ(rx_drops_from_control(&msg, &dropped), c.found) << c.what;
  EXPECT_EQ(dropped, c.dropped) << c.what;
}

// With 64-bit headers a count takes 20 bytes plus 4 of padding. Cutting 6 off the 24 leaves 18, so
// half the count is missing although its header is whole.
INSTANTIATE_TEST_SUITE_P(
    Reads, DropsFromControl,
    testing::Values(
        drops_case{"no control data", {}, 0, false, 7},
        drops_case{"the count alone", {{SOL_SOCKET, SO_RXQ_OVFL, count_41546}}, 0, true, 41546},
        drops_case{"after a time stamp",
                   {{SOL_SOCKET, SO_TIMESTAMP, std::vector<uint8_t>(16, 0xff)},
                    {SOL_SOCKET, SO_RXQ_OVFL, count_41546}},
                   0, true, 41546},
        drops_case{"same type at another level", {{SOL_IP, SO_RXQ_OVFL, count_41546}}, 0,
                   false, 7},
        drops_case{"record shorter than a count", {{SOL_SOCKET, SO_RXQ_OVFL, {1, 2}}}, 0, false,
                   7},
        drops_case{"count cut off by the end of the control data",
                   {{SOL_SOCKET, SO_RXQ_OVFL, count_41546}}, 6, false, 7}));

}  // namespace
