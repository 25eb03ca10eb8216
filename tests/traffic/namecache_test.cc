#include "traffic/namecache.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// Interfaces the fake kernel knows, and how often it was asked.
std::set<int> live;
int lookups;

int fake_lookup(int, int ifindex, char* name) {
  lookups++;
  if (!live.count(ifindex)) {
    errno = ENODEV;
    return -1;
  }
  snprintf(name, IFNAMSIZ, "if%d", ifindex);
  return 0;
}

int lookup(int ifindex) { return idx2dindex_with(ifindex, -1, fake_lookup); }

class NameCache : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(dindex, 0, sizeof(dindex));
    memset(devname, 0, sizeof(devname));
    live.clear();
    lookups = 0;
  }
  void fill_all_slots() {
    for (int i = 0; i < MAX_DEV_NAMES; i++) {
      live.insert(100 + i);
      ASSERT_EQ(lookup(100 + i), i);
    }
  }
};

TEST_F(NameCache, SlotsGoInFirstSeenOrderAndHitsAskNothing) {
  live = {5, 7, 9};
  EXPECT_EQ(lookup(5), 0);
  EXPECT_EQ(lookup(7), 1);
  EXPECT_EQ(lookup(9), 2);
  EXPECT_STREQ(devname[1], "if7");
  int before = lookups;
  EXPECT_EQ(lookup(7), 1);
  EXPECT_EQ(lookup(5), 0);
  EXPECT_EQ(lookups, before);
}

TEST_F(NameCache, MissRevalidatesAndKeepsNamesOfLiveSlots) {
  live = {5, 7};
  lookup(5);
  lookup(7);
  // Index 5 now names another interface: its cached name stays until the slot is freed.
  strcpy(devname[0], "old5");
  live = {5, 7, 9};
  EXPECT_EQ(lookup(9), 2);
  EXPECT_STREQ(devname[0], "old5");
}

TEST_F(NameCache, VanishedInterfaceGivesBackItsSlot) {
  fill_all_slots();
  live.erase(110);
  live.insert(500);
  EXPECT_EQ(lookup(500), 10);
  EXPECT_STREQ(devname[10], "if500");
  EXPECT_EQ(lookup(111), 11);
}

TEST_F(NameCache, SeveralVanishedFreeAllAndTheLowestIsTaken) {
  fill_all_slots();
  for (int gone : {125, 104, 120}) live.erase(gone);
  live.insert(500);
  EXPECT_EQ(lookup(500), 4);
  EXPECT_EQ(dindex[20], 0);
  EXPECT_EQ(dindex[25], 0);
  EXPECT_STREQ(devname[20], "if120");  // stale until claimed again
  live.insert(501);
  EXPECT_EQ(lookup(501), 20);
}

TEST_F(NameCache, OverflowWithAllInterfacesAliveIsRefusedAndChangesNothing) {
  fill_all_slots();
  live.insert(500);
  int before[MAX_DEV_NAMES];
  memcpy(before, dindex, sizeof(before));
  // The caller decides what a full cache does to the run: the lookup only says so.
  testing::internal::CaptureStderr();
  EXPECT_EQ(lookup(500), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(memcmp(before, dindex, sizeof(before)), 0);
  EXPECT_EQ(lookup(129), 29);
}

TEST_F(NameCache, KernelNamesAndUnknownIndexes) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const int missing = 0x7FFFFFF0;

  EXPECT_EQ(idx2dindex(static_cast<int>(lo), sock), 0);
  EXPECT_STREQ(devname[0], "lo");

  // An index the kernel does not know keeps its slot, with an empty name and a report.
  testing::internal::CaptureStderr();
  EXPECT_EQ(idx2dindex(missing, sock), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "SIOCGIFNAME: " + std::string(strerror(ENODEV)) + "\n");
  EXPECT_STREQ(devname[1], "");
  EXPECT_EQ(dindex[1], missing);

  // The next miss finds that index gone and reuses its slot; lo stays.
  testing::internal::CaptureStderr();
  EXPECT_EQ(idx2dindex(missing - 1, sock), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(idx2dindex(static_cast<int>(lo), sock), 0);
  close(sock);
}

}  // namespace
