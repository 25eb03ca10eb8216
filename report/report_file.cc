#include "report/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

// "<folder>/.<name>.XXXXXX" for mkstemp: the same folder, so the rename never crosses a file
// system. Returns false when the path is too long.
bool temp_name(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  const int dir_len = slash != nullptr ? static_cast<int>(slash - path + 1) : 0;
  const char* base = slash != nullptr ? slash + 1 : path;
  const int n = snprintf(out, size, "%.*s.%s.XXXXXX", dir_len, path, base);
  return n > 0 && static_cast<size_t>(n) < size;
}

int fail(char* err, size_t size, const char* step, const char* path, int e) {
  snprintf(err, size, "%s %s: %s", step, path, strerror(e));
  return -1;
}

// A new temporary file beside path, named into tmp: its descriptor, or -1 with the reason in err.
int create_beside(const char* path, char (&tmp)[4200], char* err, size_t err_size) {
  if (path[0] == '\0' || path[strlen(path) - 1] == '/')
    return fail(err, err_size, "cannot create", path, EISDIR);
  if (!temp_name(path, tmp, sizeof(tmp))) return fail(err, err_size, "cannot create", path, ENAMETOOLONG);
  const int fd = mkstemp(tmp);
  if (fd < 0) return fail(err, err_size, "cannot create a file beside", path, errno);
  return fd;
}

}  // namespace

int write_file_atomically(const char* path, const char* data, size_t len, char* err,
                          size_t err_size) {
  char tmp[4200];
  const int fd = create_beside(path, tmp, err, err_size);
  if (fd < 0) return -1;
  // mkstemp makes the file private; a report is read by other tools, so give it the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);

  size_t done = 0;
  int e = 0;
  while (done < len) {
    const ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (e == 0 && fsync(fd) != 0) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && rename(tmp, path) != 0) {
    e = errno;
    unlink(tmp);
    return fail(err, err_size, "cannot rename the report to", path, e);
  }
  if (e != 0) {
    unlink(tmp);
    return fail(err, err_size, "cannot write", path, e);
  }
  return 0;
}

int check_file_writable(const char* path, char* err, size_t err_size) {
  char tmp[4200];
  const int fd = create_beside(path, tmp, err, err_size);
  if (fd < 0) return -1;
  close(fd);
  unlink(tmp);
  // An existing folder of that name could never be replaced by the report.
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
    return fail(err, err_size, "cannot replace", path, EISDIR);
  return 0;
}
