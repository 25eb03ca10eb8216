/*
 * Tries a line as a frame first, then as a command; frames join the queue, commands change the
 * controller's state, and unknown text is counted.
 */
#include "lab/busemu/adapter.h"

#include <algorithm>

namespace busemu {

namespace {

constexpr uint32_t kSlcanBitrates[] = {10000,  20000,  50000,  100000, 125000,
                                       250000, 500000, 800000, 1000000};

}  // namespace

void handle_kernel_line(Controller& c, const std::string& line, int64_t now) {
  Frame f;
  if (parse_frame(line, f)) {
    if (!c.open || c.listen_only) {
      c.discarded++;
      return;
    }
    // The frame keeps the bit rate in force now, so a later S command leaves queued frames alone.
    c.queue.push_back({f, now, c.bitrate});
    return;
  }
  if (line == "C") {
    c.open = false;
  } else if (line == "O") {
    c.open = true;
    c.listen_only = false;
  } else if (line == "L") {
    c.open = true;
    c.listen_only = true;
  } else if (line.size() == 2 && line[0] == 'S' && line[1] >= '0' && line[1] <= '8') {
    c.bitrate = kSlcanBitrates[line[1] - '0'];
  } else if (!line.empty()) {
    c.unknown++;
  }
}

void take_lines(Controller& c, int64_t now) {
  // Commands also wait while the queue is full, which keeps them in order with the frames around
  // them.
  while (c.queue.size() < kQueueFrames) {
    size_t end = c.in.find('\r');
    if (end == std::string::npos) return;
    std::string line = c.in.substr(0, end);
    c.in.erase(0, end + 1);
    handle_kernel_line(c, line, now);
  }
}

bool wants_read(const Controller& c) {
  size_t lines = size_t(std::count(c.in.begin(), c.in.end(), '\r'));
  // Every CR counts as a frame, even a command's, so this may stop reading early.
  return c.queue.size() + lines < kQueueFrames && c.in.size() < kReadAhead;
}

}  // namespace busemu
