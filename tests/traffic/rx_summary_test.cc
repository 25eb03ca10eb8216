// The receive test's summary at its end, and the report it fills: the frames, the kernel's
// drops and the bus time, by interface.
#include "traffic/rx.h"

#include <gtest/gtest.h>
#include <linux/can/error.h>

#include <cstring>
#include <string>

#include "core/clocks.h"
#include "core/config.h"
#include "traffic/bus_load.h"
#include "traffic/device.h"
#include "traffic/namecache.h"
#include "traffic/tests_entry.h"
#include "tests/traffic/rx_fixture.h"

namespace {

TEST_F(Rx, SummaryWithoutTraffic) {
  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
  EXPECT_EQ(printed(),
            "breaked by user, pattern count: 0\n"
            "Total RX: 0, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n");
}

// The summary starts on a line of its own when a status line was the last thing printed, and
// adds no empty line where a line had already ended (an error frame's line, a pending notice).
TEST_F(Rx, SummaryStartsBelowTheStatusLine) {
  const std::string totals =
      "breaked by user, pattern count: 0\n"
      "Total RX: 0, ERR_FRAME: 1, WARN_FRAME: 0, max_rx_set: 1\n";
  struct {
    const char* what;
    bool status;
    bool error_frame_after;
    bool pending_after;
    bool newline;
  } cases[] = {
      {"nothing printed", false, false, false, false},
      {"status line last", true, false, false, true},
      {"error frame after the status line", true, true, false, false},
      {"pending notice after the status line", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    device[ERR_FRAME_RECORD].count = 1;
    if (c.status) rx_report(st, 1000000, out);
    if (c.error_frame_after) {
      receive(make_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0}));
      device[ERR_FRAME_RECORD].count = 1;
    }
    if (c.pending_after) receive(make_frame(0x1, {}), 3, 7);
    std::string before = printed();
    rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
    EXPECT_EQ(printed(), (c.newline ? "\n" : "") + totals) << before;
  }
}

TEST_F(Rx, SummaryNamesTheFramesTheKernelDropped) {
  receive(make_frame(0x123, {0x11}));
  printed();
  st.dropped = 41546;
  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
  EXPECT_EQ(printed(),
            "[can0]: 123#11: RX count: 1\n"
            "[can0]: total cnt: 1\n" +
                EQUALS_LINE +
                "breaked by user, pattern count: 1\n"
                "Total RX: 1, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n"
                "RX dropped: 41546 frames arrived but were dropped by the kernel, the socket's "
                "receive queue full\n");
}

TEST_F(Rx, SummarySingleInterface) {
  auto a = make_frame(0x123, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  auto b = make_frame(0x124, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  for (int i = 0; i < 5; i++) receive(a);
  for (int i = 0; i < 4; i++) receive(b);
  receive(make_frame(CAN_RTR_FLAG | 0x7FF, {}, 8));
  receive(make_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0}));
  printed();

  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
  EXPECT_EQ(printed(),
            "[can0]: 123#1122334455667788: RX count: 5\n"
            "[can0]: 124#1122334455667788: RX count: 4\n"
            "[can0]: 7FF#R: RX count: 1\n"
            "[can0]: total cnt: 10\n" +
                EQUALS_LINE +
                "breaked by user, pattern count: 3\n"
                "Total RX: 10, ERR_FRAME: 1, WARN_FRAME: 0, max_rx_set: 1\n");
  EXPECT_EQ(patterns(), 0);
  EXPECT_EQ(device[ERR_FRAME_RECORD].in_use, 1);
  EXPECT_EQ(device[WARN_FRAME_RECORD].in_use, 1);
}

// The summary frees the pattern records as it prints them: the report it is given holds every
// pattern and count all the same, taken before.
TEST_F(Rx, SummaryFillsTheReportBeforeItFreesThePatterns) {
  auto a = make_frame(0x123, {0x11});
  auto b = make_frame(0x124, {0x22, 0x33});
  for (int i = 0; i < 3; i++) receive(a);
  receive(b);
  static burnin_report rep;
  rep = burnin_report{};
  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, &rep);
  EXPECT_EQ(patterns(), 0);
  ASSERT_EQ(rep.frame_count, 2);
  EXPECT_EQ(rep.frames[0].id, 0x123u);
  EXPECT_EQ(rep.frames[0].count, 3u);
  EXPECT_STREQ(rep.frames[0].interface, "can0");
  EXPECT_EQ(rep.frames[1].id, 0x124u);
  EXPECT_EQ(rep.frames[1].len, 2);
  EXPECT_EQ(rep.frames[1].count, 1u);
  EXPECT_EQ(rep.total, 4u);
}

TEST_F(Rx, SummaryGroupsByInterfaceInFirstSeenOrder) {
  is_any_dev = 1;
  // Names already cached: lookups are hits and ask the kernel nothing.
  dindex[0] = 7;
  strcpy(devname[0], "can1");
  dindex[1] = 3;
  strcpy(devname[1], "can0");

  auto f = make_frame(0x123, {0xAA});
  receive(f, 7);
  receive(f, 3);
  receive(make_frame(CAN_EFF_FLAG | 0x1ABCDE, {}), 3);
  receive(make_frame(0x5, {1, 2}), 7);
  receive(f, 3);
  receive(f, 7);
  receive(f, 7);

  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
  EXPECT_EQ(printed(),
            "[can1]: 123#AA: RX count: 3\n"
            "[can1]: 005#0102: RX count: 1\n"
            "[can1]: total cnt: 4\n" +
                EQUALS_LINE +
                "[can0]: 123#AA: RX count: 2\n"
                "[can0]: 001ABCDE#: RX count: 1\n"
                "[can0]: total cnt: 3\n" +
                EQUALS_LINE +
                "breaked by user, pattern count: 4\n"
                "Total RX: 7, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n");
}

// Each pattern record keeps its frame's wire time; the report sums count x time, for one bus,
// or per interface with "any", where the frames of several buses make no one figure.
TEST_F(Rx, BusTimeOfTheFramesReceivedPerBusOrPerInterface) {
  st.rates = {125000, 0};
  st.load.run_s = 2.0;
  const auto a = make_frame(0x123, {0xAA});
  const auto b = make_frame(CAN_EFF_FLAG | 0x1ABCDE, {1, 2, 3, 4, 5, 6, 7, 8});
  const uint64_t a_ns = frame_bus_ns(a, false, st.rates), b_ns = frame_bus_ns(b, false, st.rates);
  for (const int any : {0, 1}) {
    SCOPED_TRACE(any);
    device_setup_rx();
    st.frames = 0;
    is_any_dev = any;
    dindex[0] = 7;
    strcpy(devname[0], "can1");
    dindex[1] = 3;
    strcpy(devname[1], "can0");
    receive(a, 7);
    receive(a, 7);
    receive(b, 3);
    EXPECT_EQ(device[0].wire_ns, a_ns);
    EXPECT_EQ(device[1].wire_ns, b_ns);
    EXPECT_EQ(records_bus_ns(0, rx_sets()), 2 * a_ns + b_ns);
    static burnin_report rep;
    rep = burnin_report{};
    st.load.bus_ns = records_bus_ns(0, rx_sets());
    st.load.run_pct = 100.0 * static_cast<double>(st.load.bus_ns) / 2e9;
    rx_summary(st, -1, out, SUMMARY_CLOSING_USER, &rep);
    if (any == 0) {
      EXPECT_TRUE(rep.bus_known);
      EXPECT_DOUBLE_EQ(rep.bus_time_s, static_cast<double>(2 * a_ns + b_ns) / 1e9);
      EXPECT_EQ(rep.bus_interface_count, 0);
    } else {
      EXPECT_FALSE(rep.bus_known);
      ASSERT_EQ(rep.bus_interface_count, 2);
      EXPECT_STREQ(rep.bus_interface[0], "can1");
      EXPECT_DOUBLE_EQ(rep.bus_interface_time_s[0], static_cast<double>(2 * a_ns) / 1e9);
      EXPECT_DOUBLE_EQ(rep.bus_interface_load[0], static_cast<double>(2 * a_ns) / 2e9);
      EXPECT_STREQ(rep.bus_interface[1], "can0");
      EXPECT_DOUBLE_EQ(rep.bus_interface_time_s[1], static_cast<double>(b_ns) / 1e9);
    }
  }
}

}  // namespace
