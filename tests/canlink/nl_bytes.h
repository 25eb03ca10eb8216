// Netlink messages laid out byte by byte as the kernel sends them, for feeding the reply walkers.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Builds messages in a growing byte vector. Opening a message or attribute pads to 4 bytes, writes
// a header with length 0 and returns its offset; closing stores the distance from there to the
// current end. A nested attribute must therefore be closed before anything outside it is added.
// Offsets stand in for pointers because growth can move the storage.
struct nl_bytes {
  std::vector<char> b;

  void put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    b.insert(b.end(), c, c + n);
  }
  void align() { b.resize(NLMSG_ALIGN(b.size())); }

  size_t open_msg(uint16_t type) {
    align();
    size_t at = b.size();
    struct nlmsghdr h = {};
    h.nlmsg_type = type;
    put(&h, sizeof h);
    return at;
  }
  // nlmsg_len is the unpadded length, like rta_len; the next message starts aligned.
  void close_msg(size_t at) { set_u32(at, static_cast<uint32_t>(b.size() - at)); }

  size_t open_link(int ifindex = 1, uint16_t type = 0, uint32_t flags = 0) {
    size_t at = open_msg(RTM_NEWLINK);
    struct ifinfomsg i = {};
    i.ifi_index = ifindex;
    i.ifi_type = type;
    i.ifi_flags = flags;
    put(&i, sizeof i);
    return at;
  }

  size_t open_attr(uint16_t type) {
    align();
    size_t at = b.size();
    struct rtattr h = {};
    h.rta_type = type;
    put(&h, sizeof h);
    return at;
  }
  void close_attr(size_t at) {
    // The field is 16 bits wide, so sizes above 65535 wrap.
    auto len = static_cast<uint16_t>(b.size() - at);
    memcpy(&b[at], &len, sizeof len);
  }
  void attr(uint16_t type, const void* p, size_t n) {
    size_t at = open_attr(type);
    put(p, n);
    close_attr(at);
  }
  template <class T>
  void attr(uint16_t type, const T& v) {
    attr(type, &v, sizeof v);
  }
  // The terminating NUL is counted: "can" gives an rta_len of 8.
  void name(const std::string& n) { attr(IFLA_IFNAME, n.c_str(), n.size() + 1); }

  void done() { close_msg(open_msg(NLMSG_DONE)); }
  void error(int code) {
    size_t at = open_msg(NLMSG_ERROR);
    struct nlmsgerr e = {};
    e.error = code;
    put(&e, sizeof e);
    close_msg(at);
  }

  // Overwrites in place, so four bytes must already exist at the offset. A message's own offset
  // addresses its nlmsg_len.
  void set_u32(size_t at, uint32_t v) { memcpy(&b[at], &v, sizeof v); }
  uint32_t u32(size_t at) const {
    uint32_t v;
    memcpy(&v, &b[at], sizeof v);
    return v;
  }
};
