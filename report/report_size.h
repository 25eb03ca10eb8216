// The most text a report can hold: its tables are of fixed size, so a report's file needs no
// more room than this, known before the test starts.
#pragma once

#include <cstddef>

// sequence: the largest report of a run in sequence mode, which adds the streams and events.
size_t report_json_size_bound(bool sequence = false);
