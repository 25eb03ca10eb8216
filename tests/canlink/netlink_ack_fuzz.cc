// The change exchange's reply walker on any received buffer.
// Input: one byte of receive flags (bit 0: the receive was truncated), then the buffer.
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "canlink/netlink.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  int msg_flags = (in.byte() & 1) ? MSG_TRUNC : 0;
  // The buffer alone, exactly sized: a read past the received bytes is caught.
  std::vector<char> buf(in.data, in.data + in.size);
  errno = -1;
  ack_walk r = walk_ack_reply(buf.data(), buf.size(), msg_flags);
  if (r == ack_walk::ack) FUZZ_CHECK(errno == 0);
  // A refusal carries the kernel's code, whatever its sign: never 0, which would read as success.
  if (r == ack_walk::refused) FUZZ_CHECK(errno != 0);
  // Fewer bytes than a whole message header can hold neither an answer nor a broken message.
  if (buf.size() < sizeof(struct nlmsghdr)) FUZZ_CHECK(r == ack_walk::need_more);
  return 0;
}
