// The receive test in sequence mode: data frames go to their streams instead of the pattern
// table, and the status line, the summary and the report say what the streams found.
#include "traffic/rx_sequence.h"

#include <gtest/gtest.h>
#include <linux/can/error.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/clocks.h"
#include "core/config.h"
#include "traffic/device.h"
#include "traffic/namecache.h"
#include "traffic/rx.h"
#include "traffic/sequence.h"
#include "traffic/sequence_payload.h"
#include "traffic/tests_entry.h"
#include "tests/traffic/rx_fixture.h"

namespace {

class RxSequence : public Rx {
 protected:
  std::unique_ptr<sequence_state> streams = std::make_unique<sequence_state>();

  void SetUp() override {
    Rx::SetUp();
    st.status_in_place = false;
    sequence_clear(streams.get());
    st.sequence = streams.get();
  }
  rx_frame_result counter(canid_t id, uint64_t n, int flip = -1, uint8_t len = 8) {
    canfd_frame f = {};
    f.can_id = id;
    f.len = len;
    sequence_payload(id, n, f.data, len);
    if (flip >= 0) f.data[flip] ^= 0x10;
    return rx_handle_frame(st, &f, CAN_MTU, 3, -1, out);
  }
};

TEST_F(RxSequence, FramesGoToStreamsAndTheOutputsSayWhatTheyFound) {
  for (uint64_t n : {0, 1, 3, 2, 2}) ASSERT_EQ(counter(0x124, n), rx_frame_result::data_frame);
  ASSERT_EQ(counter(0x124, 4, 6), rx_frame_result::data_frame);  // a payload byte changed
  for (uint64_t n = 0; n < 3; n++) ASSERT_EQ(counter(0x123, n), rx_frame_result::data_frame);
  canfd_frame error = make_frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(rx_handle_frame(st, &error, CAN_MTU, 3, -1, out), rx_frame_result::error_frame);
  EXPECT_EQ(device[ERR_FRAME_RECORD].count, 1u) << "error frames are counted as without the mode";
  EXPECT_EQ(device[0].in_use, 0) << "no pattern is learned";
  EXPECT_EQ(st.frames, 9u);
  printed();

  rx_report(st, 1000000, out);
  EXPECT_EQ(printed(), "RX: 9, ERR: 1, WARN: 0, rate: 9.00 f/sec, sets: 0, max_rx_set: 1, "
                       "lost 0 dup 1 late 1 damaged 1\n");

  static burnin_report rep;
  rep = burnin_report{};
  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, &rep);
  EXPECT_EQ(printed(),
            "[can0]: 0x124 frames 6, seq 0-4, lost 0, duplicated 1, late 1, damaged 1\n"
            "[can0]: 0x123 frames 3, seq 0-2, lost 0, duplicated 0, late 0, damaged 0\n"
            "Sequence: lost 0, duplicated 1, late 1, damaged 1 in 2 streams\n"
            "breaked by user, stream count: 2\n"
            "Total RX: 9, ERR_FRAME: 1, WARN_FRAME: 0, max_rx_set: 1\n");
  ASSERT_TRUE(rep.sequence_mode);
  EXPECT_EQ(rep.sequence.stream_count, 2);
  EXPECT_EQ(rep.sequence.event_count, 4);  // 2 lost, then late; 2 again; 4 damaged
  // The report's frames are the streams: what the verdicts compare with the sender's frames.
  ASSERT_EQ(rep.frame_count, 2);
  EXPECT_EQ(rep.frames[0].id, 0x124u);
  EXPECT_EQ(rep.frames[0].count, 6u);
  EXPECT_EQ(rep.frames[0].len, 8);
  EXPECT_TRUE(sequence_payload_matches(0x124, 0, rep.frames[0].data, 8));
  EXPECT_STREQ(rep.frames[1].interface, "can0");
  EXPECT_EQ(rep.total, 9u);
}

// In place, the status line is rewritten over a longer old one: the columns past the 80 the
// rewrite erases are erased first, the first line (nothing on screen yet) as without the mode.
TEST_F(RxSequence, StatusLineInPlaceErasesItsLongerTail) {
  st.status_in_place = true;
  counter(0x123, 0);
  printed();
  rx_report(st, 1000000, out);
  const std::string line = "RX: 1, ERR: 0, WARN: 0, rate: 1.00 f/sec, sets: 0, max_rx_set: 1, lost 0 dup 0 late 0 damaged 0";
  EXPECT_EQ(printed(), ERASE + line);
  rx_report(st, 1000000, out);
  const std::string tail = std::string(60, '\b') + std::string(60, ' ') + std::string(60, '\b');
  EXPECT_EQ(printed(), tail + ERASE + "RX: 1, ERR: 0, WARN: 0, rate: 0.00 f/sec, sets: 0, max_rx_set: 1, lost 0 dup 0 late 0 damaged 0");
  EXPECT_LE(line.size() + 20, 80u + SEQUENCE_STATUS_EXTRA) << "room for counts of many digits";
}

// Streams beyond the table are counted unrecorded, said once, and do not end the test as a full
// pattern table does.
TEST_F(RxSequence, AStreamBeyondTheTableIsUnrecordedWithoutEndingTheTest) {
  for (int i = 0; i < SEQUENCE_MAX_STREAMS; i++)
    ASSERT_EQ(counter(CAN_EFF_FLAG | static_cast<canid_t>(i), 0), rx_frame_result::data_frame);
  EXPECT_EQ(printed(), "");
  for (int k = 0; k < 3; k++) EXPECT_EQ(counter(0x7FF, static_cast<uint64_t>(k)), rx_frame_result::data_frame);
  EXPECT_EQ(counter(CAN_EFF_FLAG | 5, 1), rx_frame_result::data_frame);
  EXPECT_EQ(printed(), "\nsequence: the stream table is full (2048 streams): frames of further identifiers "
                       "are counted unrecorded\n");
  EXPECT_EQ(st.unrecorded, 3u);
  EXPECT_EQ(st.sequence->report.streams[5].frames, 2u);
  rx_summary(st, -1, out, SUMMARY_CLOSING_USER, nullptr);
  const std::string summary = printed();
  EXPECT_NE(summary.find("breaked by user, stream count: 2048\nTotal RX: 2052, ERR_FRAME: 0, WARN_FRAME: 0, "
                         "max_rx_set: 1\nRX unrecorded: 3 frames in Total RX found the stream table full and "
                         "are in no stream's count\n"),
            std::string::npos)
      << summary.substr(summary.size() > 400 ? summary.size() - 400 : 0);
}

}  // namespace
