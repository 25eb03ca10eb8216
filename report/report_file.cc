#include "report/report_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
// mkstemp creates it exclusively under a name no one can guess, so nothing planted is followed.
int create_beside(const char* path, char (&tmp)[4200], char* err, size_t err_size) {
  if (!temp_name(path, tmp, sizeof(tmp))) return fail(err, err_size, "cannot create", path, ENAMETOOLONG);
  const int fd = mkstemp(tmp);
  if (fd < 0) return fail(err, err_size, "cannot create a file beside", path, errno);
  return fd;
}

// The same with the usual mode: mkstemp makes the file private, and the files that replace the
// name (reports, logs) are read by other tools.
int create_readable_beside(const char* path, char (&tmp)[4200], char* err, size_t err_size) {
  const int fd = create_beside(path, tmp, err, err_size);
  if (fd < 0) return -1;
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  return fd;
}

// Whether following path's links passes through a process's descriptor (/dev/stdout leads to
// /proc/self/fd/1): the file there is that process's open file, written to and not replaced.
bool leads_through_descriptor(const char* path) {
  char cur[PATH_MAX], next[PATH_MAX];
  if (snprintf(cur, sizeof(cur), "%s", path) >= static_cast<int>(sizeof(cur))) return false;
  for (int hop = 0; hop < 40; hop++) {  // the kernel's own limit on links followed
    struct stat st;
    if (lstat(cur, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    const int fd = open(cur, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct statfs fs;
    const bool in_proc = fd >= 0 && fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    if (fd >= 0) close(fd);
    if (in_proc) return true;
    const ssize_t n = readlink(cur, next, sizeof(next) - 1);
    if (n <= 0) return false;
    next[n] = '\0';
    // A relative link is read from the link's own folder.
    const char* slash = strrchr(cur, '/');
    const int dir_len = next[0] != '/' && slash != nullptr ? static_cast<int>(slash - cur + 1) : 0;
    char joined[PATH_MAX];
    if (snprintf(joined, sizeof(joined), "%.*s%s", dir_len, cur, next) >= static_cast<int>(sizeof(joined)))
      return false;
    memcpy(cur, joined, sizeof(cur));
  }
  return false;
}

// Where and how a path is written: target is the name to replace (path itself, or the file a
// link leads to); mode what is there, for the messages.
struct write_plan {
  file_way way;
  mode_t mode;
  char target[PATH_MAX];
};

int plan_write(const char* path, write_plan* plan, char* err, size_t err_size) {
  if (path[0] == '\0' || path[strlen(path) - 1] == '/')
    return fail(err, err_size, "cannot create", path, EISDIR);
  struct stat own = {}, target = {};
  const bool own_exists = lstat(path, &own) == 0;
  bool target_exists = false;
  if (own_exists && S_ISLNK(own.st_mode)) {
    // Opened rather than only stat'ed, so that the kernel's own rules on following links (as in
    // a shared /tmp) apply as they would to any open of the name.
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return fail(err, err_size, "cannot follow", path, errno);
    if (fd >= 0) {
      target_exists = fstat(fd, &target) == 0;
      close(fd);
    }
  }
  const bool via_descriptor = own_exists && S_ISLNK(own.st_mode) && leads_through_descriptor(path);
  plan->way = file_write_way(own_exists, own.st_mode, target_exists, target.st_mode, via_descriptor);
  plan->mode = target_exists ? target.st_mode : own.st_mode;
  if (plan->way == file_way::replace_target) {
    if (realpath(path, plan->target) == nullptr) return fail(err, err_size, "cannot follow", path, errno);
  } else if (snprintf(plan->target, sizeof(plan->target), "%s", path) >= static_cast<int>(sizeof(plan->target))) {
    return fail(err, err_size, "cannot create", path, ENAMETOOLONG);
  }
  return 0;
}

// 0, or the error number of the write that failed.
int write_all(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// A device or a FIFO: opened without waiting (a FIFO that nobody reads would block the open for
// ever), then written as a blocking descriptor so that the whole text goes. A descriptor's file
// gets the text after what its process wrote there, as a shell's ">>" would.
// Opens what path names (a pipe, a device, a descriptor's file) for appending, without waiting
// for a reader that is not there, then blocking as usual. -1 with err set when it cannot; *e is
// the error of the switch back to blocking writes, which the caller reports as its own.
int open_in_place(const char* path, mode_t mode, int* e, char* err, size_t err_size) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENXIO && S_ISFIFO(mode)) {
    snprintf(err, err_size, "cannot write %s: no process reads it", path);
    return -1;
  }
  if (fd < 0) return fail(err, err_size, "cannot open", path, errno);
  const int flags = fcntl(fd, F_GETFL);
  *e = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? errno : 0;
  return fd;
}

int write_in_place(const char* path, mode_t mode, const char* data, size_t len, char* err,
                   size_t err_size) {
  int e = 0;
  const int fd = open_in_place(path, mode, &e, err, err_size);
  if (fd < 0) return -1;
  if (e == 0) e = write_all(fd, data, len);
  if (close(fd) != 0 && e == 0) e = errno;
  return e == 0 ? 0 : fail(err, err_size, "cannot write", path, e);
}

}  // namespace

file_way file_write_way(bool own_exists, mode_t own_mode, bool target_exists, mode_t target_mode,
                        bool via_descriptor) {
  if (!own_exists || S_ISREG(own_mode)) return file_way::replace;
  if (S_ISDIR(own_mode)) return file_way::refuse_folder;
  if (!S_ISLNK(own_mode)) return file_way::in_place;
  if (via_descriptor && target_exists && !S_ISDIR(target_mode)) return file_way::in_place;
  // A link that leads nowhere is replaced as before: creating its target would write wherever
  // the link was pointed.
  if (!target_exists) return file_way::replace;
  if (S_ISREG(target_mode)) return file_way::replace_target;
  if (S_ISDIR(target_mode)) return file_way::refuse_folder;
  return file_way::in_place;
}

int write_file_atomically(const char* path, const char* data, size_t len, char* err,
                          size_t err_size, bool to_disk) {
  write_plan plan;
  if (plan_write(path, &plan, err, err_size) != 0) return -1;
  if (plan.way == file_way::refuse_folder)
    return fail(err, err_size, "cannot rename the report to", path, EISDIR);
  if (plan.way == file_way::in_place) return write_in_place(path, plan.mode, data, len, err, err_size);

  char tmp[4200];
  const int fd = create_readable_beside(plan.target, tmp, err, err_size);
  if (fd < 0) return -1;

  int e = write_all(fd, data, len);
  if (e == 0 && to_disk && fsync(fd) != 0) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && rename(tmp, plan.target) != 0) {
    e = errno;
    unlink(tmp);
    return fail(err, err_size, "cannot rename the report to", plan.target, e);
  }
  if (e != 0) {
    unlink(tmp);
    return fail(err, err_size, "cannot write", path, e);
  }
  return 0;
}

int check_file_writable(const char* path, char* err, size_t err_size, off_t room) {
  write_plan plan;
  if (plan_write(path, &plan, err, err_size) != 0) return -1;
  // An existing folder of that name could never be replaced by the report.
  if (plan.way == file_way::refuse_folder) return fail(err, err_size, "cannot replace", path, EISDIR);
  if (plan.way == file_way::in_place)
    return access(path, W_OK) == 0 ? 0 : fail(err, err_size, "cannot write", path, errno);
  char tmp[4200];
  const int fd = create_beside(plan.target, tmp, err, err_size);
  if (fd < 0) return -1;
  const int e = room > 0 ? posix_fallocate(fd, 0, room) : 0;
  close(fd);
  unlink(tmp);
  if (e != 0) {
    snprintf(err, err_size, "no room for %jd bytes beside %s: %s", static_cast<intmax_t>(room), path, strerror(e));
    return -1;
  }
  return 0;
}

int open_stream_file(const char* path, bool* regular, char* err, size_t err_size) {
  write_plan plan;
  if (plan_write(path, &plan, err, err_size) != 0) return -1;
  if (plan.way == file_way::refuse_folder) return fail(err, err_size, "cannot replace", path, EISDIR);
  if (plan.way == file_way::in_place) {
    int e = 0;
    const int fd = open_in_place(path, plan.mode, &e, err, err_size);
    if (fd < 0) return -1;
    if (e != 0) {
      close(fd);
      return fail(err, err_size, "cannot open", path, e);
    }
    *regular = false;
    return fd;
  }
  char tmp[4200];
  const int fd = create_readable_beside(plan.target, tmp, err, err_size);
  if (fd < 0) return -1;
  if (rename(tmp, plan.target) != 0) {
    const int e = errno;
    close(fd);
    unlink(tmp);
    return fail(err, err_size, "cannot rename the log to", plan.target, e);
  }
  *regular = true;
  return fd;
}
