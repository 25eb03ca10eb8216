// Stands in for libFuzzer's driver in ordinary builds: runs the fuzz target once on every file
// named on the command line or found in a directory named there. A failed check aborts.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  bytes.clear();
  uint8_t chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return true;
}

void collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  while (const struct dirent* e = readdir(dir))
    if (e->d_name[0] != '.') collect(path + "/" + e->d_name, files);
  closedir(dir);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) collect(argv[i], files);
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    fprintf(stderr, "no inputs found\n");
    return 1;
  }
  // The parsers' own reports would drown a failure's; the sanitizers write to standard error.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  std::vector<uint8_t> bytes;
  for (const std::string& path : files) {
    if (!read_file(path, bytes)) {
      fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    fprintf(stderr, "%s\n", path.c_str());
    // An exactly sized copy, so reading one byte past the input is caught by ASan.
    std::vector<uint8_t> input(bytes);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  fprintf(stderr, "replayed %zu inputs\n", files.size());
  return 0;
}
