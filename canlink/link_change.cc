/*
 * Changes CAN interface settings by building one netlink message per call and sending it on a
 * short-lived socket. Each setter describes its change in a link_change, which set_link passes
 * down with a state: the name becomes an index, the headers are filled in, and the settings
 * present are appended as nested attributes. The records are only pointed to, so they must live
 * until set_link returns, which lets setters keep them on their stack. Settings that are absent
 * are left out of the message.
 */
#include "canlink/link_change.h"

#include <linux/if_link.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "canlink/canlink.h"
#include "canlink/netlink.h"

namespace {

// Opens a nest at the aligned end of the message; its length is patched by close_nest.
size_t open_nest(nl_link_request* req, int type) {
  // An offset rather than a pointer, because close_nest needs it to work out the length.
  size_t start = NLMSG_ALIGN(req->n.nlmsg_len);
  addattr_l(&req->n, sizeof *req, type, nullptr, 0);
  return start;
}

// The nest reaches from start to the present end of the message, so close it before appending
// anything that lies outside it. With only restart_now set, the outer nest starts at 32, the inner
// at 44 and the message ends at 56: the lengths become 12 for the inner and 24 for the outer.
void close_nest(nl_link_request* req, size_t start) {
  auto len = static_cast<unsigned short>(NLMSG_ALIGN(req->n.nlmsg_len) - start);
  memcpy(reinterpret_cast<char*>(req) + start + offsetof(struct rtattr, rta_len), &len,
         sizeof len);
}

void append_can_nest(nl_link_request* req, const link_change* lc) {
  size_t linkinfo = open_nest(req, IFLA_LINKINFO);
  // Length 3 sends the kind without its terminating zero.
  addattr_l(&req->n, sizeof *req, IFLA_INFO_KIND, "can", 3);
  size_t data = open_nest(req, IFLA_INFO_DATA);
  if (lc->restart_ms || lc->autorestart_off)
    addattr32(&req->n, LINK_ATTR_SPACE, IFLA_CAN_RESTART_MS, lc->restart_ms);
  if (lc->restart_now) addattr32(&req->n, LINK_ATTR_SPACE, IFLA_CAN_RESTART, 1);
  if (lc->bittiming)
    addattr_l(&req->n, LINK_ATTR_SPACE, IFLA_CAN_BITTIMING, lc->bittiming,
              sizeof *lc->bittiming);
  if (lc->fd_bittiming)
    addattr_l(&req->n, LINK_ATTR_SPACE, IFLA_CAN_DATA_BITTIMING, lc->fd_bittiming,
              sizeof *lc->fd_bittiming);
  if (lc->ctrlmode)
    addattr_l(&req->n, LINK_ATTR_SPACE, IFLA_CAN_CTRLMODE, lc->ctrlmode, sizeof *lc->ctrlmode);
  close_nest(req, data);
  close_nest(req, linkinfo);
}

}  // namespace

int build_link_change(nl_link_request* req, int ifindex, uint8_t state, const link_change* lc) {
  // Also clears the attribute space, so padding between attributes carries no leftover stack bytes
  // to the kernel.
  memset(req, 0, sizeof *req);
  req->n.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
  req->n.nlmsg_type = RTM_NEWLINK;
  // NLM_F_ACK asks for an answer on success too, not just on an error.
  req->n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req->i.ifi_family = AF_UNSPEC;
  req->i.ifi_index = ifindex;
  switch (state) {
    case LINK_STATE_KEEP:
      break;
    case LINK_STATE_UP:
      // ifi_change names the flags to alter and ifi_flags gives their new values. KEEP leaves both
      // 0, so the interface stays up or down as it was.
      req->i.ifi_change |= IFF_UP;
      req->i.ifi_flags |= IFF_UP;
      break;
    case LINK_STATE_DOWN:
      req->i.ifi_change |= IFF_UP;
      req->i.ifi_flags &= ~IFF_UP;
      break;
    default:
      fprintf(stderr, "unknown state\n");
      return -1;
  }
  // Plain start and stop pass null and send the headers alone.
  if (lc) append_can_nest(req, lc);
  return 0;
}

int do_set_nl_link(int fd, uint8_t state, const char* name, const link_change* lc) {
  unsigned ifindex = if_nametoindex(name);
  if (ifindex == 0) {
    fprintf(stderr, "Cannot find device \"%s\"\n", name);
    return -1;
  }
  nl_link_request req;
  if (build_link_change(&req, static_cast<int>(ifindex), state, lc) < 0) return -1;
  return send_mod_request(fd, &req.n);
}

int set_link(const char* name, uint8_t state, const link_change* lc) {
  int fd = open_nl_sock();
  if (fd < 0) return -1;
  int result = do_set_nl_link(fd, state, name, lc);
  close(fd);
  return result;
}

int can_do_start(const char* name) { return set_link(name, LINK_STATE_UP, nullptr); }

int can_do_stop(const char* name) { return set_link(name, LINK_STATE_DOWN, nullptr); }

// Both conditions are queried first so that a refusal can say which one failed. A manual restart
// makes sense only for a controller in bus-off whose automatic restart is off.
int can_do_restart(const char* name) {
  uint32_t state;
  if (can_get_state(name, &state) < 0) {
    fprintf(stderr, "cannot get bustate, something is seriously wrong\n");
    return -1;
  }
  if (state != CAN_STATE_BUS_OFF) {
    fprintf(stderr, "Device is not in BUS_OFF, no use to restart\n");
    return -1;
  }
  uint32_t restart_ms;
  if (can_get_restart_ms(name, &restart_ms) < 0) {
    fprintf(stderr, "cannot get restart_ms, something is seriously wrong\n");
    return -1;
  }
  if (restart_ms != 0) {
    fprintf(stderr, "auto restart with %ums interval is turned on, no use to restart\n",
            restart_ms);
    return -1;
  }
  link_change lc = {};
  lc.restart_now = true;
  return set_link(name, LINK_STATE_KEEP, &lc);
}

int can_set_restart_ms(const char* name, uint32_t restart_ms) {
  link_change lc = {};
  lc.restart_ms = restart_ms;
  // 100 is sent because it is not zero; 0 is sent because this flag is set, and turns automatic
  // restart off.
  lc.autorestart_off = restart_ms == 0;
  return set_link(name, LINK_STATE_KEEP, &lc);
}

int can_set_ctrlmode(const char* name, struct can_ctrlmode* cm) {
  link_change lc = {};
  lc.ctrlmode = cm;
  return set_link(name, LINK_STATE_KEEP, &lc);
}

int can_set_bittiming(const char* name, struct can_bittiming* bt) {
  link_change lc = {};
  lc.bittiming = bt;
  return set_link(name, LINK_STATE_KEEP, &lc);
}

int can_set_fd_bittiming(const char* name, struct can_bittiming* dbt) {
  link_change lc = {};
  lc.fd_bittiming = dbt;
  return set_link(name, LINK_STATE_KEEP, &lc);
}

// The other timing fields stay 0, which leaves the kernel to calculate them from the bit rate.
int can_set_bitrate(const char* name, uint32_t bitrate) {
  struct can_bittiming bt = {};
  bt.bitrate = bitrate;
  return can_set_bittiming(name, &bt);
}

// sample_point is in tenths of a percent: 875 means 87.5 %.
int can_set_bitrate_samplepoint(const char* name, uint32_t bitrate, uint32_t sample_point) {
  struct can_bittiming bt = {};
  bt.bitrate = bitrate;
  bt.sample_point = sample_point;
  return can_set_bittiming(name, &bt);
}

int can_set_fd_bitrate(const char* name, uint32_t bitrate, uint32_t data_bitrate) {
  struct can_bittiming bt = {};
  bt.bitrate = bitrate;
  struct can_bittiming dbt = {};
  dbt.bitrate = data_bitrate;
  struct can_ctrlmode cm = {};
  // mask selects the modes to change and flags gives their values, so FD is switched on and the
  // other modes are untouched.
  cm.mask = CAN_CTRLMODE_FD;
  cm.flags = CAN_CTRLMODE_FD;
  link_change lc = {};
  lc.bittiming = &bt;
  // A data bit rate of 0 leaves the data timing out of the message instead of sending a zero
  // record.
  lc.fd_bittiming = data_bitrate ? &dbt : nullptr;
  lc.ctrlmode = &cm;
  return set_link(name, LINK_STATE_KEEP, &lc);
}

// Sends the data timing alone; FD mode itself is not switched here.
int can_set_fd_bitrate_samplepoint(const char* name, uint32_t data_bitrate,
                                   uint32_t sample_point) {
  struct can_bittiming dbt = {};
  dbt.bitrate = data_bitrate;
  dbt.sample_point = sample_point;
  return can_set_fd_bittiming(name, &dbt);
}

int can_set_timing_and_modes(const char* name, struct can_bittiming* bt, struct can_bittiming* dbt,
                             struct can_ctrlmode* cm) {
  link_change lc = {};
  lc.bittiming = bt;
  lc.fd_bittiming = dbt;
  lc.ctrlmode = cm;
  return set_link(name, LINK_STATE_KEEP, &lc);
}
