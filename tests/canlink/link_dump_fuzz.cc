// A link query's reading of one received buffer of the link dump: the messages, the attribute
// nests, the interface name and each query's record.
// The same buffer also goes to the status line's query of one interface, which takes two records
// from one reply.
// Input: the query mode byte (any value, 1 to 11 are the queries); a byte of receive flags (bit 0
// truncated, bit 1 control data truncated, bit 2 a sender address of the wrong length); the
// interface name asked for, up to a NUL; then the buffer.
#include <linux/can/netlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "canlink/canlink.h"
#include "canlink/link_query.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

size_t record_size(uint8_t mode) {
  switch (mode) {
    case GET_STATE:
    case GET_RESTART_MS:
      return sizeof(uint32_t);
    case GET_BITTIMING:
    case GET_FD_BITTIMING:
      return sizeof(struct can_bittiming);
    case GET_CTRLMODE:
      return sizeof(struct can_ctrlmode);
    case GET_CTRLMODE_INFO:
      return sizeof(struct can_ctrlmode_info);
    case GET_IDENTITY:
      return sizeof(struct link_identity);
    case GET_CLOCK:
      return sizeof(struct can_clock);
    case GET_BITTIMING_CONST:
      return sizeof(struct can_bittiming_const);
    case GET_BERR_COUNTER:
      return sizeof(struct can_berr_counter);
    case GET_XSTATS:
      return sizeof(struct can_device_stats);
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  const uint8_t mode = in.byte();
  const uint8_t flags = in.byte();
  int msg_flags = 0;
  if (flags & 1) msg_flags |= MSG_TRUNC;
  if (flags & 2) msg_flags |= MSG_CTRUNC;
  socklen_t addr_len = (flags & 4) ? 0 : sizeof(struct sockaddr_nl);
  char name[IFNAMSIZ];
  in.text(name, sizeof name);
  std::vector<char> buf(in.data, in.data + in.size);

  // The record exactly as large as the query's: writing one byte more is caught.
  const size_t rec_size = record_size(mode);
  std::unique_ptr<char[]> rec(new char[rec_size]);
  int result = -1;
  dump_progress p =
      walk_link_dump(buf.data(), buf.size(), msg_flags, addr_len, name, mode, rec.get(), &result);

  if (msg_flags || addr_len != sizeof(struct sockaddr_nl)) FUZZ_CHECK(p == dump_progress::fail);
  FUZZ_CHECK(result == -1 || result == 0);
  if (result == 0) {
    // Found: the record is a copy of bytes of the reply.
    FUZZ_CHECK(rec_size > 0);
    if (mode == GET_CTRLMODE_INFO) {
      // Put together from two attributes: each part is a copy of bytes of the reply.
      struct can_ctrlmode_info info;
      memcpy(&info, rec.get(), sizeof(info));
      FUZZ_CHECK(memmem(buf.data(), buf.size(), &info.cm, sizeof(info.cm)) != nullptr);
      if (info.supported_known)
        FUZZ_CHECK(memmem(buf.data(), buf.size(), &info.supported, sizeof(info.supported)) != nullptr);
    } else if (mode == GET_IDENTITY) {
      // Put together from the message header and three attributes, each absent one left 0: each
      // part is a copy of bytes of the reply, and the kind ends within its field.
      struct link_identity id;
      memcpy(&id, rec.get(), sizeof(id));
      FUZZ_CHECK(id.type == 0 || memmem(buf.data(), buf.size(), &id.type, sizeof(id.type)) != nullptr);
      FUZZ_CHECK(id.flags == 0 || memmem(buf.data(), buf.size(), &id.flags, sizeof(id.flags)) != nullptr);
      FUZZ_CHECK(id.mtu == 0 || memmem(buf.data(), buf.size(), &id.mtu, sizeof(id.mtu)) != nullptr);
      FUZZ_CHECK(id.txqlen == 0 || memmem(buf.data(), buf.size(), &id.txqlen, sizeof(id.txqlen)) != nullptr);
      FUZZ_CHECK(memchr(id.kind, 0, sizeof(id.kind)) != nullptr);
      const size_t kind_len = strlen(id.kind);
      FUZZ_CHECK(kind_len == 0 || memmem(buf.data(), buf.size(), id.kind, kind_len) != nullptr);
    } else {
      FUZZ_CHECK(memmem(buf.data(), buf.size(), rec.get(), rec_size) != nullptr);
    }
  }

  // The one-interface reply: each record found is a copy of bytes of the reply, and the query
  // succeeds exactly when the statistics were found.
  link_status st = {};
  int status_result = 5;
  p = walk_link_status(buf.data(), buf.size(), msg_flags, addr_len, name, &st, &status_result);
  if (msg_flags || addr_len != sizeof(struct sockaddr_nl)) FUZZ_CHECK(p == dump_progress::fail);
  if (p == dump_progress::done) FUZZ_CHECK(status_result == (st.stats_ok ? 0 : -1));
  if (st.stats_ok) FUZZ_CHECK(memmem(buf.data(), buf.size(), &st.stats, sizeof(st.stats)) != nullptr);
  if (st.berr_ok) FUZZ_CHECK(memmem(buf.data(), buf.size(), &st.berr, sizeof(st.berr)) != nullptr);
  return 0;
}
