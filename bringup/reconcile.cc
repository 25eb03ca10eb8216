#include "bringup/reconcile.h"

#include "bringup/bringup.h"
#include "canlink/canlink.h"
#include "driver/config.h"

uint32_t kbps_to_bps(int32_t kbps) { return static_cast<uint32_t>(kbps) * 1000u; }

bool nominal_needs_reset(const char* name, bool ok, uint32_t bitrate, int32_t bitrate_kbps, FILE* out) {
  if (!ok) fprintf(out, "can't get %s bittiming, resetting\n", name);
  if (bitrate != kbps_to_bps(bitrate_kbps)) {
    fprintf(out, "bt.bitrate: %d, force: %d\n", static_cast<int>(bitrate), 1);
    return true;
  }
  return !ok;
}

bool data_needs_reset(const char* name, bool ok, uint32_t fd_bitrate, int32_t fd_bitrate_kbps,
                      FILE* out) {
  if (!ok) {
    fprintf(out, "can't get %s fd bittiming, resetting\n", name);
    return true;
  }
  if (fd_bitrate != kbps_to_bps(fd_bitrate_kbps)) {
    fprintf(out, "dbt.bitrate: %d, force: %d\n", static_cast<int>(fd_bitrate), 1);
    return true;
  }
  return false;
}

bool state_needs_reset(bool ok, uint32_t state) { return !ok || state > CAN_STATE_ERROR_PASSIVE; }

struct can_ctrlmode reset_ctrlmode(const struct can_ctrlmode_info& info) {
  // The kernel leaves the mask word of its reply 0: only the supported modes say what a
  // controller can change.
  uint32_t changeable = info.supported_known ? info.supported : info.cm.mask;
  struct can_ctrlmode cm = info.cm;
  if (changeable & CAN_CTRLMODE_LISTENONLY) cm.flags &= ~static_cast<uint32_t>(CAN_CTRLMODE_LISTENONLY);
  if (changeable & CAN_CTRLMODE_ONE_SHOT) cm.flags &= ~static_cast<uint32_t>(CAN_CTRLMODE_ONE_SHOT);
  if (changeable & CAN_CTRLMODE_BERR_REPORTING) cm.flags |= CAN_CTRLMODE_BERR_REPORTING;
  // The kernel applies only the flags the mask names, and refuses a mask with modes the
  // controller lacks.
  if (info.supported_known) cm.mask = cm.flags ^ info.cm.flags;
  return cm;
}

// Keeps the interface as it is and adopts its rates for the rest of the run.
static int keep_system_rates(const char* name) {
  struct can_bittiming bt = {};
  struct can_bittiming dbt = {};
  if (can_get_bittiming(name, &bt) != 0) printf("can't get %s bittiming, resetting\n", name);
  if (can_get_fd_bittiming(name, &dbt) != 0) printf("can't get %s fd bittiming, resetting\n", name);
  can_bitrate = static_cast<int32_t>(bt.bitrate / 1000u);
  can_fd_bitrate = static_cast<int32_t>(dbt.bitrate / 1000u);
  printf("canbus maintain system rate, dont change\n");
  printf("can_bitrate: %d, can_fd_bitrate: %d\n", can_bitrate, can_fd_bitrate);
  return 0;
}

static int reset_link(const char* name, uint32_t bitrate, uint32_t fd_bitrate) {
  printf("%s current bitrate %d, change to %d\n", name, static_cast<int>(bitrate),
         static_cast<int>(kbps_to_bps(can_bitrate)));
  if (can_fd_bitrate != 0)
    printf("%s current fd_bitrate %d, change to %d\n", name, static_cast<int>(fd_bitrate),
           static_cast<int>(kbps_to_bps(can_fd_bitrate)));
  if (can_do_stop(name) != 0) {
    printf("can't can_do_stop %s\n", name);
    return -1;
  }
  struct can_ctrlmode_info info = {};
  if (can_get_ctrlmode_info(name, &info) != 0) {
    printf("can't can_get_ctrlmode %s\n", name);
    return -1;
  }
  struct can_ctrlmode cm = reset_ctrlmode(info);
  if (can_set_ctrlmode(name, &cm) != 0) {
    printf("can't can_set_ctrlmode %s\n", name);
    return -1;
  }
  if (can_fd_bitrate != 0) {
    if (can_set_fd_bitrate(name, kbps_to_bps(can_bitrate), kbps_to_bps(can_fd_bitrate)) != 0) {
      printf("can't can_set_fd_bitrate %s\n", name);
      return -1;
    }
  } else if (can_set_bitrate(name, kbps_to_bps(can_bitrate)) != 0) {
    printf("can't can_set_bitrate %s\n", name);
    return -1;
  }
  return 0;
}

int reconcile_canbus(const char* name) {
  if (can_bitrate == 0) return keep_system_rates(name);

  // Each read is reported before the next one is made, so its own diagnostics stay beside it.
  struct can_bittiming bt = {};
  bool ok = can_get_bittiming(name, &bt) == 0;
  bool reset = nominal_needs_reset(name, ok, bt.bitrate, can_bitrate, stdout);
  struct can_bittiming dbt = {};
  if (can_fd_bitrate != 0) {
    ok = can_get_fd_bittiming(name, &dbt) == 0;
    reset |= data_needs_reset(name, ok, dbt.bitrate, can_fd_bitrate, stdout);
  }
  uint32_t state = 0;
  ok = can_get_state(name, &state) == 0;
  reset |= state_needs_reset(ok, state);

  if (reset && reset_link(name, bt.bitrate, dbt.bitrate) != 0) return -1;
  if (can_do_start(name) != 0) {
    printf("can't can_do_start %s\n", name);
    return -1;
  }
  return 0;
}
