// Console key test and the small process helpers the tests share.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>

// Standard input: canonical input off, non-blocking, type-ahead drained. Exits 1 on failure.
// The settings and file status flags found are put back when the process exits, and when
// SIGINT, SIGTERM, SIGHUP or SIGQUIT end it before a test has taken those signals over.
void set_termios_nonblock();
// 0 when the next character on standard input equals key, 1 otherwise (also when none is waiting).
int get_key_event(uint8_t key);
// The next character on standard input, or EOF when none is waiting.
int next_key();
// What the terminal's echo of Enter, read from standard input, did to the output of out: nothing
// (no echo, or out is not that terminal), ended the line (echo without control characters shown),
// or may have left it unfinished: with control characters shown, a line feed is echoed as "^J"
// (a carriage return, translated into the same key, is echoed as a line end).
enum class enter_echo { none, line_ended, line_unfinished };
enter_echo enter_echo_in(FILE* out);

[[noreturn]] void err_exit(const char* text);
void usleep_custom(int32_t microseconds);
