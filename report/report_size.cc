/*
 * Finds an upper size for a report's JSON by building the largest one and measuring it. largest
 * fills a burnin_report for one direction, with fill_sequence adding the stream and event tables,
 * and hands it to report_to_json; report_json_size_bound takes the larger direction and adds a
 * reserve. A field newly written by report_to_json has to be filled here too, or only the reserve
 * covers it.
 */
#include "report/report_size.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "report/report.h"

namespace {

// Every byte of a text field escaped as \u0001: six bytes of text for each, the most any byte
// becomes.
template <size_t N>
void fill_text(char (&field)[N]) {
  // No terminator is left, so text() takes all N bytes: a char[17] gives 17 * 6 = 102 characters.
  memset(field, 1, N);
}

void fill_sequence(sequence_report* s) {
  s->stream_count = SEQUENCE_MAX_STREAMS;
  for (sequence_stream& st : s->streams) {
    fill_text(st.interface);
    st.interface[sizeof(st.interface) - 1] = '\0';
    st.id = 0x1FFFFFFF;
    st.extended = true;
    // Makes first and last 20-digit numbers instead of null.
    st.started = true;
    st.frames = st.first = st.last = st.lost = st.duplicated = st.late = st.damaged = UINT64_MAX;
  }
  s->lost = s->duplicated = s->late = s->damaged = s->unrecorded = s->events_dropped = UINT64_MAX;
  s->event_count = SEQUENCE_MAX_EVENTS;
  // Index 0 is a filled stream, so sequence_json does not skip the event; duplicated is the
  // longest kind name.
  for (sequence_event& e : s->events) e = {-1.7976931348623157e308, 0, UINT64_MAX, sequence_kind::duplicated, UINT64_MAX};
}

// The largest report of one direction: every table full, every text field at its longest, every
// number at its widest.
size_t largest(int mode, bool sequence) {
  // On the heap because the sequence tables alone take over 200 KB.
  auto r = std::make_unique<burnin_report>();
  fill_text(r->version);
  r->start = {253402300799, 999999999};  // 9999-12-31T23:59:59.999Z
  r->end = r->start;
  r->duration_s = -1.7976931348623157e308;
  // A failure adds two members, "line" and "stage", where a signal adds one.
  r->ended = report_end::failure;
  fill_text(r->failure);
  r->bringup_failed = true;
  r->exit_status = INT32_MIN;
  r->mode = mode;
  fill_text(r->interface);
  r->tag_count = MAX_TAGS;
  for (int i = 0; i < MAX_TAGS; i++) {
    fill_text(r->tag_key[i]);
    r->tag_key[i][0] = static_cast<char>('a' + i);  // keys of an object are distinct
    fill_text(r->tag_value[i]);
  }
  // Not a multiple of 1000, so kbit_json writes 4294967.295, longer than any whole rate.
  r->bitrate_bps = r->fd_bitrate_bps = r->bitrate_set = r->fd_bitrate_set = UINT32_MAX;
  r->data_size = INT64_MIN;
  r->frame_count = REPORT_MAX_FRAMES;
  for (report_frame& f : r->frames) {
    fill_text(f.interface);
    f.id = UINT32_MAX;
    f.extended = true;
    // remote stays false, so report_frame_json writes all these bytes as hex.
    f.len = sizeof(f.data);
    f.count = UINT64_MAX;
  }
  r->total = r->error_frames = r->warning_frames = r->error_log_dropped = r->kernel_dropped = UINT64_MAX;
  r->error_log_count = REPORT_MAX_ERROR_LOG;
  for (report_error_frame& e : r->error_log) {
    e.offset_s = -1.7976931348623157e308;
    fill_text(e.interface);
    e.error_class = UINT32_MAX;
    fill_text(e.text);
  }
  r->not_sent = UINT64_MAX;
  r->rate = r->max_rate = r->min_rate = -1.7976931348623157e308;
  r->bus_known = true;
  r->bus_time_s = r->bus_load = -1.7976931348623157e308;
  r->bus_interface_count = REPORT_BUS_INTERFACES;
  for (int i = 0; i < REPORT_BUS_INTERFACES; i++) {
    fill_text(r->bus_interface[i]);
    r->bus_interface_time_s[i] = r->bus_interface_load[i] = -1.7976931348623157e308;
  }
  r->txerr_delta = r->txerr_max = r->rxerr_delta = r->rxerr_max = UINT32_MAX;
  for (int32_t& s : r->stats_delta) s = INT32_MIN;
  // With a flag unset, null would take the place of the wider number.
  r->controller_known = r->state_known = r->berr_known = r->bus_off_known = true;
  r->state = UINT32_MAX;
  r->txerr_end = r->rxerr_end = r->bus_off_count = UINT32_MAX;
  r->log_asked = true;
  r->log_frames = UINT64_MAX;
  fill_text(r->log_stopped);
  r->sequence_mode = sequence;
  if (sequence) fill_sequence(&r->sequence);
  return report_to_json(*r).size();
}

}  // namespace

size_t report_json_size_bound(bool sequence) {
  // Room to spare for fields that later versions add beside these.
  const size_t spare = 4096;
  // The directions write different sections, so both are built and measured.
  const size_t rx = largest(1, sequence), tx = largest(2, sequence);
  return (rx > tx ? rx : tx) + spare;
}
