// How a named output path is written: replaced through a temporary and a rename when it is a new
// name or a regular file, written in place when it is a device or a FIFO (or a link to one), and
// checked for room before a test starts.
#include "report/report_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/report.h"
#include "report/report_size.h"

namespace {

TEST(FileWriteWay, EachKindOfPathIsReplacedOrWrittenInPlace) {
  struct {
    const char* what;
    bool own_exists;
    mode_t own;
    bool target_exists;
    mode_t target;
    file_way way;
    bool via_descriptor = false;
  } cases[] = {
      {"a new name", false, 0, false, 0, file_way::replace},
      {"a regular file", true, S_IFREG, false, 0, file_way::replace},
      {"a folder", true, S_IFDIR, false, 0, file_way::refuse_folder},
      {"a character device", true, S_IFCHR, false, 0, file_way::in_place},
      {"a block device", true, S_IFBLK, false, 0, file_way::in_place},
      {"a FIFO", true, S_IFIFO, false, 0, file_way::in_place},
      {"a socket", true, S_IFSOCK, false, 0, file_way::in_place},
      {"a link to nothing", true, S_IFLNK, false, 0, file_way::replace},
      {"a link to a regular file", true, S_IFLNK, true, S_IFREG, file_way::replace_target},
      {"a link to a folder", true, S_IFLNK, true, S_IFDIR, file_way::refuse_folder},
      {"a link to a device", true, S_IFLNK, true, S_IFCHR, file_way::in_place},
      {"a link to a FIFO", true, S_IFLNK, true, S_IFIFO, file_way::in_place},
      {"a descriptor's file", true, S_IFLNK, true, S_IFREG, file_way::in_place, true},
      {"a descriptor's FIFO", true, S_IFLNK, true, S_IFIFO, file_way::in_place, true},
      {"a descriptor's file deleted", true, S_IFLNK, false, 0, file_way::replace, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_write_way(c.own_exists, c.own | 0644, c.target_exists, c.target | 0644, c.via_descriptor), c.way)
        << c.what;
}

class OutputPath : public testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/report_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (const auto& name : entries()) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d != nullptr ? readdir(d) : nullptr)
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const std::string& path) {
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  }
  // What a reader opened without waiting has in its pipe: the writer has closed, so the pipe
  // ends after the text.
  static std::string drain(int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  static mode_t kind(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  }
};

TEST_F(OutputPath, FifosAndLinksKeepWhatTheyAre) {
  const std::string fifo = dir + "/fifo", file = dir + "/file";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink("fifo", (dir + "/to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("file", (dir + "/to-file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir + "/to-nothing").c_str()), 0);
  struct {
    const char* name;
    std::string read_from;  // where the text is found afterwards
    mode_t kind_after;      // what the name is afterwards
  } cases[] = {
      {"fifo", fifo, S_IFIFO},
      {"to-fifo", fifo, S_IFLNK},
      {"to-file", file, S_IFLNK},    // the link kept, the file it leads to replaced
      {"to-nothing", "", S_IFREG},   // a link that leads nowhere is replaced, as any name is
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name, text = std::string("{\"for\": \"") + c.name + "\"}\n";
    ASSERT_EQ(write_file_atomically(file.c_str(), "old\n", 4, nullptr, 0), 0);
    // A FIFO's reader has it open before the writer comes: opened without waiting, the reading
    // end is there at once, and the text (far less than a pipe holds) waits in it until read.
    const int reader = kind(c.read_from) == S_IFIFO ? open(c.read_from.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    ASSERT_EQ(reader >= 0, kind(c.read_from) == S_IFIFO) << c.name << ": " << strerror(errno);
    char err[300] = "";
    const int result = write_file_atomically(path.c_str(), text.data(), text.size(), err, sizeof(err));
    const std::string got = reader >= 0 ? drain(reader) : read(c.read_from.empty() ? path : c.read_from);
    if (reader >= 0) close(reader);
    ASSERT_EQ(result, 0) << c.name << ": " << err;
    EXPECT_EQ(got, text) << c.name;
    EXPECT_EQ(kind(path), c.kind_after) << c.name;
    EXPECT_EQ(entries(), (std::vector<std::string>{"fifo", "file", "to-fifo", "to-file", "to-nothing"}))
        << c.name << ": nothing left beside";
  }
  EXPECT_EQ(read(file), "old\n");
}

TEST_F(OutputPath, ALinkToADescriptorAddsToItsOpenFile) {
  // What "--report /dev/stdout > out.txt" asks for: the report after the program's output, in
  // the file the shell opened, which stays that file.
  const std::string out = dir + "/out.txt";
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "output\n", 7), 7);
  struct stat before, after;
  ASSERT_EQ(fstat(fd, &before), 0);
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), (dir + "/stdout").c_str()), 0);
  char err[300] = "";
  const int result = write_file_atomically((dir + "/stdout").c_str(), "{}\n", 3, err, sizeof(err));
  ASSERT_EQ(stat(out.c_str(), &after), 0);
  close(fd);
  ASSERT_EQ(result, 0) << err;
  EXPECT_EQ(read(out), "output\n{}\n");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(kind(dir + "/stdout"), static_cast<mode_t>(S_IFLNK));
}

TEST_F(OutputPath, AFifoThatNobodyReadsIsAnErrorNotAWait) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  char err[300] = "";
  EXPECT_EQ(write_file_atomically(fifo.c_str(), "x\n", 2, err, sizeof(err)), -1);
  EXPECT_EQ(std::string(err), "cannot write " + fifo + ": no process reads it");
  // Before the test no reader is needed: the check does not open it.
  EXPECT_EQ(check_file_writable(fifo.c_str(), err, sizeof(err), 1 << 20), 0) << err;
  EXPECT_EQ(kind(fifo), static_cast<mode_t>(S_IFIFO));
}

TEST_F(OutputPath, CheckReservesTheRoomTheFileWillNeed) {
  const std::string path = dir + "/r.json";
  ASSERT_EQ(symlink("r.json", (dir + "/link").c_str()), 0);
  char err[300] = "";
  EXPECT_EQ(check_file_writable(path.c_str(), err, sizeof(err), 1 << 20), 0) << err;
  // More than any file system has: refused before the test, naming the room it needed.
  // The room is a file's size, which is 64-bit on a 32-bit target too.
  const off_t huge = static_cast<off_t>(1) << 62;
  for (const std::string& p : {path, dir + "/link"}) {
    EXPECT_EQ(check_file_writable(p.c_str(), err, sizeof(err), huge), -1) << p;
    EXPECT_EQ(std::string(err).rfind("no room for " + std::to_string(huge) + " bytes beside " + p + ": ", 0), 0u)
        << err;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"link"});
}

TEST(ReportSize, TheBoundHoldsTheFullestReport) {
  // Every table full of the text that grows most in JSON: quotes, and bytes that are not UTF-8.
  auto r = std::make_unique<burnin_report>();
  r->ended = report_end::failure;
  memset(r->failure, '"', sizeof(r->failure) - 1);
  r->frame_count = REPORT_MAX_FRAMES;
  for (report_frame& f : r->frames) {
    memset(f.interface, 0xff, sizeof(f.interface) - 1);
    f.len = 64;
    f.count = UINT64_MAX;
  }
  r->error_log_count = REPORT_MAX_ERROR_LOG;
  for (report_error_frame& e : r->error_log) memset(e.text, '\\', sizeof(e.text) - 1);
  const size_t bound = report_json_size_bound();
  for (int mode : {1, 2}) {
    r->mode = mode;
    EXPECT_LE(report_to_json(*r).size(), bound) << mode;
  }
  // Not so large that a disk with room for any real report is refused.
  EXPECT_LT(bound, static_cast<size_t>(8) << 20);

  // Sequence mode adds every stream and event; the bound without it stays as it was.
  EXPECT_EQ(report_json_size_bound(false), bound);
  r->sequence_mode = true;
  sequence_report& s = r->sequence;
  s.stream_count = SEQUENCE_MAX_STREAMS;
  for (sequence_stream& st : s.streams) {
    memset(st.interface, 0xff, sizeof(st.interface) - 1);
    st.id = 0x1FFFFFFF;
    st.extended = st.started = true;
    st.frames = st.first = st.last = st.lost = st.duplicated = st.late = st.damaged = UINT64_MAX;
  }
  s.event_count = SEQUENCE_MAX_EVENTS;
  for (sequence_event& e : s.events) e = {-1e300, SEQUENCE_MAX_STREAMS - 1, UINT64_MAX, sequence_kind::duplicated, UINT64_MAX};
  const size_t with_sequence = report_json_size_bound(true);
  for (int mode : {1, 2}) {
    r->mode = mode;
    EXPECT_LE(report_to_json(*r).size(), with_sequence) << mode;
  }
  r->mode = 1;
  EXPECT_GT(report_to_json(*r).size(), bound) << "the case fills what the bound without the mode leaves out";
  EXPECT_LT(with_sequence, static_cast<size_t>(8) << 20);
}

}  // namespace
