/*
 * Runs the frame log against real files and devices and reads back what reached them. Added frames
 * wait in a buffer until it fills, is flushed or the log is closed, so the tests compare the file
 * at chosen moments between these calls. Failed writes are provoked with a full device and a file
 * size limit, and must end the log with one message while the calls that follow do no harm. The
 * last test builds control records by hand to check how a frame's time stamp is taken from them.
 */
#include "traffic/frame_log.h"
#include "traffic/log_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/net_tstamp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Gives each test its own temporary folder and an unopened log.
class FrameLog : public testing::Test {
 protected:
  std::string dir;
  std::unique_ptr<frame_log> log = std::make_unique<frame_log>();
  void SetUp() override {
    char tmpl[] = "/tmp/frame_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Closes the log before removing its folder. This also runs after tests that closed the log
  // themselves or whose last open was refused, so frame_log_close must accept both.
  void TearDown() override {
    frame_log_close(*log);
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
      const std::string name = dir + "/" + e->d_name;
      // unlink fails on a folder, and rmdir then removes it if it is empty.
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && unlink(name.c_str()) != 0)
        rmdir(name.c_str());
    }
    if (d != nullptr) closedir(d);
    rmdir(dir.c_str());
  }
  // Returns the whole file, or "<missing>" if it can't be opened, so that an absent file differs
  // from an empty one. The inner call needs its :: to reach the system's read instead of this
  // method.
  static std::string read(const std::string& path) {
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  }
  // Adds the same frame with the same stamp each time, so the file is a repetition of LINE and its
  // size divided by LINE.size() is the number of frames.
  void add(int frames) {
    struct canfd_frame f = {};
    f.can_id = 0x123;
    f.len = 8;
    for (int i = 0; i < frames; i++) frame_log_add(*log, 1798872488, 838611, "can0", f, false);
  }
};

const std::string LINE = "(1798872488.838611) can0 123#0000000000000000\n";

TEST_F(FrameLog, WrittenInWholeBlocksAndAtEachFlush) {
  const std::string path = dir + "/frames.log";
  char err[512];
  ASSERT_EQ(frame_log_open(*log, path.c_str(), err, sizeof(err)), 0) << err;
  // Nothing is written per frame: the file grows by whole buffers, then by what a flush finds.
  const int per_block = static_cast<int>((FRAME_LOG_BUFFER_SIZE - LOG_LINE_MAX) / LINE.size()) + 1;
  // The buffer takes a line only while one of LOG_LINE_MAX bytes would still fit. Lines of 46
  // bytes thus start at 0, 46, 92 and so on up to FRAME_LOG_BUFFER_SIZE - LOG_LINE_MAX; the + 1 in
  // per_block counts the one at 0.
  add(per_block);
  EXPECT_EQ(read(path), "");
  // This line finds no room, so the full buffer is written first and the line itself waits.
  // log->lines counts written lines, not added ones, and stays at per_block.
  add(1);
  EXPECT_EQ(read(path).size(), per_block * LINE.size());
  EXPECT_EQ(log->lines, static_cast<uint64_t>(per_block));
  frame_log_flush(*log);
  add(2);
  frame_log_close(*log);
  auto report = std::make_unique<burnin_report>();
  // Filled after the close, so that the two lines the close wrote are counted: per_block + 1 + 2.
  frame_log_fill_report(*log, report.get());
  EXPECT_EQ(report->log_frames, static_cast<uint64_t>(per_block + 3));
  EXPECT_STREQ(report->log_stopped, "");
  std::string expected;
  for (int i = 0; i < per_block + 3; i++) expected += LINE;
  EXPECT_EQ(read(path), expected);
}

TEST_F(FrameLog, OpenedAsANewFileEachRun) {
  const std::string path = dir + "/frames.log";
  const std::string kept = dir + "/kept.log";
  char err[512];
  struct open_case {
    const char* what;
    std::string made;  // what stands at path before: "file", "link", "folder", "fifo"
    bool opens;
  };
  const open_case cases[] = {
      {"a new name", "", true},
      {"an earlier run's log is replaced, not appended to", "file", true},
      {"a link to a file: the file is replaced, the link kept", "link", true},
      {"a folder is refused", "folder", false},
      {"a FIFO that no process reads is refused, never waited on", "fifo", false},
  };
  // Clears what the previous case left, whichever kind it was: the call that doesn't suit it
  // fails, and that is ignored.
  for (const open_case& c : cases) {
    unlink(path.c_str());
    rmdir(path.c_str());
    unlink(kept.c_str());
    if (c.made == "file" || c.made == "link") {
      // For a link the old text goes into the target, so the later comparison shows whether the
      // target was emptied through the link.
      const int fd = open(c.made == "file" ? path.c_str() : kept.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(write(fd, "old line\n", 9), 9);
      close(fd);
    }
    if (c.made == "link") {
      ASSERT_EQ(symlink(kept.c_str(), path.c_str()), 0);
    } else if (c.made == "folder") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (c.made == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    log = std::make_unique<frame_log>();
    // Emptied so that a refusal without a message can't pass on the text of an earlier case.
    err[0] = '\0';
    ASSERT_EQ(frame_log_open(*log, path.c_str(), err, sizeof(err)) == 0, c.opens) << c.what << ": " << err;
    if (!c.opens) {
      EXPECT_EQ(std::string(err).rfind("log: ", 0), 0u) << c.what << ": " << err;
      continue;
    }
    EXPECT_TRUE(log->regular) << c.what;
    add(1);
    frame_log_close(*log);
    EXPECT_EQ(read(path), LINE) << c.what;
    struct stat st;
    if (c.made == "link") {
      // lstat looks at the link itself, where stat would follow it to the file.
      EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << c.what;
    }
  }
  unlink(path.c_str());
  rmdir(path.c_str());
}

TEST_F(FrameLog, AFullDiskStopsItWithOneLine) {
  char err[512];
  // Opening /dev/full succeeds, but each write to it fails with ENOSPC, so the error appears only
  // at the first flush.
  ASSERT_EQ(frame_log_open(*log, "/dev/full", err, sizeof(err)), 0) << err;
  EXPECT_FALSE(log->regular);
  testing::internal::CaptureStderr();
  add(3);
  frame_log_flush(*log);
  // Frames added after the failure, and the flush after them, must be dropped silently: the
  // captured text holds one message.
  add(5000);
  frame_log_flush(*log);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "log: write failed (No space left on device): the log stops after 0 frames, the test goes on\n");
  EXPECT_FALSE(frame_log_active(log.get()));
  EXPECT_EQ(log->failure, ENOSPC);
  auto report = std::make_unique<burnin_report>();
  frame_log_fill_report(*log, report.get());
  EXPECT_TRUE(report->log_asked);
  EXPECT_EQ(report->log_frames, 0u);
  EXPECT_STREQ(report->log_stopped, "No space left on device");
}

TEST_F(FrameLog, ABlockCutShortIsTakenBackToTheLastWholeLine) {
  // A file size limit cuts a write short, then refuses the next, as a disk that fills does.
  const std::string path = dir + "/frames.log";
  char err[512];
  ASSERT_EQ(frame_log_open(*log, path.c_str(), err, sizeof(err)), 0) << err;
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // A write beyond the limit raises SIGXFSZ, which would end the process; when ignored, the write
  // fails with EFBIG instead.
  signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again. The first block fits below it and the second does not.
  const struct rlimit limit = {FRAME_LOG_BUFFER_SIZE + 1000, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  testing::internal::CaptureStderr();
  // 3000 lines of 46 bytes are 138000 bytes. They must exceed the limit for a write to fail, so a
  // much larger buffer would need more frames here.
  add(3000);
  frame_log_flush(*log);
  const std::string said = testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &before);
  const std::string text = read(path);
  ASSERT_FALSE(text.empty());
  // A remainder of 0 means no partial line was left behind by the shortened write.
  EXPECT_EQ(text.size() % LINE.size(), 0u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(log->lines, text.size() / LINE.size());
  EXPECT_EQ(said, "log: write failed (File too large): the log stops after " + std::to_string(log->lines) +
                      " frames, the test goes on\n");
}

TEST(FrameLogStamp, TakenFromTheControlRecordTheKernelSent) {
  alignas(struct cmsghdr) char control[256];
  struct stamp_case {
    const char* what;
    int type;
    bool present;
  };
  const stamp_case cases[] = {
      {"receive stamp, microseconds", SCM_TIMESTAMP, true},
      {"receive stamp, nanoseconds", SCM_TIMESTAMPNS, true},
      {"transmit confirmation's software stamp", SCM_TIMESTAMPING, true},
      {"no stamp", 0, false},
  };
  for (const stamp_case& c : cases) {
    memset(control, 0, sizeof(control));
    struct msghdr msg = {};
    msg.msg_control = control;
    msg.msg_controllen = 0;
    if (c.present) {
      struct cmsghdr* h = reinterpret_cast<struct cmsghdr*>(control);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = c.type;
      size_t len;
      if (c.type == SCM_TIMESTAMP) {
        const struct timeval tv = {1798872488, 838611};
        memcpy(CMSG_DATA(h), &tv, len = sizeof(tv));
      } else if (c.type == SCM_TIMESTAMPNS) {
        // 838611999 ns must give 838611 us: the rest is cut, where rounding would give 838612.
        const struct timespec ts = {1798872488, 838611999};
        memcpy(CMSG_DATA(h), &ts, len = sizeof(ts));
      } else {
        // The kernel sends three times in this record, the software stamp first; the other two are
        // zero here.
        const struct timespec ts[3] = {{1798872488, 838611000}, {0, 0}, {0, 0}};
        memcpy(CMSG_DATA(h), ts, len = sizeof(ts));
      }
      // The record's own length leaves out trailing padding, while the space it takes in the
      // buffer includes it.
      h->cmsg_len = CMSG_LEN(len);
      msg.msg_controllen = CMSG_SPACE(len);
    }
    uint64_t sec = 0;
    uint32_t usec = 0;
    EXPECT_EQ(log_stamp_from_control(&msg, &sec, &usec), c.present) << c.what;
    if (!c.present) continue;
    EXPECT_EQ(sec, 1798872488u) << c.what;
    EXPECT_EQ(usec, 838611u) << c.what;
  }
}

}  // namespace
