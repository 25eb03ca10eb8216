// Reading a fuzz input field by field, and the check that turns a broken promise into a crash the
// fuzzer keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// An argument vector from the rest of the input: program first, then the arguments separated by
// NUL bytes, at most max_args of them.
inline std::vector<std::string> fuzz_args(fuzz_input& in, const char* program, size_t max_args) {
  std::vector<std::string> args{program};
  while (in.size > 0 && args.size() < max_args + 1) {
    std::string arg;
    for (uint8_t c; in.size > 0 && (c = in.byte()) != 0;) arg += static_cast<char>(c);
    args.push_back(arg);
  }
  return args;
}

// argv for args, ending with a null pointer; valid while args lives.
inline std::vector<char*> fuzz_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}
