// rtnetlink transport of link control: the socket, attribute building and indexing, the
// acknowledged change exchange and the dump request. Every exchange opens its own socket.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Socket buffer sizes asked for; failures to set them are ignored.
constexpr int NL_SOCK_BUF_SIZE = 32768;
// Receive buffer of the change exchange.
constexpr size_t NL_ACK_BUF_SIZE = 16384;

int open_nl_sock();

// Appends at the aligned end of message n. Fails, leaving n unchanged, when the new total would
// pass maxlen.
int addattr32(struct nlmsghdr* n, size_t maxlen, int type, uint32_t data);
// alen 0 appends a bare header: the start of a nest whose length is patched later.
int addattr_l(struct nlmsghdr* n, size_t maxlen, int type, const void* data, int alen);

// Sends n (with NLM_F_ACK added) and waits for the kernel's acknowledgement or refusal.
// 0 on acknowledgement; -1 otherwise, with errno holding the kernel's error code when it refused.
int send_mod_request(int fd, struct nlmsghdr* n);
int send_dump_request(int fd, int family, int type);

// Indexes a run of len bytes of attributes into tb[0..max]. The slots point into the caller's
// buffer and are only valid while it is. Type bits named in ignored_flags (NLA_F_NESTED, with
// which newer kernel code marks a nest) are left out of the type an attribute is indexed by.
void parse_rtattr(const struct rtattr* tb[], int max, const struct rtattr* rta, int len,
                  unsigned short ignored_flags = 0);

// Attribute headers and payloads are read by copy: the receive buffer holds bytes, not objects.
inline struct rtattr rta_header(const struct rtattr* rta) {
  struct rtattr h;
  std::memcpy(&h, rta, sizeof h);
  return h;
}
inline const char* rta_payload(const struct rtattr* rta) {
  return reinterpret_cast<const char*>(rta) + RTA_LENGTH(0);
}
inline int rta_payload_len(const struct rtattr* rta) {
  return static_cast<int>(rta_header(rta).rta_len) - static_cast<int>(RTA_LENGTH(0));
}
// Copies the first size bytes of the payload into out. A shorter payload copies nothing and
// returns false, so a record is never filled from bytes past its attribute.
bool rta_copy(const struct rtattr* rta, void* out, size_t size);

// What one received buffer of a change exchange says.
enum class ack_walk { ack, refused, broken, need_more };
// Walks the messages of one receive (len bytes, the receive's msg_flags) up to the first error
// message and prints the reports of a refusal or a broken reply. On ack and refused errno holds
// the kernel's code (0 for ack).
ack_walk walk_ack_reply(const char* buf, size_t len, int msg_flags);
