/*
 * Keeps the exit status and the stored texts in step: a failed store can raise the status, and the
 * texts stored before it are then made afresh.
 */
#include "pair/verdict_files.h"

#include <cstdio>

#include "pair/station.h"
#include "report/report_file.h"

std::string store_file_atomically(const std::string& path, const std::string& text) {
  char err[512];
  return write_file_atomically(path.c_str(), text.data(), text.size(), err, sizeof(err)) == 0 ? "" : err;
}

int write_verdict_files(const std::vector<verdict_file>& files, int status,
                        const std::function<void(const std::string& reason)>& lost, const file_store& store) {
  std::vector<const verdict_file*> written;
  for (const verdict_file& f : files) {
    const std::string why = store(f.path, f.text(status));
    if (why.empty()) {
      written.push_back(&f);
      continue;
    }
    fprintf(stderr, "%s: %s\n", f.what, why.c_str());
    // Once status has been raised here, later failures stop at this test, so lost is called at
    // most once.
    if (status >= PAIR_STATION) continue;
    status = PAIR_STATION;
    // This comes before the rewriting because each text is made from the verdict as it stands.
    lost(std::string("the station could not store the verdict's ") + f.what + " file: " + why);
    for (const verdict_file* w : written) {
      const std::string again = store(w->path, w->text(status));
      if (!again.empty()) fprintf(stderr, "%s: %s\n", w->what, again.c_str());
    }
  }
  return status;
}
