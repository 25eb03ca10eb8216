/*
 * Builds metrics text by printf-style appends to one metrics_text, backed by a fixed buffer or a
 * growing string. Labels are escaped and joined in a metrics_labels first, then passed to
 * metrics_sample. Overflow is remembered, so callers append without checking and learn the outcome
 * from metrics_end, called last.
 */
#include "report/metrics_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

__attribute__((format(printf, 2, 0))) void add_v(metrics_text* m, const char* fmt, va_list ap) {
  if (m->overflow) return;
  if (m->grow != nullptr) {
    // The measuring pass uses up ap, so the writing pass needs a copy taken beforehand.
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    if (n > 0) {
      const size_t at = m->grow->size();
      // The extra byte holds vsnprintf's terminator and is then trimmed: 5 characters after 10
      // give 16 bytes, then 15.
      m->grow->resize(at + static_cast<size_t>(n) + 1);
      vsnprintf(m->grow->data() + at, static_cast<size_t>(n) + 1, fmt, again);
      m->grow->resize(at + static_cast<size_t>(n));
    }
    va_end(again);
    return;
  }
  const int n = vsnprintf(m->buf + m->len, m->size - m->len, fmt, ap);
  // n excludes the terminator, so an exact fill is refused: with size 8 and len 3, 4 characters
  // fit and 5 do not.
  if (n < 0 || static_cast<size_t>(n) >= m->size - m->len) {
    m->overflow = true;
    return;
  }
  m->len += static_cast<size_t>(n);
}

__attribute__((format(printf, 2, 3))) void add(metrics_text* m, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  add_v(m, fmt, ap);
  va_end(ap);
}

}  // namespace

// A zero size starts as overflow, so add_v returns before touching buf.
metrics_text metrics_into(char* buf, size_t size) { return {buf, size, 0, size == 0, nullptr}; }
metrics_text metrics_into(std::string* grow) { return {nullptr, 0, 0, false, grow}; }

void metrics_label(metrics_labels* l, const char* name, const char* value, size_t value_room) {
  char escaped[METRICS_LABELS_MAX];
  label_escape_into(escaped, value_room < sizeof(escaped) ? value_room : sizeof(escaped), value);
  const size_t room = sizeof(l->text) - l->len;
  const int n = snprintf(l->text + l->len, room, "%s%s=\"%s\"", l->len > 0 ? "," : "", name, escaped);
  // Cut to what the text holds, never past it.
  if (n > 0) l->len += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

void metrics_family(metrics_text* m, const char* name, const char* type, const char* help) {
  add(m, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void metrics_sample(metrics_text* m, const char* name, const metrics_labels& labels, const char* fmt, ...) {
  add(m, "%s{%s} ", name, labels.text);
  va_list ap;
  va_start(ap, fmt);
  add_v(m, fmt, ap);
  va_end(ap);
  add(m, "\n");
}

size_t metrics_end(metrics_text* m) {
  if (m->grow != nullptr) return m->grow->size();
  if (m->overflow) {
    if (m->size > 0) m->buf[0] = '\0';
    return 0;
  }
  return m->len;
}

void label_escape_into(char* out, size_t size, const char* text) {
  if (size == 0) return;
  size_t len = 0;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++) {
    char piece[3] = {*c, '\0', '\0'};
    if (*c == '"' || *c == '\\') {
      piece[0] = '\\';
      piece[1] = *c;
    } else if (*c == '\n') {
      piece[0] = '\\';
      piece[1] = 'n';
    }
    const size_t n = strlen(piece);
    // An escape goes in whole or not at all: with size 4, a quote after two plain characters is
    // left out.
    if (len + n >= size) break;
    memcpy(out + len, piece, n);
    len += n;
  }
  out[len] = '\0';
}
