// The report writer on any record contents: texts without their terminator or not UTF-8, counts
// beyond the tables, doubles that are not numbers. The text is always one JSON document that
// parses, with the tables cut to their size.
// Input: the record's fields in order; missing bytes read as zeros.
#include <nlohmann/json.hpp>

#include "report/report.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

template <typename T>
T raw(fuzz_input& in) {
  T v{};
  in.bytes(&v, sizeof(v));
  return v;
}

void fill_frame(fuzz_input& in, report_frame* f) {
  in.bytes(f->interface, sizeof(f->interface));
  f->id = raw<uint32_t>(in);
  const uint8_t flags = in.byte();
  f->extended = flags & 1;
  f->remote = flags & 2;
  f->len = in.byte();
  in.bytes(f->data, sizeof(f->data));
  f->count = raw<uint64_t>(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  // One record for every run: a fresh allocation of this size per run costs more than the run.
  static burnin_report* const r = new burnin_report;
  *r = burnin_report{};
  in.bytes(r->version, sizeof(r->version));
  r->start.tv_sec = raw<time_t>(in);
  r->start.tv_nsec = raw<long>(in);
  r->end.tv_sec = raw<time_t>(in);
  r->end.tv_nsec = raw<long>(in);
  r->duration_s = raw<double>(in);
  r->ended = static_cast<report_end>(in.byte() % 4);
  in.bytes(r->signal, sizeof(r->signal));
  in.bytes(r->failure, sizeof(r->failure));
  r->exit_status = raw<int>(in);
  r->mode = in.byte() & 1 ? 1 : 2;
  in.bytes(r->interface, sizeof(r->interface));
  r->bitrate_bps = raw<uint32_t>(in);
  r->fd_bitrate_bps = raw<uint32_t>(in);
  r->data_size = raw<int64_t>(in);
  // Mostly a count within the few frames given, now and then any count at all.
  r->frame_count = in.byte() & 0x80 ? raw<int>(in) : in.byte() % 8;
  const int frames_given = in.byte() % 8;
  for (int i = 0; i < frames_given; i++) fill_frame(in, &r->frames[i]);
  r->total = raw<uint64_t>(in);
  r->error_frames = raw<uint64_t>(in);
  r->warning_frames = raw<uint64_t>(in);
  r->error_log_count = in.byte() & 0x80 ? raw<int>(in) : in.byte() % 4;
  r->error_log_dropped = raw<uint64_t>(in);
  r->kernel_dropped = raw<uint64_t>(in);
  const int errors_given = in.byte() % 4;
  for (int i = 0; i < errors_given; i++) {
    report_error_frame& e = r->error_log[i];
    e.offset_s = raw<double>(in);
    in.bytes(e.interface, sizeof(e.interface));
    e.counts_as_error = in.byte() & 1;
    e.error_class = raw<uint32_t>(in);
    in.bytes(e.data, sizeof(e.data));
    in.bytes(e.text, sizeof(e.text));
  }
  r->rate = raw<double>(in);
  r->max_rate = raw<double>(in);
  r->min_rate = raw<double>(in);
  r->txerr_delta = raw<uint32_t>(in);
  r->txerr_max = raw<uint32_t>(in);
  r->rxerr_delta = raw<uint32_t>(in);
  r->rxerr_max = raw<uint32_t>(in);
  for (int32_t& s : r->stats_delta) s = raw<int32_t>(in);

  const std::string text = report_to_json(*r);
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.is_object());
  FUZZ_CHECK(j["frames"].is_array() && j["frames"].size() <= static_cast<size_t>(REPORT_MAX_FRAMES));
  if (r->frame_count >= 0 && r->frame_count <= REPORT_MAX_FRAMES)
    FUZZ_CHECK(j["frames"].size() == static_cast<size_t>(r->frame_count));
  for (const auto& f : j["frames"]) FUZZ_CHECK(f["data"].get_ref<const std::string&>().size() <= 128);
  if (r->mode == 1) FUZZ_CHECK(j["error_log"].size() <= static_cast<size_t>(REPORT_MAX_ERROR_LOG));
  return 0;
}
