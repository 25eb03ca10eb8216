// The reading of the drop count from a receive's control data, on any control bytes.
// Input: the control data as received.
#include <cstring>
#include <memory>

#include "traffic/rx_drops.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // new aligns as a record header needs; exactly sized, so reading past it is caught.
  std::unique_ptr<char[]> room(new char[size]);
  char* control = room.get();
  if (size) memcpy(control, data, size);
  struct msghdr msg = {};
  msg.msg_control = control;
  msg.msg_controllen = size;
  uint32_t dropped = 0;
  if (rx_drops_from_control(&msg, &dropped))
    FUZZ_CHECK(memmem(control, size, &dropped, sizeof dropped) != nullptr);
  return 0;
}
