#include "traffic/status_line.h"

void erase_status_line(FILE* out) {
  for (int i = 0; i < 20; i++) fputs("\b\b\b\b", out);
  for (int i = 0; i < 20; i++) fputs("    ", out);
  for (int i = 0; i < 20; i++) fputs("\b\b\b\b", out);
}
