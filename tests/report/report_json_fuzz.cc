// The report reader canburnin-pair trusts on any bytes: a refusal is a return value with its
// reason, never an exception or a read past the text, and what it accepts fits its records.
// Input: the document's text.
#include "report/report.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Records reused from run to run: a fresh allocation of this size per run costs more than the run.
  static burnin_report* const r = new burnin_report;
  static burnin_report* const back = new burnin_report;
  char err[100];
  const int refused = report_from_json(reinterpret_cast<const char*>(data), size, r, err, sizeof(err));
  FUZZ_CHECK(refused == 0 || refused == -1 || refused == 1);
  if (refused != 0) {
    FUZZ_CHECK(memchr(err, '\0', sizeof(err)) != nullptr);
    return 0;
  }
  FUZZ_CHECK(r->mode == 1 || r->mode == 2);
  FUZZ_CHECK(r->frame_count >= 0 && r->frame_count <= REPORT_MAX_FRAMES);
  for (int i = 0; i < r->frame_count; i++) FUZZ_CHECK(r->frames[i].len <= 64);
  FUZZ_CHECK(memchr(r->interface, '\0', sizeof(r->interface)) != nullptr);
  // What was read is written out again as a document the reader takes back.
  const std::string again = report_to_json(*r);
  FUZZ_CHECK(report_from_json(again.data(), again.size(), back, err, sizeof(err)) == 0);
  FUZZ_CHECK(back->frame_count == r->frame_count && back->total == r->total);
  return 0;
}
