/*
 * Walks the control records of a received message to the first that matches level, type and
 * minimum length, bounding each step by the bytes left.
 */
#include "traffic/control_data.h"

#include <cstring>

const unsigned char* control_record(const struct msghdr* msg, int level, int type, size_t min_len) {
  const unsigned char* base = static_cast<const unsigned char*>(msg->msg_control);
  const size_t size = base == nullptr ? 0 : msg->msg_controllen;
  size_t off = 0;
  while (size - off >= sizeof(struct cmsghdr)) {
    struct cmsghdr h;
    memcpy(&h, base + off, sizeof(h));
    if (h.cmsg_len < CMSG_LEN(0) || h.cmsg_len > size - off) return nullptr;
    if (h.cmsg_level == level && h.cmsg_type == type && h.cmsg_len - CMSG_LEN(0) >= min_len)
      return base + off + CMSG_LEN(0);
    const size_t step = CMSG_ALIGN(h.cmsg_len);
    // Checked before off grows, so size - off cannot wrap below zero.
    if (step >= size - off) return nullptr;
    off += step;
  }
  return nullptr;
}
