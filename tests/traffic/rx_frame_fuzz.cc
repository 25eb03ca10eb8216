// The receive test's frame handling on any sequence of receives, against a table that may already
// be nearly full: counts stay exact, the table stays well formed, and the status line and the
// summary render whatever was learned.
// Input: a flags byte (bit 0: all-interfaces mode, bit 1: a nearly full table, bit 2: the test
// ends with Enter, printing the summary); a byte for the
// number of patterns learned before (0 to 63, or 2033 to 2048 in a nearly full table); then
// receives, each a length byte (bit 7 set: bit 0 picks a whole
// CAN FD or classic frame, else any length 0 to 72), an interface index byte and that many frame
// bytes, which overwrite the start of the receive buffer as a read would.
#include <linux/can.h>

#include <cstring>

#include "core/config.h"
#include "traffic/device.h"
#include "traffic/namecache.h"
#include "traffic/rx.h"
#include "traffic/tests_entry.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

FILE* sink() {
  static FILE* f = fopen("/dev/null", "w");
  return f;
}

void prefill(int patterns) {
  for (int i = 0; i < patterns; i++) {
    device_entry& rec = device[i];
    rec.in_use = 1;
    rec.can_id = CAN_EFF_FLAG | static_cast<uint32_t>(i);
    rec.ifindex = 1;
    rec.data_len = 0;
    rec.count = 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  const uint8_t flags = in.byte();
  is_any_dev = flags & 1;
  strcpy(can_device, "can0");
  memset(dindex, 0, sizeof dindex);
  device_setup_rx();
  const uint8_t fill = in.byte();
  const int learned_before = (flags & 2) ? MAX_RX_DEVICE - fill % 16 : fill % 64;
  prefill(learned_before);

  rx_stats st;
  struct canfd_frame frame;
  memset(&frame, 0xa5, sizeof frame);  // a receive buffer is never cleared between reads
  uint64_t data_frames = 0, error_frames = 0;
  bool full = false;
  // No interface request can succeed on this descriptor: every name lookup fails.
  const int sock = -1;

  while (in.size > 0 && !full) {
    const uint8_t len_byte = in.byte();
    const int nbytes = (len_byte & 0x80) ? ((len_byte & 1) ? CANFD_MTU : CAN_MTU) : len_byte % 73;
    const int ifindex = in.byte();
    in.bytes(&frame, static_cast<size_t>(nbytes));
    const uint64_t frames_before = st.frames;
    switch (rx_handle_frame(st, &frame, nbytes, ifindex, sock, sink())) {
      case rx_frame_result::pending:
        FUZZ_CHECK(nbytes != CAN_MTU && nbytes != CANFD_MTU);
        FUZZ_CHECK(st.frames == frames_before);
        break;
      case rx_frame_result::error_frame:
        FUZZ_CHECK(st.frames == frames_before);
        error_frames++;
        break;
      case rx_frame_result::data_frame:
        FUZZ_CHECK(st.frames == frames_before + 1);
        data_frames++;
        break;
      case rx_frame_result::table_full:
        FUZZ_CHECK(st.frames == frames_before + 1);
        full = true;  // the test ends here
        break;
      case rx_frame_result::names_full:
        // Needs 30 interfaces that answer a name request: none does on this descriptor.
        FUZZ_CHECK(false);
        break;
    }
  }

  // Every data frame counted against exactly one pattern; the records in use are 0..k-1, each a
  // pattern that arrived, with nothing stored past its length.
  uint64_t counted = 0;
  int in_use = 0;
  while (in_use < MAX_RX_DEVICE && device[in_use].in_use) {
    const device_entry& rec = device[in_use];
    FUZZ_CHECK(rec.count >= 1);
    FUZZ_CHECK(rec.data_len <= CANFD_MAX_DLEN);
    if (in_use >= learned_before) {
      static const uint8_t zeros[CANFD_MAX_DLEN] = {};
      FUZZ_CHECK(memcmp(rec.data + rec.data_len, zeros, CANFD_MAX_DLEN - rec.data_len) == 0);
    }
    counted += rec.count;
    in_use++;
  }
  for (int i = in_use; i < MAX_RX_DEVICE; i++) FUZZ_CHECK(!device[i].in_use);
  FUZZ_CHECK(counted == static_cast<uint64_t>(learned_before) + data_frames);
  FUZZ_CHECK(device[ERR_FRAME_RECORD].count + device[WARN_FRAME_RECORD].count == error_frames);
  if (full) FUZZ_CHECK(in_use == MAX_RX_DEVICE);
  // The frame that found the table full is in the total, apart from every pattern's count.
  FUZZ_CHECK(st.unrecorded == (full ? 1u : 0u));
  FUZZ_CHECK(st.frames == data_frames + st.unrecorded);

  rx_report(st, 1000000, sink());
  if (flags & 4) rx_summary(st, sock, sink(), SUMMARY_CLOSING_USER, nullptr);
  return 0;
}
