// Walking control data: records are found by level, type and size, and a length that no record
// could have ends the walk instead of leading out of the buffer.
#include "traffic/control_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

struct control {
  alignas(struct cmsghdr) unsigned char bytes[128] = {};
  size_t used = 0;

  // A record claiming claimed_len (0: its true length) with len bytes of value fill.
  void add(int level, int type, size_t len, unsigned char fill, size_t claimed_len = 0) {
    struct cmsghdr h = {};
    h.cmsg_len = claimed_len != 0 ? claimed_len : CMSG_LEN(len);
    h.cmsg_level = level;
    h.cmsg_type = type;
    memcpy(bytes + used, &h, sizeof(h));
    memset(bytes + used + CMSG_LEN(0), fill, len);
    used += CMSG_SPACE(len);
  }
  struct msghdr msg(size_t size = 0) {
    struct msghdr m = {};
    m.msg_control = bytes;
    m.msg_controllen = size != 0 ? size : used;
    return m;
  }
};

TEST(ControlRecord, FindsTheRecordOfItsLevelTypeAndSize) {
  control c;
  c.add(SOL_SOCKET, 37, 48, 0x11);
  c.add(101, 1, 2, 0x22);  // too short for what is asked
  c.add(101, 1, 16, 0x33);
  struct msghdr m = c.msg();
  const unsigned char* found = control_record(&m, 101, 1, 16);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found[0], 0x33);
  EXPECT_EQ(control_record(&m, SOL_SOCKET, 37, 48)[47], 0x11);
  EXPECT_EQ(control_record(&m, 101, 2, 0), nullptr);
  EXPECT_EQ(control_record(&m, SOL_SOCKET, 37, 49), nullptr);

  struct msghdr empty = {};
  EXPECT_EQ(control_record(&empty, SOL_SOCKET, 37, 0), nullptr);
}

TEST(ControlRecord, ALengthNoRecordCouldHaveEndsTheWalk) {
  struct {
    const char* name;
    size_t claimed;
  } cases[] = {
      {"shorter than its header", sizeof(struct cmsghdr) - 1},
      {"zero", 0},
      {"past the end of the control data", 120},
      {"so large that stepping over it wraps around", SIZE_MAX - 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control ctl;
    ctl.add(SOL_SOCKET, 37, 8, 0x11, 1);  // placeholder, rewritten below
    struct cmsghdr h;
    memcpy(&h, ctl.bytes, sizeof(h));
    h.cmsg_len = c.claimed;
    memcpy(ctl.bytes, &h, sizeof(h));
    ctl.add(101, 1, 16, 0x33);
    struct msghdr m = ctl.msg();
    EXPECT_EQ(control_record(&m, 101, 1, 16), nullptr);
  }
  // A record cut off by the end of the control data is not read either.
  control cut;
  cut.add(101, 1, 16, 0x33);
  struct msghdr m = cut.msg(CMSG_LEN(16) - 1);
  EXPECT_EQ(control_record(&m, 101, 1, 16), nullptr);
}

}  // namespace
