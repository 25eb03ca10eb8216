// The least an exact sender does: batches of frames with sendmmsg, the driver's software transmit
// stamps without their time, read back 64 at a time from the error queue with recvmmsg (its
// receive buffer large enough that no stamp is dropped), one count per confirmation. What the
// transmit test spends above this is its own.
//
//   tx_floor IFACE KBPS SECONDS
//
// Sends 8-byte frames with identifier 0x123 until SECONDS pass (or SIGINT/SIGTERM), collects the
// confirmations of what is still queued, then prints "sent N confirmed M" and exits 0. A full
// socket is slept on for the time half the frames in flight take on a bus of KBPS (at most 128
// frames: the kernel wakes a writer at half too), a full device queue for a batch's time, so
// each wake-up sends many frames.
#include <errno.h>
#include <time.h>  // before linux/errqueue.h, which uses struct timespec
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BATCH 4
#define READ 64
// Bits of an 8-byte classic frame with its stuff bits and the pause after it.
#define FRAME_BITS 125L
#define MAX_WAIT_FRAMES 128L
#define RCVBUF (8 << 20)

namespace {

volatile sig_atomic_t stop;

void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct mmsghdr msgs[READ];
struct iovec iov[READ];
struct can_frame frames[READ];
char control[READ][128];

long drain(int sock) {
  long confirmed = 0;
  for (;;) {
    for (int i = 0; i < READ; i++) {
      iov[i].iov_base = &frames[i];
      iov[i].iov_len = sizeof(frames[i]);
      memset(&msgs[i].msg_hdr, 0, sizeof(msgs[i].msg_hdr));
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
    }
    int n = recvmmsg(sock, msgs, READ, MSG_ERRQUEUE | MSG_DONTWAIT, NULL);
    if (n <= 0) return confirmed;
    for (int i = 0; i < n; i++) {
      for (struct cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != NULL; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level != SOL_CAN_RAW || c->cmsg_type != SCM_CAN_RAW_ERRQUEUE) continue;
        struct sock_extended_err ee;
        memcpy(&ee, CMSG_DATA(c), sizeof(ee));
        if (ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && ee.ee_info == SCM_TSTAMP_SND) confirmed++;
      }
    }
    if (n < READ) return confirmed;
  }
}

void nap(long ns) {
  struct timespec t = {ns / 1000000000L, ns % 1000000000L};
  nanosleep(&t, NULL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || atol(argv[2]) <= 0) {
    fprintf(stderr, "usage: tx_floor IFACE KBPS SECONDS\n");
    return 2;
  }
  const long frame_ns = FRAME_BITS * 1000000L / atol(argv[2]);
  const double seconds = atof(argv[3]);
  int sock = socket(PF_CAN, SOCK_RAW, CAN_RAW);
  struct sockaddr_can addr = {};
  addr.can_family = AF_CAN;
  addr.can_ifindex = static_cast<int>(if_nametoindex(argv[1]));
  if (sock < 0 || addr.can_ifindex == 0 || bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    perror("tx_floor");
    return 1;
  }
  // The stamps wait on the error queue, which the receive buffer bounds: a full one drops them,
  // and a dropped stamp is a frame not counted. Room for a whole sleep's worth and far more, as
  // the transmit test has; forced past rmem_max where the sender may.
  int rcvbuf = RCVBUF;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0 &&
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0) {
    perror("tx_floor: SO_RCVBUF");
    return 1;
  }
  // No local copies of its own frames: as the transmit test and cangen -x, it only sends.
  int loopback = 0;
  can_err_mask_t no_errors = 0;
  int flags = SOF_TIMESTAMPING_TX_SOFTWARE;
  if (setsockopt(sock, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &loopback, sizeof(loopback)) != 0 ||
      setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, NULL, 0) != 0 ||
      setsockopt(sock, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &no_errors, sizeof(no_errors)) != 0 ||
      setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) != 0) {
    perror("tx_floor: setsockopt");
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  struct can_frame out[BATCH];
  struct iovec out_iov[BATCH];
  struct mmsghdr out_msgs[BATCH];
  memset(out_msgs, 0, sizeof(out_msgs));
  for (int i = 0; i < BATCH; i++) {
    memset(&out[i], 0, sizeof(out[i]));
    out[i].can_id = 0x123;
    out[i].len = 8;
    memset(out[i].data, 0x11 * (i + 1), 8);
    out_iov[i].iov_base = &out[i];
    out_iov[i].iov_len = sizeof(out[i]);
    out_msgs[i].msg_hdr.msg_iov = &out_iov[i];
    out_msgs[i].msg_hdr.msg_iovlen = 1;
  }

  long sent = 0, confirmed = 0, sent_at_drain = 0;
  const double end = now_s() + seconds;
  while (!stop && now_s() < end) {
    int n = sendmmsg(sock, out_msgs, BATCH, MSG_DONTWAIT);
    if (n > 0) sent += n;
    // A batch cut short says nothing of why: the next call's error does.
    const bool full = n < 0;
    if (full) {
      const int err = errno;
      if (err != ENOBUFS && err != EAGAIN && err != EINTR) {
        perror("tx_floor: sendmmsg");
        return 1;
      }
      long frames = BATCH;
      if (err == EAGAIN) {
        frames = (sent - confirmed) / 2;
        if (frames > MAX_WAIT_FRAMES) frames = MAX_WAIT_FRAMES;
        if (frames < 1) frames = 1;
      }
      nap(frames * frame_ns);
    }
    // One read takes what a sleep let go out, or the last READ frames' worth.
    if (full || sent - sent_at_drain >= READ) {
      sent_at_drain = sent;
      confirmed += drain(sock);
    }
  }
  // What is still queued goes out: collect until a second passes without a confirmation.
  for (double quiet = now_s(); now_s() - quiet < 1.0;) {
    long more = drain(sock);
    if (more > 0) quiet = now_s();
    confirmed += more;
    struct pollfd p = {sock, 0, 0};
    poll(&p, 1, 50);
  }
  printf("sent %ld confirmed %ld\n", sent, confirmed);
  return 0;
}
