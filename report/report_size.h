// The most text a report can hold: its tables are of fixed size, so a report's file needs no
// more room than this, known before the test starts.
#pragma once

#include <cstddef>

size_t report_json_size_bound();
