// The sequence mode's counting on any order, loss, doubling and damage of frames: the totals are
// the streams' sums, no count runs below zero, every frame is in a stream or unrecorded, and the
// events stay within their list.
// Input, per frame: interface (1 of 4), identifier (1 of 8), a step from the identifier's last
// counter (signed byte; -128 jumps ahead by 2^32 - 1), a byte to change (0xFF: none) and a length.
#include <linux/can.h>

#include <memory>

#include "tests/fuzz/fuzz_input.h"
#include "traffic/sequence.h"
#include "traffic/sequence_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sequence_state* const s = new sequence_state;
  sequence_clear(s);
  fuzz_input in{data, size};
  uint64_t counter[4][8] = {};
  uint64_t sent = 0;
  while (in.size > 0) {
    const int ifindex = 1 + in.byte() % 4;
    const uint8_t pick = in.byte();
    const uint32_t can_id = (pick & 8 ? CAN_EFF_FLAG : 0) | (0x120 + (pick & 7));
    const int8_t step = static_cast<int8_t>(in.byte());
    const uint8_t flip = in.byte();
    const uint8_t len = in.byte() % 65;
    uint64_t& c = counter[ifindex - 1][pick & 7];
    c += step == -128 ? 0xFFFFFFFFull : static_cast<uint64_t>(static_cast<int64_t>(step));
    uint8_t payload[64];
    sequence_payload(can_id, c, payload, len);
    if (flip < len) payload[flip] ^= 0x5A;
    const sequence_result r = sequence_frame(s, ifindex, can_id, payload, len, static_cast<double>(sent));
    sent++;
    FUZZ_CHECK(r.stream >= -1 && r.stream < s->report.stream_count);
  }
  const sequence_report& r = s->report;
  uint64_t frames = 0, lost = 0, duplicated = 0, late = 0, damaged = 0;
  for (int i = 0; i < r.stream_count; i++) {
    const sequence_stream& st = r.streams[i];
    frames += st.frames;
    lost += st.lost;
    duplicated += st.duplicated;
    late += st.late;
    damaged += st.damaged;
    // Lost counters lie between the first and the last; a wrapped-around count would not.
    if (st.started) FUZZ_CHECK(st.last >= st.first && st.lost <= st.last - st.first);
    FUZZ_CHECK(st.duplicated + st.late <= st.frames && st.damaged <= st.frames);
  }
  FUZZ_CHECK(frames + r.unrecorded == sent);
  FUZZ_CHECK(lost == r.lost && duplicated == r.duplicated && late == r.late && damaged == r.damaged);
  FUZZ_CHECK(r.event_count >= 0 && r.event_count <= SEQUENCE_MAX_EVENTS);
  for (int i = 0; i < r.event_count; i++) {
    FUZZ_CHECK(r.events[i].stream >= 0 && r.events[i].stream < r.stream_count);
    FUZZ_CHECK(r.events[i].count >= 1);
  }
  return 0;
}
