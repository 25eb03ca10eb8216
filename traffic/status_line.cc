#include "traffic/status_line.h"

#include "driver/console.h"

void erase_status_line(FILE* out) {
  for (int i = 0; i < 20; i++) fputs("\b\b\b\b", out);
  for (int i = 0; i < 20; i++) fputs("    ", out);
  for (int i = 0; i < 20; i++) fputs("\b\b\b\b", out);
}

void end_unfinished_line(FILE* out, bool* mid_line) {
  if (*mid_line) fputc('\n', out);
  *mid_line = false;
}

void note_enter_echo(FILE* out, bool* mid_line) {
  switch (enter_echo_in(out)) {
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
