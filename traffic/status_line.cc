#include "traffic/status_line.h"

#include "core/console.h"

void begin_status_line(FILE* out, bool in_place, bool* mid_line) {
  if (in_place)
    erase_status_line(out);
  else
    end_unfinished_line(out, mid_line);
}

void finish_status_line(FILE* out, bool in_place, bool* mid_line) {
  *mid_line = in_place;
  if (!in_place) fputc('\n', out);
}

// Wide enough for the longest status line, the bus load at its end included.
void erase_status_line(FILE* out) {
  for (int i = 0; i < 30; i++) fputs("\b\b\b\b", out);
  for (int i = 0; i < 30; i++) fputs("    ", out);
  for (int i = 0; i < 30; i++) fputs("\b\b\b\b", out);
}

void end_unfinished_line(FILE* out, bool* mid_line) {
  // Clearing the flag below makes a second call print nothing.
  if (*mid_line) fputc('\n', out);
  *mid_line = false;
}

void note_enter_echo(FILE* out, bool* mid_line) {
  switch (enter_echo_in(out)) {
    // *mid_line keeps its earlier value.
    case enter_echo::none:
      break;
    case enter_echo::line_ended:
      *mid_line = false;
      break;
    case enter_echo::line_unfinished:
      *mid_line = true;
      break;
  }
}
