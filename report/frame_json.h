// One frame as the reports write it, for the reports of both programs.
#pragma once

#include <nlohmann/json.hpp>

#include "report/report.h"

// id (without flags), extended, remote, len, data (hexadecimal, empty for a remote frame), and
// interface when asked for; each report adds its own counts.
nlohmann::json report_frame_json(const report_frame& f, bool with_interface);
