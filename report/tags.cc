/*
 * Checks KEY=VALUE tags given as options and collects the accepted ones. One check finds the first
 * fault and its byte offset; a yes-or-no form drops the offset, and the option handler turns fault
 * and offset into an error message. Tag text quoted in a message goes through an escaper first, so
 * it appears there as printable ASCII.
 */
#include <cstdio>
#include <cstring>

#include "core/utf8_text.h"
#include "report/report.h"

namespace {

bool key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// The text as one line of printable ASCII, other bytes as \xNN, cut to fit out.
void shown(char* out, size_t size, const char* text, size_t len) {
  size_t n = 0;
  // An escape takes 4 bytes and its terminator a fifth, so a step starts only while more than 5
  // bytes are left. In the 48-byte buffers used below, plain text is cut after 43 characters.
  for (size_t i = 0; i < len && n + 5 < size; i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, as \x5c, so a literal \x41 in the text can't be mistaken for
    // an escaped byte.
    if (c >= 0x20 && c < 0x7F && c != '\\')
      out[n++] = static_cast<char>(c);
    else
      n += static_cast<size_t>(snprintf(out + n, size - n, "\\x%02x", c));
  }
  out[n] = '\0';
}

}  // namespace

// The first '=' splits the text, so a=b=c has key a and value b=c. The offset in at counts from
// the start of the key for key_character and from the start of the value for the value faults that
// concern one place; otherwise it is 0.
tag_fault tag_check(const char* text, size_t* at) {
  *at = 0;
  const char* eq = strchr(text, '=');
  if (eq == nullptr || eq == text) return tag_fault::not_key_value;
  for (const char* p = text; p < eq; ++p)
    if (!key_character(*p)) {
      *at = static_cast<size_t>(p - text);
      return tag_fault::key_character;
    }
  if (eq - text > MAX_TAG_KEY) return tag_fault::key_too_long;
  const char* value = eq + 1;
  const long invalid = utf8_first_invalid(value);
  if (invalid >= 0) {
    *at = static_cast<size_t>(invalid);
    return tag_fault::value_not_utf8;
  }
  // The UTF-8 check has passed, so a 0xEF found here leads a three-byte sequence and the two bytes
  // after it can be read.
  for (const char* p = value; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    *at = static_cast<size_t>(p - value);
    if (c < 0x20 || c == 0x7F) return tag_fault::value_control;
    // U+FFFE and U+FFFF are UTF-8 but no character an XML file may hold, not even as a reference.
    if (c == 0xEF && static_cast<unsigned char>(p[1]) == 0xBF &&
        (static_cast<unsigned char>(p[2]) & 0xFE) == 0xBE)
      return tag_fault::value_noncharacter;
  }
  *at = 0;
  if (strlen(value) > static_cast<size_t>(MAX_TAG_VALUE)) return tag_fault::value_too_long;
  return tag_fault::none;
}

bool tag_is_valid(const char* text) {
  size_t at;
  return tag_check(text, &at) == tag_fault::none;
}

// Stores the pointer, not a copy, so value must outlive tags, which needs room for MAX_TAGS
// entries. error is written only when false is returned.
bool take_tag_option(const char* value, const char* tags[], int* count, char* error, size_t size) {
  size_t at = 0;
  const tag_fault fault = tag_check(value, &at);
  if (fault != tag_fault::none) {
    const char* eq = strchr(value, '=');
    char key[48];
    char text[48];
    shown(key, sizeof(key), value, eq != nullptr ? static_cast<size_t>(eq - value) : 0);
    switch (fault) {
      case tag_fault::none:
        break;
      case tag_fault::not_key_value:
        shown(text, sizeof(text), value, strlen(value));
        snprintf(error, size, "bad value for --tag: \"%s\" is not KEY=VALUE", text);
        break;
      case tag_fault::key_character:
        snprintf(error, size,
                 "bad key for --tag: \"%s\" (letters, digits, _ - . only; character %zu is not)",
                 key, at + 1);
        break;
      case tag_fault::key_too_long:
        snprintf(error, size, "bad key for --tag: \"%s\" is longer than %d characters", key,
                 MAX_TAG_KEY);
        break;
      case tag_fault::value_too_long:
        snprintf(error, size, "bad value for --tag %s: longer than %d bytes", key, MAX_TAG_VALUE);
        break;
      // The value begins at eq + 1, so its byte at is eq[1 + at]. If the value is an a and then a
      // newline, at is 1 and the message says byte 2 (0x0a).
      case tag_fault::value_control:
        snprintf(error, size,
                 "bad value for --tag %s: byte %zu is a control character (0x%02x), not text", key,
                 at + 1, static_cast<unsigned char>(eq[1 + at]));
        break;
      case tag_fault::value_not_utf8:
        snprintf(error, size, "bad value for --tag %s: not UTF-8 text from byte %zu (0x%02x)", key,
                 at + 1, static_cast<unsigned char>(eq[1 + at]));
        break;
      case tag_fault::value_noncharacter:
        snprintf(error, size, "bad value for --tag %s: bytes %zu to %zu are U+%s, no character",
                 key, at + 1, at + 3,
                 static_cast<unsigned char>(eq[3 + at]) == 0xBE ? "FFFE" : "FFFF");
        break;
    }
    return false;
  }
  if (*count >= MAX_TAGS) {
    snprintf(error, size, "too many --tag options (at most %d)", MAX_TAGS);
    return false;
  }
  tags[(*count)++] = value;
  return true;
}
