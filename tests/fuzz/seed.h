// Unit tests hand the inputs of their cases to the fuzz corpora: with CANBURNIN_SEED_DIR set, each
// input is written to $CANBURNIN_SEED_DIR/<target>/<hash of its bytes>, in the target's input
// format; `scripts/fuzz --merge TARGET DIR` then keeps those that reach new code.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline void save_seed(const char* target, const std::string& bytes) {
  const char* dir = getenv("CANBURNIN_SEED_DIR");
  if (!dir) return;
  uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211u;
  std::string path = std::string(dir) + "/" + target;
  mkdir(dir, 0755);
  mkdir(path.c_str(), 0755);
  char name[17];
  snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  path += "/";
  path += name;
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
}

inline std::string seed_bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}
