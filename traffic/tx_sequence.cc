#include "traffic/tx_sequence.h"

#include <cstring>

#include "traffic/device.h"
#include "traffic/frame_line.h"
#include "traffic/sequence_payload.h"

void tx_sequence_fill(tx_run* run, int first, int count) {
  for (int k = first; k < first + count && k < MAX_MMSG_WRITE_SIZE; k++) {
    struct canfd_frame& f = device[k].tx_frame;
    sequence_payload(f.can_id, run->sequence_next[k], f.data, f.len);
  }
}

void tx_sequence_advance(tx_run* run, int first, int sent) {
  for (int k = first; k < first + sent && k < MAX_MMSG_WRITE_SIZE; k++) run->sequence_next[k]++;
}

bool tx_sequence_carried(const tx_run* run, int k, const struct canfd_frame& frame) {
  if (k < 0 || k >= MAX_MMSG_WRITE_SIZE) return false;
  const struct canfd_frame& sent = device[k].tx_frame;
  if (sent.can_id != frame.can_id || sent.len != frame.len || frame.len < SEQUENCE_MIN_LEN) return false;
  const uint64_t next = run->sequence_next[k];
  const uint64_t counter = sequence_counter_extend(sequence_counter_low(frame.data), next);
  return counter < next && sequence_payload_matches(frame.can_id, counter, frame.data, frame.len);
}

void tx_sequence_frame_text(const struct canfd_frame& frame, char* text) {
  dump_frame_fd(&frame, text);
  // The length ends at the first "]": the bytes after it are only the last counter's.
  char* end = strchr(text, ']');
  if (end != nullptr) strcpy(end + 1, " sequence");
}

struct canfd_frame tx_sequence_first_frame(const struct canfd_frame& frame) {
  struct canfd_frame f = frame;
  sequence_payload(f.can_id, 0, f.data, f.len);
  return f;
}
