/*
 * Checks KEY=VALUE tags and gathers the accepted ones in the caller's array, which holds pointers
 * to the given text, so that text must outlive it.
 */
#include <cstdio>
#include <cstring>

#include "report/report.h"

bool tag_is_valid(const char* text) {
  const char* eq = strchr(text, '=');
  // Only the first '=' separates, so a=b=c has the value b=c. An empty key is refused, an empty
  // value is not.
  if (eq == nullptr || eq == text || eq - text > MAX_TAG_KEY) return false;
  for (const char* p = text; p < eq; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.'))
      return false;
  }
  if (strlen(eq + 1) > static_cast<size_t>(MAX_TAG_VALUE)) return false;
  // Without the cast, UTF-8 bytes would be negative where char is signed and fail as control
  // characters.
  for (const char* p = eq + 1; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
  return true;
}

bool take_tag_option(const char* value, const char* tags[], int* count, char* error, size_t size) {
  if (!tag_is_valid(value)) {
    snprintf(error, size,
             "bad value for --tag: \"%.40s\" (KEY=VALUE, KEY of letters, digits, _ - .)", value);
    return false;
  }
  if (*count >= MAX_TAGS) {
    snprintf(error, size, "too many --tag options (at most %d)", MAX_TAGS);
    return false;
  }
  tags[(*count)++] = value;
  return true;
}
