// The bit-rate argument both programs take, "<bitrate>[/<fd rate>][/<data size>]", and rates as
// kbit/s text. Rates are carried in bit/s: vehicle buses run at rates such as 33.3 kbit/s.
#pragma once

#include <cstddef>
#include <cstdint>

enum class rate_refusal { none, not_numbers, too_many_decimals, too_large };

// Rates in kbit/s with at most three decimals ("33.3" is 33300 bit/s), the data size a whole
// number (saturating at INT64_MAX). Only digits and one decimal point make a rate, so nothing is
// misread as 0 or as a shorter number; the nominal rate must be given, the data rate and size
// may be left empty, and text after a third slash is not read. Fields absent or empty leave
// their targets untouched, so the caller's defaults stand. Nothing is stored on a refusal.
rate_refusal parse_bitrate_arg(const char* text, uint32_t* bitrate_bps, uint32_t* fd_bitrate_bps,
                               int64_t* data_size);

// A rate in bit/s as kbit/s: "500", "33.3", "83.333".
void kbit_text(uint32_t bps, char* out, size_t size);
