/*
 * Feeds received data frames to the stream tracker in st.sequence and turns the report it builds
 * up into console text and the burn-in report. rx_sequence_frame is the only function here that
 * changes the counts; the others read them. The two status-line functions return at once when
 * st.sequence is null, while the frame, summary and fill functions dereference it unchecked, so
 * call those only in sequence mode.
 */
#include "traffic/rx_sequence.h"

#include <cinttypes>
#include <cstring>

#include "traffic/namecache.h"
#include "traffic/sequence.h"
#include "traffic/sequence_payload.h"

bool rx_sequence_frame(rx_stats& st, const struct canfd_frame* frame, int ifindex, int sock, FILE* out) {
  sequence_state* s = st.sequence;
  const sequence_result r = sequence_frame(s, ifindex, frame->can_id, frame->data, frame->len, st.sequence_t_s);
  if (r.stream < 0) {
    // Said once: a line per frame would flood the console at the bus's rate.
    if (st.unrecorded++ == 0) {
      fprintf(out, "\nsequence: the stream table is full (%d streams): frames of further identifiers "
                   "are counted unrecorded\n",
              SEQUENCE_MAX_STREAMS);
      // The message ended with a newline, so the next output must not try to finish or rewrite a
      // status line.
      st.mid_line = false;
      fflush(out);
    }
    return true;
  }
  // A stream is named once, on its first frame; later frames skip the name lookup.
  if (!r.learned) return true;
  bool names_full = false;
  char uncached[IFNAMSIZ];
  sequence_name_stream(s, r.stream, rx_ifname(ifindex, sock, uncached, &names_full));
  return !names_full;
}

void rx_sequence_erase_tail(const rx_stats& st, FILE* out) {
  if (st.sequence == nullptr || !st.status_in_place || !st.mid_line) return;
  // Back, blank, back again: the cursor ends SEQUENCE_STATUS_EXTRA columns left of where it stood.
  for (int i = 0; i < SEQUENCE_STATUS_EXTRA; i++) fputc('\b', out);
  for (int i = 0; i < SEQUENCE_STATUS_EXTRA; i++) fputc(' ', out);
  for (int i = 0; i < SEQUENCE_STATUS_EXTRA; i++) fputc('\b', out);
}

void rx_sequence_status(const rx_stats& st, FILE* out) {
  if (st.sequence == nullptr) return;
  char text[128];
  sequence_status_text(st.sequence->report, text, sizeof(text));
  fprintf(out, ", %s", text);
}

void rx_sequence_summary(const rx_stats& st, FILE* out) {
  const sequence_report& s = st.sequence->report;
  char line[256];
  for (int i = 0; i < s.stream_count; i++) {
    sequence_stream_text(s, i, line, sizeof(line));
    fprintf(out, "%s\n", line);
  }
  fprintf(out, "Sequence: lost %" PRIu64 ", duplicated %" PRIu64 ", late %" PRIu64 ", damaged %" PRIu64
               " in %d streams\n",
          s.lost, s.duplicated, s.late, s.damaged, s.stream_count);
}

void rx_sequence_fill(burnin_report* r, const rx_stats& st) {
  const sequence_report& s = st.sequence->report;
  r->sequence_mode = true;
  r->sequence = s;
  r->frame_count = 0;
  // Streams beyond REPORT_MAX_FRAMES get no frame entry, but r->sequence above still holds them
  // and the totals.
  for (int i = 0; i < s.stream_count && r->frame_count < REPORT_MAX_FRAMES; i++) {
    const sequence_stream& stream = s.streams[i];
    report_frame& f = r->frames[r->frame_count++];
    f = report_frame{};
    memcpy(f.interface, stream.interface, sizeof(f.interface));
    f.id = stream.id;
    f.extended = stream.extended;
    // A stream whose frames were all damaged has no length of its own: none is listed.
    f.len = stream.started ? stream.len : 0;
    // The stored id has lost its flag bit; it is put back because the payload is computed from the
    // flagged key.
    sequence_payload(stream.extended ? stream.id | CAN_EFF_FLAG : stream.id, 0, f.data, f.len);
    f.count = stream.frames;
  }
}
