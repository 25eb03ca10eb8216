// Reading a fuzz input field by field, and the check that turns a broken promise into a crash the
// fuzzer keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);             \
      abort();                                                                             \
    }                                                                                      \
  } while (0)

// Fields are taken from the front; a field past the end reads as zero bytes.
struct fuzz_input {
  const uint8_t* data;
  size_t size;

  uint8_t byte() {
    if (size == 0) return 0;
    size--;
    return *data++;
  }
  // Copies up to n bytes into out; returns how many there were.
  size_t bytes(void* out, size_t n) {
    size_t k = n < size ? n : size;
    if (k) memcpy(out, data, k);
    data += k;
    size -= k;
    return k;
  }
  // Text up to the next NUL (consumed) or the end, cut to max - 1 characters, into out.
  void text(char* out, size_t max) {
    size_t len = 0;
    while (size > 0) {
      uint8_t c = byte();
      if (c == 0) break;
      if (len + 1 < max) out[len++] = static_cast<char>(c);
    }
    out[len] = '\0';
  }
};
