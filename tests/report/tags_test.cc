/*
 * Runs KEY=VALUE strings through take_tag_option and checks whether each is taken and, if refused,
 * the exact message. One table holds the strings with their expected errors, and one loop sends
 * each through the option parser and through tag_is_valid, which must agree. The cases sit on both
 * sides of the key and value length limits and cover key characters, control characters and
 * malformed UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "report/report.h"

namespace {

TEST(Tags, RefusalNamesThePartThatIsWrong) {
  // One byte over the limit: 129 bytes where the message allows 128. The table also holds a value
  // of exactly the limit, which is taken.
  const std::string long_value = "k=" + std::string(MAX_TAG_VALUE + 1, 'v');
  const std::string long_key = std::string(MAX_TAG_KEY + 1, 'k') + "=v";
  struct {
    std::string tag;
    // Positions in the messages count from 1 within the key or the value, not the whole tag: in
    // "serial=A\n1" the newline is byte 2.
    const char* error;  // nullptr: taken
  } cases[] = {
      {"serial=A1234", nullptr},
      {"serial=", nullptr},  // an empty value is a value
      {"k=v=1", nullptr},    // the value may hold "="
      {"line=Stra\xC3\x9F" "e 7, \xE2\x82\xAC 5, \xF0\x9F\x9A\x97", nullptr},
      {"k=" + std::string(MAX_TAG_VALUE, 'v'), nullptr},
      {std::string(MAX_TAG_KEY, 'k') + "=v", nullptr},
      {"serial", "bad value for --tag: \"serial\" is not KEY=VALUE"},
      {"=A1", "bad value for --tag: \"=A1\" is not KEY=VALUE"},
      {"se rial=A1", "bad key for --tag: \"se rial\" (letters, digits, _ - . only; character 3 is not)"},
      {"s\xC3\xA9rie=A1",
       "bad key for --tag: \"s\\xc3\\xa9rie\" (letters, digits, _ - . only; character 2 is not)"},
      {long_key, "bad key for --tag: \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\" is longer than 32 characters"},
      {long_value, "bad value for --tag k: longer than 128 bytes"},
      {"serial=A\n1", "bad value for --tag serial: byte 2 is a control character (0x0a), not text"},
      {"serial=A1\r", "bad value for --tag serial: byte 3 is a control character (0x0d), not text"},
      {"serial=\x7F", "bad value for --tag serial: byte 1 is a control character (0x7f), not text"},
      {"serial=Gr\xFC\xDF", "bad value for --tag serial: not UTF-8 text from byte 3 (0xfc)"},
      {"serial=\xC0\xAF", "bad value for --tag serial: not UTF-8 text from byte 1 (0xc0)"},
      {"serial=A\xED\xA0\x80", "bad value for --tag serial: not UTF-8 text from byte 2 (0xed)"},
      {"serial=A1\xE2\x82", "bad value for --tag serial: not UTF-8 text from byte 3 (0xe2)"},
      {"serial=A\xEF\xBF\xBE", "bad value for --tag serial: bytes 2 to 4 are U+FFFE, no character"},
      {"serial=\xEF\xBF\xBF", "bad value for --tag serial: bytes 1 to 3 are U+FFFF, no character"},
      // Bytes that are not text are refused before the length: the length is no help with them.
      {"k=" + std::string(MAX_TAG_VALUE + 1, 'v') + "\xFF", "bad value for --tag k: not UTF-8 text from byte 130 (0xff)"},
  };
  for (const auto& c : cases) {
    // A fresh list and count for each case, so the count afterwards can only be 1 (taken) or 0
    // (refused, nothing added).
    const char* tags[MAX_TAGS] = {};
    int count = 0;
    char error[160] = "";
    const bool taken = take_tag_option(c.tag.c_str(), tags, &count, error, sizeof(error));
    EXPECT_EQ(taken, c.error == nullptr) << c.tag;
    EXPECT_EQ(tag_is_valid(c.tag.c_str()), c.error == nullptr) << c.tag;
    EXPECT_EQ(count, taken ? 1 : 0) << c.tag;
    // The text is compared only on refusal; what a taken tag leaves in the buffer is not checked.
    if (c.error != nullptr) {
      EXPECT_STREQ(error, c.error) << c.tag;
    }
  }
}

}  // namespace
