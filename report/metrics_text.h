// The Prometheus text exposition format, written one family and one sample at a time: every
// metrics file of ours (a test's, each verdict's) is made here, so that each has the same
// "# HELP" and "# TYPE" lines and every label value is escaped. Into a caller's fixed buffer
// (no heap: a running test writes its file each second) or into a string that grows.
#pragma once

#include <cstddef>
#include <string>

// Text appended into buf, or into grow when given; once something did not fit in buf, the whole
// text is refused.
struct metrics_text {
  char* buf;
  size_t size;
  size_t len;
  bool overflow;
  std::string* grow;
};
metrics_text metrics_into(char* buf, size_t size);
metrics_text metrics_into(std::string* grow);

// A sample's labels, `interface="can0",direction="tx"`, each value escaped as added.
constexpr size_t METRICS_LABELS_MAX = 2048;
struct metrics_labels {
  char text[METRICS_LABELS_MAX] = "";
  size_t len = 0;
};
// Adds name="value"; the escaped value cut to value_room - 1 bytes (a label the file keeps short).
void metrics_label(metrics_labels* l, const char* name, const char* value, size_t value_room = 512);

// "# HELP name help" and "# TYPE name type" ("gauge", "counter").
void metrics_family(metrics_text* m, const char* name, const char* type, const char* help);
// "name{labels} value", value as fmt gives it.
__attribute__((format(printf, 4, 5))) void metrics_sample(metrics_text* m, const char* name,
                                                          const metrics_labels& labels, const char* fmt, ...);
// The text's length; 0 (and buf emptied) when it did not fit.
size_t metrics_end(metrics_text* m);

// Text as a label value, escaped (backslash, double quote, line end), into out (cut to fit, always
// terminated).
void label_escape_into(char* out, size_t size, const char* text);
