// The transmit test's reading of error-queue messages, on any control bytes and any frame handed
// back: a message counts only with a driver stamp in it, and a frame maps only to the pattern
// record that carries exactly it.
// Input: a configuration byte (bit 0: 29-bit identifiers, bit 1: CAN FD, bit 2: remote requests,
// bit 3: 512 groups), four bytes of base identifier, the message flags byte (bit 0: MSG_TRUNC,
// bit 1: MSG_CTRUNC), a length byte for the frame handed back (0 to 255), 72 frame bytes, then
// the control data.
#include <linux/can.h>

#include <cstring>
#include <memory>

#include "core/config.h"
#include "traffic/device.h"
#include "traffic/tx.h"
#include "traffic/tx_confirm.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "w");
  fuzz_input in{data, size};
  const uint8_t config = in.byte();
  uint32_t base = 0;
  in.bytes(&base, sizeof(base));
  tx_settings s;
  s.sender_id = base;
  s.sender_type = (config & 1) != 0 ? CAN_EFF_FLAG : 0;
  s.bitrate_bps = 500000;
  s.fd_bitrate_bps = (config & 2) != 0 ? 2000000 : 0;
  s.tx_len = (config & 4) != 0 ? 0 : 8;
  s.groups = (config & 8) != 0 ? 512 : 1;
  FUZZ_CHECK(tx_build_pattern(sink, s) == 0);
  tx_run run = {};
  run.settings = s;
  run.frame_size = s.fd_bitrate_bps != 0 ? CANFD_MTU : CAN_MTU;
  run.groups = s.groups;
  run.confirm = true;

  const uint8_t flags = in.byte();
  const size_t frame_len = in.byte();
  uint8_t frame[256] = {};
  in.bytes(frame, sizeof(struct canfd_frame));

  // Exactly sized, so reading past the control data is caught.
  std::unique_ptr<char[]> room(new char[in.size]);
  if (in.size) memcpy(room.get(), in.data, in.size);
  struct msghdr msg = {};
  msg.msg_control = room.get();
  msg.msg_controllen = in.size;
  msg.msg_flags = MSG_ERRQUEUE | ((flags & 1) != 0 ? MSG_TRUNC : 0) | ((flags & 2) != 0 ? MSG_CTRUNC : 0);
  const bool counts = tx_is_confirmation(&msg);
  if ((flags & 3) != 0) FUZZ_CHECK(!counts);

  const int record = tx_confirm_record(&run, frame, frame_len);
  if (record >= 0) {
    FUZZ_CHECK(record < run.groups * MAX_SET);
    FUZZ_CHECK(frame_len == static_cast<size_t>(run.frame_size));
    const struct canfd_frame& sent = device[record].tx_frame;
    struct canfd_frame got;
    memcpy(&got, frame, sizeof(got));
    FUZZ_CHECK(got.can_id == sent.can_id && got.len == sent.len);
    FUZZ_CHECK(memcmp(got.data, sent.data, sent.len) == 0);
  }
  return 0;
}
