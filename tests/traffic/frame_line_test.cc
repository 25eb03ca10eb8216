/*
 * Checks the text and the severity the frame renderers give, from table rows turned into raw
 * frames. The calls on one frame have a fixed order: is_err_frame and dump_frame_fd leave its
 * flags alone and run first, while dump_frame clears the remote and error flags and so runs last.
 * Error text on the receive side begins with the whole seconds since m_total_timer, so the tests
 * move that global back before rendering instead of waiting. The last two tests cover the protocol
 * error details and the longest text the buffer must hold.
 */
#include "traffic/frame_line.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "core/config.h"
#include "tests/fuzz/seed.h"

namespace {

// One frame and what is expected of it. len is separate from the number of bytes in data, so a row
// can claim a length its kind of frame doesn't show.
struct frame_case {
  canid_t id;
  uint8_t len;
  std::initializer_list<uint8_t> data;
  int64_t run_us;  // time since the run started when the frame is rendered
  const char* rx_text;
  const char* tx_text;  // nullptr: not checked
  int is_error;
};

constexpr canid_t ERR = CAN_ERR_FLAG;
constexpr uint8_t Z8[] = {0, 0, 0, 0, 0, 0, 0, 0};

// Error rows combine class bits in the identifier with detail bits in the data. In 0x088, for
// example, 0x008 gives PROTO and 0x080 gives BUS-ERR; data[2] = 0x88 adds -BIT0 (0x08) and -TX
// (0x80), and data[3] = 0x19 adds =ACK.
const frame_case cases[] = {
    {0x123, 3, {0x11, 0x22, 0x33}, 0, "123#112233", "123#[3]112233", 0},
    {CAN_EFF_FLAG | 0x1ABCDE, 0, {}, 0, "001ABCDE#", "001ABCDE#[0]", 0},
    {CAN_RTR_FLAG | 0x7FF, 0, {}, 0, "7FF#R", "7FF#[R]", 0},
    // 12.75 s into the run: whole seconds are cut, not rounded.
    {ERR | 0x004, 8, {0, 0x08, 0, 0, 0, 0, 0, 0}, 12500000,
     "[12]: CRTL-TX(warn) 004#0008000000000000", "ERR 004#[8]0008000000000000", 0},
    {ERR | 0x088, 8, {0, 0, 0x88, 0x19, 0, 0, 0, 0}, 3000000,
     "[3]: PROTO(warn)-BIT0-TX=ACK BUS-ERR(warn) 088#0000881900000000",
     "ERR 088#[8]0000881900000000", 0},
    {ERR | 0x040, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 5000000, "[5]: BUS-OFF(err*) 040#0000000000000000",
     nullptr, 1},
    {ERR, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 5000000, "[5]: 000#0000000000000000", nullptr, 0},
    {ERR | 0x004, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 5000000, "[5]: CRTL 004#0000000000000000", nullptr,
     0},
    {ERR | 0x004, 8, {0, 0x3C, 0, 0, 0, 0, 0, 0}, 5000000,
     "[5]: CRTL-RX(warn)-TX(warn)-RX(passive)-TX(passive) 004#003C000000000000", nullptr, 0},
    {ERR | 0x008, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 5000000, "[5]: PROTO(warn) 008#0000000000000000",
     nullptr, 0},
    {ERR | 0x020, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 5000000, "[5]: 020#0000000000000000", nullptr, 0},
    // Overflow bits make an error without the controller class, and print no controller part.
    {ERR | 0x010, 8, {0, 0x01, 0, 0, 0, 0, 0, 0}, 5000000, "[5]: 010#0001000000000000", nullptr, 1},
    {ERR | 0x001, 8, {0, 0x02, 0, 0, 0, 0, 0, 0}, 5000000, "[5]: 001#0002000000000000", nullptr, 1},
    {ERR | 0x004, 8, {0, 0x03, 0, 0, 0, 0, 0, 0}, 5000000,
     "[5]: CRTL-RXOE(err*)-TXOE(err*) 004#0003000000000000", nullptr, 1},
    {ERR | 0x100, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 5000000,
     "[5]: BUS-RESTART(err*) 100#0000000000000000", nullptr, 1},
    // Class order: arbitration, controller, protocol, bus error, bus off, restart.
    {ERR | 0x1CE, 8, {0, 0x40, 0x03, 0x12, 0, 0, 0, 0}, 5000000,
     "[5]: ARBIT(warn) CRTL PROTO(warn)-BIT-FORM=INTER BUS-ERR(warn) BUS-OFF(err*) "
     "BUS-RESTART(err*) 1CE#0040031200000000",
     "ERR 1CE#[8]0040031200000000", 1},
    // A remote request never shows data, whatever its length byte says.
    {CAN_RTR_FLAG | CAN_EFF_FLAG | 0x1FFFFFFF, 4, {1, 2, 3, 4}, 0, "1FFFFFFF#R", "1FFFFFFF#[R]", 0},
    {0x000, 0, {}, 0, "000#", "000#[0]", 0},
    {0x7FF, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA, 0xB}, 0, "7FF#000102030405060708090A0B",
     "7FF#[12]000102030405060708090A0B", 0},
};

int64_t now_us() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return now.tv_sec * 1000000 + now.tv_usec;
}

// Sets the global start time so that elapsed_us seem to have passed: for 5000000 the start lies
// 5.25 s back, and the stamp reads [5] for the next 0.75 s.
void set_run_time(int64_t elapsed_us) {
  // A quarter second more keeps the whole-second stamp off its boundaries while the test runs.
  int64_t start = now_us() - elapsed_us - 250000;
  m_total_timer.tv_sec = start / 1000000;
  m_total_timer.tv_usec = start % 1000000;
}

// Renders a received frame as if run_us had passed since the start of the run. The stamp is
// checked against a quarter second of margin, so a rendering that took longer (a busy machine
// stalling the test) is done again.
void dump_frame_at(struct canfd_frame* f, int64_t run_us, char* buf) {
  // dump_frame clears flags in the frame, so a second attempt on its result would render an error
  // frame as an ordinary one; each attempt starts from this copy.
  const struct canfd_frame original = *f;
  for (int attempt = 0; attempt < 10; attempt++) {
    *f = original;
    const int64_t before = now_us();
    set_run_time(run_us);
    dump_frame(f, buf);
    // The tightest row starts at 12.75 s; 0.2 s later it is at 12.95 s, still [12]. After ten slow
    // attempts the last text stays in buf for the caller to compare.
    if (now_us() - before < 200000) return;
  }
}

// Clears the whole frame first, so that bytes no row sets are zero in the text, the comparisons
// and the seed. The copy loop has no bound: a row must not list more than the 64 bytes data holds.
struct canfd_frame make_frame(const frame_case& c) {
  struct canfd_frame f;
  memset(&f, 0, sizeof(f));
  f.can_id = c.id;
  f.len = c.len;
  size_t i = 0;
  for (uint8_t b : c.data) f.data[i++] = b;
  return f;
}

TEST(FrameText, ReceiveTextTransmitTextAndSeverity) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rx_text);
    struct canfd_frame f = make_frame(c);
    // Saved before any rendering, while the frame still has the flags that dump_frame would clear.
    save_seed("frame_line_fuzz", seed_bytes(&f, sizeof f));
    EXPECT_EQ(is_err_frame(&f), c.is_error);

    char buf[FRAME_TEXT_SIZE];
    if (c.tx_text) {
      struct canfd_frame before = f;
      dump_frame_fd(&f, buf);
      EXPECT_STREQ(buf, c.tx_text);
      EXPECT_EQ(memcmp(&before, &f, sizeof(f)), 0) << "dump_frame_fd changed the frame";
    }

    dump_frame_at(&f, c.run_us, buf);
    EXPECT_STREQ(buf, c.rx_text);
    EXPECT_EQ(f.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG), 0u) << "flags left in the frame";
  }
}

// Sets all eight error type bits and varies only the location byte: 0x19 must end the protocol
// part in "-TX=ACK", and 0x00 must add nothing after "-TX".
TEST(FrameText, ProtocolLocationsEachHaveTheirText) {
  const std::pair<uint8_t, const char*> locations[] = {
      {0x03, "=SOF"},     {0x02, "=ID28-21"}, {0x06, "=ID20-18"}, {0x04, "=SRTR"},
      {0x05, "=IDE"},     {0x07, "=ID17-13"}, {0x0F, "=ID12-05"}, {0x0E, "=ID04-00"},
      {0x0C, "=RTR"},     {0x0D, "=RES1"},    {0x09, "=RES0"},    {0x0B, "=DLC"},
      {0x0A, "=DATA"},    {0x08, "=CRC_SEQ"}, {0x18, "=CRC_DEL"}, {0x19, "=ACK"},
      {0x1B, "=ACK_DEL"}, {0x1A, "=EOF"},     {0x12, "=INTER"},   {0x00, ""},
  };
  for (const auto& [loc, text] : locations) {
    struct canfd_frame f;
    memset(&f, 0, sizeof(f));
    f.can_id = ERR | 0x008;
    f.len = 8;
    f.data[2] = 0xFF;
    f.data[3] = loc;
    char buf[FRAME_TEXT_SIZE];
    dump_frame_at(&f, 0, buf);
    char want[FRAME_TEXT_SIZE];
    snprintf(want, sizeof(want),
             "[0]: PROTO(warn)-BIT-FORM-STUFF-BIT0-BIT1-OVERLOAD-ACTIVE-TX%s 008#0000FF%02X00000000",
             text, loc);
    EXPECT_STREQ(buf, want);
  }
}

TEST(FrameText, LongestErrorTextFitsTheBuffer) {
  struct canfd_frame f;
  // All data bits set turns on every detail the text can show. 0xFF is not among the known
  // locations, so data[3] is set to 0x1B below, whose text is among the longest.
  memset(&f, 0xFF, sizeof(f));
  f.can_id = CAN_ERR_FLAG | CAN_EFF_FLAG | CAN_ERR_MASK;
  f.len = 64;
  f.data[3] = 0x1B;
  char buf[FRAME_TEXT_SIZE];
  // With no zero byte in the buffer beforehand, the end of the string has to be one the renderer
  // wrote.
  memset(buf, 'x', sizeof(buf));
  dump_frame_at(&f, 0, buf);
  std::string text(buf);
  // The first four data bytes are spelled out; the other 60 of the 64 make 120 digits.
  std::string tail = "BUS-RESTART(err*) 1FFFFFFF#FFFFFF1B" + std::string(120, 'F');
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // "=ACK_DEL" has 8 characters and one space follows it, so it must start 9 before "BUS-ERR".
  EXPECT_EQ(text.rfind("=ACK_DEL"), text.find("BUS-ERR") - 9);
}

}  // namespace
