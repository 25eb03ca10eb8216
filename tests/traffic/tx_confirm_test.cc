// Confirmed transmit counts: which error-queue messages are the driver's stamp of a frame it took,
// which pattern record a handed-back frame is, and how counts, the summary and the report follow
// the confirmations rather than the accepted writes. The kernel side runs in the lab.
#include "traffic/tx.h"
#include "traffic/tx_confirm.h"

#include <gtest/gtest.h>
#include <linux/can/raw.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "report/report.h"
#include "traffic/device.h"
#include "traffic/report_fill.h"
#include "traffic/tests_entry.h"
#include "tests/traffic/tx_fixture.h"

namespace {

// One pattern to build, with a name for the failure trace. The cfg figures are given by position:
// identifier, identifier type flag, bit rate and CAN FD bit rate in kbit/s, frame length, groups,
// delay.
struct pattern_config {
  const char* name;
  tx_config cfg;
};

// The pattern built from c, and a run that counts confirmations.
tx_run built(const tx_config& c) {
  tx_settings s = settings_of(c);
  soil_device_table();
  // The builder's output is discarded. EXPECT is used because this function returns a value, and a
  // fatal ASSERT works only in a void function; a failed build is still reported, but the case
  // carries on.
  FILE* devnull = fopen("/dev/null", "w");
  EXPECT_EQ(tx_build_pattern(devnull, s), 0);
  fclose(devnull);
  tx_run run = {};
  run.settings = s;
  run.frame_size = c.fd_bitrate != 0 ? CANFD_MTU : CAN_MTU;
  run.groups = c.groups;
  run.confirm = true;
  return run;
}

// Looks up every record of each pattern unchanged, then spoils one property at a time in a copy of
// a good frame, so that a -1 can come only from that property.
TEST(TxConfirmRecord, EachPatternFrameIsFoundAndNothingElse) {
  const pattern_config configs[] = {
      {"11-bit", {0x123, 0, 500, 0, 8, 1, 0}},
      {"11-bit wrapping", {0x7FE, 0, 500, 0, 8, 1, 0}},
      {"29-bit wrapping", {0x1FFFFFFF, CAN_EFF_FLAG, 500, 0, 8, 1, 0}},
      {"remote requests", {0x7FE, 0, 500, 0, 0, 1, 0}},
      {"CAN FD", {0x100, 0, 500, 2000, 64, 1, 0}},
      {"every identifier of the 11-bit space", {0x005, 0, 500, 0, 1, 512, 100}},
  };
  for (const auto& config : configs) {
    SCOPED_TRACE(config.name);
    const tx_config& c = config.cfg;
    tx_run run = built(c);
    // Requires the exact index, not just a match, so two records can't be confused. The last
    // configuration has 512 groups of four frames, 2048 records in all.
    for (int k = 0; k < c.groups * MAX_SET; k++) {
      struct canfd_frame f = device[k].tx_frame;
      ASSERT_EQ(tx_confirm_record(&run, &f, static_cast<size_t>(run.frame_size)), k);
    }
    struct canfd_frame f = device[MAX_SET - 1].tx_frame;
    const size_t size = static_cast<size_t>(run.frame_size);
    if (c.fd_bitrate != 0) {
      // The kernel may mark a CAN FD frame on its way down; the flags do not tell frames apart.
      struct canfd_frame marked = f;
      marked.flags |= 0x04;
      EXPECT_EQ(tx_confirm_record(&run, &marked, size), MAX_SET - 1);
    }
    // Both sizes stay inside the canfd_frame that is passed, so the wrong size is refused without
    // reading past the object.
    EXPECT_EQ(tx_confirm_record(&run, &f, size == CAN_MTU ? CANFD_MTU : CAN_MTU), -1) << "other size";
    struct canfd_frame other = f;
    other.can_id ^= CAN_EFF_FLAG;
    EXPECT_EQ(tx_confirm_record(&run, &other, size), -1) << "other identifier width";
    other = f;
    // Flipping the bit covers both directions: a data frame becomes a remote request, and a remote
    // request becomes a data frame.
    other.can_id ^= CAN_RTR_FLAG;
    EXPECT_EQ(tx_confirm_record(&run, &other, size), -1) << "remote flag";
    other = f;
    // A length of 0 goes up to 1, since subtracting would wrap to 255. With 8 bytes it becomes 7
    // and the data still agrees, so the length alone has to reject the frame.
    other.len = static_cast<uint8_t>(f.len == 0 ? 1 : f.len - 1);
    EXPECT_EQ(tx_confirm_record(&run, &other, size), -1) << "other length";
    // An empty frame has no last byte to change; the index would be -1.
    if (f.len != 0) {
      other = f;
      other.data[f.len - 1] ^= 0xFF;
      EXPECT_EQ(tx_confirm_record(&run, &other, size), -1) << "other data";
    }
    // A pattern of 2048 records uses up all 11-bit identifiers, so none is left to lie past it.
    if (c.groups * MAX_SET < 2048) {
      other = device[c.groups * MAX_SET - 1].tx_frame;
      // Adds one within the low 11 bits only and keeps the flags and upper identifier bits, so a
      // carry can't spill into them.
      other.can_id = (other.can_id & ~CAN_SFF_MASK) | ((other.can_id + 1) & CAN_SFF_MASK);
      EXPECT_EQ(tx_confirm_record(&run, &other, size), -1) << "identifier past the pattern";
    }
  }
}

// A message as the error queue delivers it: control records built one after the other.
struct errqueue_message {
  // Aligned because add() places cmsghdr structures directly in these bytes. The records of one
  // message must fit: on 64-bit Linux a stamp takes 64 bytes and an extended error 32.
  alignas(struct cmsghdr) char control[256];
  size_t used = 0;
  struct msghdr msg = {};

  void add(int level, int type, const void* data, size_t len) {
    struct cmsghdr* c = reinterpret_cast<struct cmsghdr*>(control + used);
    c->cmsg_level = level;
    c->cmsg_type = type;
    // The recorded length covers header and data without the padding after them, while used
    // advances by CMSG_SPACE, padding included, so the next header starts aligned.
    c->cmsg_len = CMSG_LEN(len);
    memcpy(CMSG_DATA(c), data, len);
    used += CMSG_SPACE(len);
  }
  void add_stamp() {
    struct timespec ts[3] = {};
    add(SOL_SOCKET, SO_TIMESTAMPING, ts, sizeof(ts));
  }
  void add_extended_error(uint32_t err, uint8_t origin, uint32_t info) {
    struct sock_extended_err ee = {};
    ee.ee_errno = err;
    ee.ee_origin = origin;
    ee.ee_info = info;
    add(SOL_CAN_RAW, SCM_CAN_RAW_ERRQUEUE, &ee, sizeof(ee));
  }
  // Call this after the last add(), since it takes the control length from used at that moment.
  // The result points into this object and is valid only as long as it lives.
  const struct msghdr* done(int flags = MSG_ERRQUEUE) {
    msg.msg_control = control;
    msg.msg_controllen = used;
    msg.msg_flags = flags;
    return &msg;
  }
};

TEST(TxConfirmMessage, OnlyTheDriversStampOfATakenFrameCounts) {
  struct {
    const char* name;
    bool stamp;
    uint32_t err;
    uint8_t origin;
    uint32_t info;
    int flags;
    bool counts;
  } cases[] = {
      {"driver took the frame", true, ENOMSG, SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, MSG_ERRQUEUE, true},
      {"the stamp record is not needed", false, ENOMSG, SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, MSG_ERRQUEUE, true},
      {"queued, not yet taken", true, ENOMSG, SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SCHED, MSG_ERRQUEUE, false},
      {"acknowledged stamp", true, ENOMSG, SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_ACK, MSG_ERRQUEUE, false},
      {"a local error, not a stamp", true, ENOBUFS, SO_EE_ORIGIN_LOCAL, 0, MSG_ERRQUEUE, false},
      {"control data cut off", true, ENOMSG, SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, MSG_ERRQUEUE | MSG_CTRUNC, false},
      {"frame cut off", true, ENOMSG, SO_EE_ORIGIN_TIMESTAMPING, SCM_TSTAMP_SND, MSG_ERRQUEUE | MSG_TRUNC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errqueue_message m;
    // The stamp goes in first, so the extended error has to be found as the second record.
    if (c.stamp) m.add_stamp();
    m.add_extended_error(c.err, c.origin, c.info);
    EXPECT_EQ(tx_is_confirmation(m.done(c.flags)), c.counts);
  }

  errqueue_message stamp_only;
  stamp_only.add_stamp();
  EXPECT_FALSE(tx_is_confirmation(stamp_only.done())) << "no extended error";

  // The contents would count in a CAN record; only the level and type differ.
  errqueue_message other_level;
  struct sock_extended_err ee = {};
  ee.ee_errno = ENOMSG;
  ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
  ee.ee_info = SCM_TSTAMP_SND;
  other_level.add(SOL_IP, IP_RECVERR, &ee, sizeof(ee));
  EXPECT_FALSE(tx_is_confirmation(other_level.done())) << "another protocol's error record";

  errqueue_message short_record;
  // On 64-bit Linux, 15 data bytes are padded to the same space as 16, so the total control length
  // looks complete and only cmsg_len shows the record is short.
  short_record.add(SOL_CAN_RAW, SCM_CAN_RAW_ERRQUEUE, &ee, sizeof(ee) - 1);
  EXPECT_FALSE(tx_is_confirmation(short_record.done())) << "record shorter than an extended error";
}

TEST(TxConfirmCounts, AcceptedWritesMoveOnAndOnlyConfirmationsCount) {
  tx_run run = built({0x123, 0, 500, 0, 8, 1, 0});
  // Four frames finish the group and bring the position back to 0; the next three leave it at 3.
  tx_count_sent(&run, 4);
  tx_count_sent(&run, 3);
  EXPECT_EQ(run.written, 7u);
  EXPECT_EQ(run.tx_count, 0u);
  EXPECT_EQ(run.pos, 3);
  for (int k = 0; k < MAX_SET; k++) EXPECT_EQ(device[k].count, 0u);

  // The first group went out; the second was dropped by the kernel after the driver took one.
  for (int k = 0; k < MAX_SET; k++) tx_count_confirmed(&run, k);
  tx_count_confirmed(&run, 0);
  EXPECT_EQ(run.tx_count, 5u);
  EXPECT_EQ(device[0].count, 2u);
  EXPECT_EQ(device[1].count, 1u);
  // Seven frames written less five confirmed.
  EXPECT_EQ(tx_not_sent(&run), 2u);

  const std::string summary = capture([&](FILE* out) { tx_print_summary(out, &run, SUMMARY_CLOSING_USER); });
  EXPECT_NE(summary.find("tx cnt: 5, rate: 0.00, max: 0.00, min: 0.00 frame/sec\n"
                         "TX not sent: 2 frames accepted by the kernel never reached the controller\n"
                         "breaked by user\n"),
            std::string::npos)
      << summary;

  burnin_report rep = {};
  // The report must take its total from the confirmed count, 5, not from the 7 accepted writes.
  report_fill_tx(&rep, run);
  EXPECT_EQ(rep.total, 5u);
  EXPECT_EQ(rep.not_sent, 2u);
  EXPECT_EQ(rep.frames[0].count, 2u);
}

// With confirm off, an accepted write counts at once: four frames and then one more give record 0
// its second count.
TEST(TxConfirmCounts, WithoutConfirmationsAcceptedWritesCountAndNothingIsMissing) {
  tx_run run = built({0x123, 0, 500, 0, 8, 1, 0});
  run.confirm = false;
  tx_count_sent(&run, 4);
  tx_count_sent(&run, 1);
  EXPECT_EQ(run.tx_count, 5u);
  EXPECT_EQ(device[0].count, 2u);
  EXPECT_EQ(tx_not_sent(&run), 0u);
  EXPECT_EQ(capture([&](FILE* out) { tx_print_not_sent(out, &run); }), "");
}

}  // namespace

namespace {

// The frame time passed in is 888000 ns, 111 bits at 125 kbit/s. Ten frames in flight give 5 * 888
// = 4440 us; 4900 in flight would give 2450 frames, but the limit makes it 128 * 888 = 113664 us.
TEST(TxConfirmFullWait, HalfTheFramesInFlightWithinBounds) {
  struct {
    uint64_t written, confirmed;
    int64_t us;
  } cases[] = {
      {100, 100, 888},      // nothing in flight: one frame
      {110, 100, 4440},     // half of ten frames
      {300, 100, 88800},    // half of 200 frames
      {5000, 100, 113664},  // frames dropped in a bus-off never confirm: 128 at most
  };
  for (const auto& c : cases) {
    tx_run run = {};
    run.written = c.written;
    run.tx_count = c.confirmed;
    EXPECT_EQ(tx_confirm_full_wait_us(&run, 888000), c.us) << c.written << " " << c.confirmed;
  }
}

// Expected times are bits multiplied by the bit time, with no stuff bits, as these would only
// lengthen a frame. At 125 kbit/s a bit lasts 8000 ns: 47 bits of framing and 64 of data make 111.
// With the CAN FD switch, 29 bits run at 2000 ns and the other 538 at 500 ns, 327000 ns in all.
TEST(TxConfirmFullWait, ShortestFrameTimeOfThePattern) {
  auto frame = [](canid_t id, uint8_t len, uint8_t flags = 0) {
    struct canfd_frame f = {};
    f.can_id = id;
    f.len = len;
    f.flags = flags;
    return f;
  };
  struct {
    const char* name;
    struct canfd_frame f;
    bool fd;
    int32_t kbps, data_kbps;
    uint32_t ns;
  } cases[] = {
      {"8 bytes, 11-bit, 125 kbit/s", frame(0x123, 8), false, 125, 0, 111 * 8000},
      {"8 bytes, 29-bit", frame(0x123 | CAN_EFF_FLAG, 8), false, 125, 0, 131 * 8000},
      {"remote request carries no data", frame(0x123 | CAN_RTR_FLAG, 8), false, 125, 0, 47 * 8000},
      {"rate unknown: 1 Mbit/s", frame(0x123, 8), false, 0, 0, 111 * 1000},
      {"CAN FD, 64 bytes switched to 2 Mbit/s", frame(0x123, 64, CANFD_BRS), true, 500, 2000,
       29 * 2000 + (26 + 512) * 500},
      {"CAN FD without the switch", frame(0x123, 64), true, 500, 2000, (29 + 26 + 512) * 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tx_min_frame_ns(c.f, c.fd, c.kbps, c.data_kbps), c.ns);
  }
}

}  // namespace

namespace {

// A burst is measured from written_at_drain, not from the start of the run: once a full burst has
// been drained, eight more frames are not enough. A status line makes the drain due earlier, but
// nothing does with confirm off.
TEST(TxConfirmDue, BeforeAStatusLineAndAfterEachBurst) {
  tx_run run = {};
  run.confirm = true;
  run.written = TX_BURST_FRAMES - 1;
  EXPECT_FALSE(tx_confirm_due(&run, false));
  EXPECT_TRUE(tx_confirm_due(&run, true));
  run.written = TX_BURST_FRAMES;
  EXPECT_TRUE(tx_confirm_due(&run, false));
  run.written_at_drain = TX_BURST_FRAMES;
  run.written = TX_BURST_FRAMES + 8;
  EXPECT_FALSE(tx_confirm_due(&run, false));
  run.confirm = false;
  EXPECT_FALSE(tx_confirm_due(&run, true));
}

}  // namespace

// Every frame the driver takes comes back as a stamp; its time only when the run keeps the times.
TEST(TxStampFlags, TimeRecordOnlyWhenAskedFor) {
  // SOF_TIMESTAMPING_TX_SOFTWARE requests the stamp, and SOF_TIMESTAMPING_SOFTWARE has its time
  // reported too. Without the second flag the message carries no time record, so
  // tx_is_confirmation must not depend on one.
  const struct {
    bool stamp_times;
    int flags;
  } cases[] = {
      {false, SOF_TIMESTAMPING_TX_SOFTWARE},
      {true, SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE},
  };
  for (const auto& c : cases) {
    tx_settings s;
    s.stamp_times = c.stamp_times;
    EXPECT_EQ(tx_stamp_flags(s), c.flags) << c.stamp_times;
  }
  EXPECT_FALSE(tx_settings{}.stamp_times) << "a run keeps no times unless asked";
}
