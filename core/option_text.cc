#include "core/option_text.h"

#include <cstdio>
#include <cstring>

bool parse_whole(const char* text, int64_t lowest, int64_t highest, int64_t* out) {
  if (text[0] == '\0') return false;
  int64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > highest) return false;  // before it could overflow
  }
  if (value < lowest) return false;
  *out = value;
  return true;
}

namespace {

// The option as the user wrote it: "-t", "--time", "--tim". getopt tells only the option's value
// (optopt: 0 for an unknown long option); the element just read is argv[optind - 1] unless the
// error came from inside a cluster of short options such as "-hz".
void option_name(char* buf, size_t size, char* const argv[], const struct option* long_options) {
  const char* arg = optind > 0 ? argv[optind - 1] : "";
  bool long_form = strncmp(arg, "--", 2) == 0;
  if (long_form && optopt != 0) {
    const size_t len = strcspn(arg + 2, "=");
    long_form = false;
    for (const struct option* o = long_options; o->name != nullptr; ++o)
      if (o->val == optopt && strncmp(o->name, arg + 2, len) == 0) long_form = true;
  }
  if (long_form) {
    snprintf(buf, size, "%.*s", static_cast<int>(strcspn(arg, "=")), arg);
  } else {
    snprintf(buf, size, "-%c", optopt > ' ' && optopt < 127 ? optopt : '?');
  }
}

}  // namespace

void option_refusal(int c, char* const argv[], const struct option* long_options, char* error,
                    size_t size) {
  char name[64];
  option_name(name, sizeof(name), argv, long_options);
  if (c == ':')
    snprintf(error, size, "option %.40s needs a value", name);
  else if (strncmp(name, "--", 2) == 0 && optopt != 0)
    snprintf(error, size, "option %.40s takes no value", name);
  else
    snprintf(error, size, "unknown option: %.40s", name);
}

bool name_is_given(const char* option, const char* value, const char* what, char* error,
                   size_t size) {
  if (value[0] != '\0') return true;
  snprintf(error, size, "bad value for %s: empty %s name", option, what);
  return false;
}
