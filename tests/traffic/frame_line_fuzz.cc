// Both frame-text renderers and the error/warning split on any 72 frame bytes.
// Input: the frame's bytes as they lie in memory (missing bytes are zero).
#include <linux/can.h>

#include <cstring>
#include <memory>

#include "core/config.h"
#include "traffic/frame_line.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// The text ends inside the buffer.
void check_text(const char* text) { FUZZ_CHECK(memchr(text, '\0', FRAME_TEXT_SIZE) != nullptr); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  struct canfd_frame frame;
  memset(&frame, 0, sizeof frame);
  in.bytes(&frame, sizeof frame);
  const struct canfd_frame before = frame;
  // Exactly the promised size: a longer text would be caught.
  std::unique_ptr<char[]> text(new char[FRAME_TEXT_SIZE]);

  const int err = is_err_frame(&frame);
  FUZZ_CHECK(err == 0 || err == 1);
  if (!(frame.can_id & CAN_ERR_FLAG)) FUZZ_CHECK(err == 0);

  dump_frame_fd(&frame, text.get());
  check_text(text.get());
  FUZZ_CHECK(memcmp(&frame, &before, sizeof frame) == 0);

  dump_frame(&frame, text.get());
  check_text(text.get());
  // Only the remote-request and error flags are cleared.
  FUZZ_CHECK(frame.can_id == (before.can_id & ~(CAN_RTR_FLAG | CAN_ERR_FLAG)));
  FUZZ_CHECK(memcmp(&frame.len, &before.len, sizeof frame - offsetof(struct canfd_frame, len)) == 0);
  return 0;
}
