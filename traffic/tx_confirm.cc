#include "traffic/tx_confirm.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/errqueue.h>
#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "core/clocks.h"
#include "core/console.h"
#include "traffic/control_data.h"
#include "traffic/device.h"
#include "traffic/frame_log.h"
#include "traffic/socket_memory.h"
#include "traffic/tx_sequence.h"

namespace {

// Bounds one drain, so a flood of confirmations cannot hold off the key test and the reports.
constexpr int CONFIRM_DRAIN_MAX = 1024;
constexpr int64_t SETTLE_IDLE_US = 2000000;
constexpr int SETTLE_POLL_MS = 100;
// Frames in flight never confirmed (dropped in a bus-off) would otherwise lengthen every sleep.
// The kernel's default send buffer holds 256 packets of 256 bytes, so at least 256 frames when
// full: the queue keeps half of them after the longest sleep.
constexpr uint64_t FULL_WAIT_MAX_FRAMES = 128;

bool driver_stamps_transmits(int sock, const char* ifname) {
  struct ethtool_ts_info info = {};
  info.cmd = ETHTOOL_GET_TS_INFO;
  struct ifreq ifr = {};
  if (strlen(ifname) >= sizeof(ifr.ifr_name)) return false;
  memcpy(ifr.ifr_name, ifname, strlen(ifname));
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  if (ioctl(sock, SIOCETHTOOL, &ifr) != 0) return false;
  return (info.so_timestamping & SOF_TIMESTAMPING_TX_SOFTWARE) != 0;
}

// With net.core.tstamp_allow_data at 0 the kernel hands stamps back without the frame's bytes
// to a process lacking CAP_NET_RAW, and the frame could not be told from the others.
bool stamps_carry_frames() {
  FILE* f = fopen("/proc/sys/net/core/tstamp_allow_data", "re");
  if (f == nullptr) return true;
  int allowed = 1;
  if (fscanf(f, "%d", &allowed) != 1) allowed = 1;
  fclose(f);
  return allowed != 0;
}

// Bytes of the socket's frames the kernel still holds: queued, or in the driver until sent.
int64_t bytes_in_flight(int sock) {
  uint32_t bytes;
  return socket_meminfo(sock, SK_MEMINFO_WMEM_ALLOC, &bytes) ? bytes : -1;
}

// Throws away what reached the socket before its filters were closed.
void discard_received(int sock) {
  struct canfd_frame frame;
  while (recv(sock, &frame, sizeof(frame), MSG_DONTWAIT) >= 0) {
  }
}

}  // namespace

int tx_stamp_flags(const tx_settings& s) {
  // The stamp alone queues each frame the driver took on the error queue; the reporting flag adds
  // a time record to every one of them.
  return SOF_TIMESTAMPING_TX_SOFTWARE | (s.stamp_times ? SOF_TIMESTAMPING_SOFTWARE : 0);
}

bool tx_confirm_enable(int sock, const tx_settings& s) {
  if (!driver_stamps_transmits(sock, s.device) || !stamps_carry_frames()) return false;
  // Frames and error frames from the bus would share the receive buffer with the confirmations,
  // and a full buffer drops confirmations: this socket only sends.
  can_err_mask_t no_errors = 0;
  if (setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) != 0 ||
      setsockopt(sock, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &no_errors, sizeof(no_errors)) != 0)
    return false;
  const int flags = tx_stamp_flags(s);
  if (setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) != 0) return false;
  discard_received(sock);
  return true;
}

bool tx_is_confirmation(const struct msghdr* msg) {
  if ((msg->msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return false;
  const unsigned char* data =
      control_record(msg, SOL_CAN_RAW, SCM_CAN_RAW_ERRQUEUE, sizeof(struct sock_extended_err));
  if (data == nullptr) return false;
  struct sock_extended_err ee;
  memcpy(&ee, data, sizeof(ee));
  return ee.ee_errno == ENOMSG && ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee.ee_info == SCM_TSTAMP_SND;
}

int tx_confirm_record(const tx_run* run, const void* frame, size_t len) {
  if (len != static_cast<size_t>(run->frame_size)) return -1;
  struct canfd_frame f;
  memcpy(&f, frame, len);
  // Record k carries identifier sender_id + k, cut to the frame's identifier width.
  const canid_t mask = (f.can_id & CAN_EFF_FLAG) != 0 ? CAN_EFF_MASK : CAN_SFF_MASK;
  const uint32_t k = ((f.can_id & mask) - run->settings.sender_id) & mask;
  if (k >= static_cast<uint32_t>(run->groups * MAX_SET)) return -1;
  const struct canfd_frame& sent = device[k].tx_frame;
  // Flags are left out: the kernel may mark a CAN FD frame as such on its way down.
  if (run->settings.sequence) return tx_sequence_carried(run, static_cast<int>(k), f) ? static_cast<int>(k) : -1;
  if (sent.can_id != f.can_id || sent.len != f.len || memcmp(sent.data, f.data, sent.len) != 0) return -1;
  return static_cast<int>(k);
}

void tx_count_confirmed(tx_run* run, int record) {
  device[record].count++;
  run->tx_count++;
}

bool tx_confirm_due(const tx_run* run, bool report_due) {
  return run->confirm && (report_due || run->written - run->written_at_drain >= TX_BURST_FRAMES);
}

int tx_confirm_drain(int sock, tx_run* run) {
  run->written_at_drain = run->written;
  tx_confirm_batch& batch = run->confirm_batch;
  int counted = 0;
  for (int read_total = 0; read_total < CONFIRM_DRAIN_MAX;) {
    for (int i = 0; i < TX_CONFIRM_BATCH; i++) {
      batch.iov[i] = {&batch.frames[i], sizeof(batch.frames[i])};
      struct msghdr& m = batch.msgs[i].msg_hdr;
      m = {};
      m.msg_iov = &batch.iov[i];
      m.msg_iovlen = 1;
      m.msg_control = batch.control[i];
      m.msg_controllen = TX_CONFIRM_CONTROL_SIZE;
    }
    int n = recvmmsg(sock, batch.msgs, TX_CONFIRM_BATCH, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n; i++) {
      if (!tx_is_confirmation(&batch.msgs[i].msg_hdr)) continue;
      int record = tx_confirm_record(run, &batch.frames[i], batch.msgs[i].msg_len);
      if (record < 0) continue;
      tx_count_confirmed(run, record);
      if (run->log != nullptr)
        frame_log_add_stamped(*run->log, &batch.msgs[i].msg_hdr, run->settings.device, batch.frames[i],
                              run->frame_size == CANFD_MTU);
      counted++;
    }
    read_total += n;
    if (n < TX_CONFIRM_BATCH) break;
  }
  return counted;
}

uint32_t tx_min_frame_ns(const struct canfd_frame& frame, bool fd, int32_t kbps, int32_t data_kbps) {
  const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
  const uint32_t data_bits = (frame.can_id & CAN_RTR_FLAG) != 0 ? 0u : 8u * frame.len;
  const uint32_t rate = kbps > 0 ? static_cast<uint32_t>(kbps) : 1000u;
  if (!fd) {
    // Start, identifier, control, CRC, acknowledge, end of frame and the pause after it.
    return ((extended ? 67u : 47u) + data_bits) * 1000000u / rate;
  }
  // Arbitration, acknowledge, end and pause at the nominal rate; the data phase (with its CRC)
  // at the data rate when the frame switches.
  const uint32_t nominal_bits = extended ? 48u : 29u;
  const uint32_t data_phase_bits = 26u + data_bits;
  const uint32_t data_rate = (frame.flags & CANFD_BRS) != 0 && data_kbps > 0 ? static_cast<uint32_t>(data_kbps) : rate;
  return nominal_bits * 1000000u / rate + data_phase_bits * 1000000u / data_rate;
}

int64_t tx_confirm_full_wait_us(const tx_run* run, uint32_t min_frame_ns) {
  uint64_t frames = (run->written - run->tx_count) / 2;
  if (frames < 1) frames = 1;
  if (frames > FULL_WAIT_MAX_FRAMES) frames = FULL_WAIT_MAX_FRAMES;
  return static_cast<int64_t>(frames * min_frame_ns / 1000);
}

void tx_confirm_settle(int sock, tx_run* run) {
  struct timeval idle;
  time_start(&idle);
  int64_t last_in_flight = -2;
  for (;;) {
    const int counted = tx_confirm_drain(sock, run);
    const int64_t in_flight = bytes_in_flight(sock);
    // A frame's stamp is queued before the driver lets go of the frame: nothing in flight means
    // every stamp there will be is waiting now.
    if (in_flight <= 0) {
      tx_confirm_drain(sock, run);
      return;
    }
    if (counted > 0 || in_flight != last_in_flight) time_start(&idle);
    else if (time_stop(&idle) > SETTLE_IDLE_US) return;
    last_in_flight = in_flight;
    struct pollfd pfd = {sock, 0, 0};
    if (poll(&pfd, 1, SETTLE_POLL_MS) < 0 && errno == EINTR) {
      tx_confirm_drain(sock, run);
      return;
    }
  }
}

uint64_t tx_not_sent(const tx_run* run) { return run->confirm ? run->written - run->tx_count : 0; }

void tx_print_not_sent(FILE* out, const tx_run* run) {
  const uint64_t lost = tx_not_sent(run);
  if (lost == 0) return;
  fprintf(out, "TX not sent: %" PRIu64 " frames accepted by the kernel never reached the controller\n", lost);
}
