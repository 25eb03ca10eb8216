/*
 * Gives a run its surroundings: the path of a program beside the running one, a folder to work in,
 * and a picture drawn by a separate process that is waited for. Failures come back as text or are
 * printed.
 */
#include "pair/station.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pair/test_process.h"

std::string sibling_program(const char* name) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return name;
  self[n] = '\0';
  std::string dir(self);
  // Adding one keeps the slash: /opt/bin/canburnin-pair yields /opt/bin/.
  return dir.substr(0, dir.find_last_of('/') + 1) + name;
}

bool make_work_folder(const char* keep, std::string* dir, std::string* err) {
  if (keep != nullptr) {
    *dir = keep;
    // EEXIST counts as success, so a folder kept from an earlier run can be used again.
    if (mkdir(keep, 0755) != 0 && errno != EEXIST) {
      *err = std::string("cannot create ") + keep + ": " + strerror(errno);
      return false;
    }
    return true;
  }
  char tmpl[] = "/tmp/canburnin-pair.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *err = std::string("cannot create a temporary folder: ") + strerror(errno);
    return false;
  }
  *dir = tmpl;
  return true;
}

void draw_picture(const char* picture, std::vector<std::string> timelines, const std::string& title) {
  timelines.insert(timelines.end(), {"-o", picture, "--title", title});
  std::string err;
  if (run_program(sibling_program("canburnin-plot"), timelines, &err) != 0)
    printf("plot: no picture made: %s\n", err.c_str());
  else
    printf("plot: %s\n", picture);
}
