/*
 * Checks two functions that find where well-formed UTF-8 ends: one takes a pointer and a length,
 * the other a NUL-terminated string, for which it gives -1 if nothing is wrong. One table of texts
 * runs through both, so their answers must agree. A separate test checks that bytes beyond the
 * given length do not count.
 */
#include "core/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Text, WellFormedUpToTheFirstBadByte) {
  struct {
    const char* what;
    std::string text;
    size_t valid;  // bytes of it that are UTF-8
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "serial A-1234", 13},
      {"two bytes", "Gr\xC3\xBC\xC3\x9F", 6},
      {"three bytes", "\xE2\x82\xAC 5", 5},
      {"four bytes", "\xF0\x9F\x9A\x97", 4},
      {"lowest of each length", std::string("\x00", 1) + "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 10},
      {"highest of each length", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 10},
      {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", 6},
      {"a lone continuation byte", "ab\x80", 2},
      {"Latin-1", "Gr\xFC\xDF", 2},
      {"overlong slash, two bytes", "a\xC0\xAF", 1},
      {"overlong NUL", "\xC1\x80", 0},
      {"overlong, three bytes", "\xE0\x9F\xBF", 0},
      {"overlong, four bytes", "x\xF0\x8F\xBF\xBF", 1},
      {"first surrogate", "\xED\xA0\x80", 0},
      {"last surrogate", "ok\xED\xBF\xBF", 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
      {"byte FF", "a\xFF", 1},
      {"two bytes cut short at the end", "ab\xC3", 2},
      {"three bytes cut short at the end", "\xE2\x82", 0},
      {"four bytes cut short at the end", "z\xF0\x9F\x9A", 1},
      {"cut short by ASCII", "\xE2\x82z\xE2\x82\xAC", 0},
      {"cut short by a new lead byte", "\xC3\xC3\xBC", 0},
      {"one continuation too many", "\xC3\xBC\xBC", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid_length(c.text.data(), c.text.size()), c.valid) << c.what;
    // c_str() would end at an embedded NUL, so the case that starts with one byte 00 goes through
    // the length-taking function alone.
    if (c.text.find('\0') == std::string::npos) {
      EXPECT_EQ(utf8_first_invalid(c.text.c_str()),
                c.valid == c.text.size() ? -1 : static_cast<long>(c.valid))
          << c.what;
    }
  }
}

TEST(Utf8Text, LengthBoundsTheRead) {
  // A sequence that would be whole with the bytes after len is cut short within len.
  const char text[] = "\xE2\x82\xAC";
  // With length 2 the lead byte E2 promises a third byte that lies outside, so nothing counts,
  // although AC does follow in the array.
  EXPECT_EQ(utf8_valid_length(text, 2), 0u);
  EXPECT_EQ(utf8_valid_length(text, 3), 3u);
}

}  // namespace
