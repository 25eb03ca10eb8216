#include "bringup/reconcile.h"

#include "bringup/bringup.h"
#include "canlink/canlink.h"
#include "driver/config.h"

uint32_t kbps_to_bps(int32_t kbps) { return static_cast<uint32_t>(kbps) * 1000u; }

bool reset_needed(const char* name, int32_t bitrate_kbps, int32_t fd_bitrate_kbps,
                  const link_reading& read, FILE* out) {
  bool reset = false;
  if (!read.bittiming_ok) {
    fprintf(out, "can't get %s bittiming, resetting\n", name);
    reset = true;
  }
  if (read.bitrate != kbps_to_bps(bitrate_kbps)) {
    reset = true;
    fprintf(out, "bt.bitrate: %d, force: %d\n", static_cast<int>(read.bitrate), 1);
  }
  if (fd_bitrate_kbps != 0) {
    if (!read.fd_bittiming_ok) {
      fprintf(out, "can't get %s fd bittiming, resetting\n", name);
      reset = true;
    } else if (read.fd_bitrate != kbps_to_bps(fd_bitrate_kbps)) {
      reset = true;
      fprintf(out, "dbt.bitrate: %d, force: %d\n", static_cast<int>(read.fd_bitrate), 1);
    }
  }
  if (!read.state_ok || read.state > CAN_STATE_ERROR_PASSIVE) reset = true;
  return reset;
}

void adjust_ctrlmode(struct can_ctrlmode* cm) {
  if (cm->mask & CAN_CTRLMODE_LISTENONLY) cm->flags &= ~static_cast<uint32_t>(CAN_CTRLMODE_LISTENONLY);
  if (cm->mask & CAN_CTRLMODE_ONE_SHOT) cm->flags &= ~static_cast<uint32_t>(CAN_CTRLMODE_ONE_SHOT);
  if (cm->mask & CAN_CTRLMODE_BERR_REPORTING) cm->flags |= CAN_CTRLMODE_BERR_REPORTING;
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

static int reset_link(const char* name, const link_reading& read) {
  printf("%s current bitrate %d, change to %d\n", name, static_cast<int>(read.bitrate),
         static_cast<int>(kbps_to_bps(can_bitrate)));
  if (can_fd_bitrate != 0)
    printf("%s current fd_bitrate %d, change to %d\n", name, static_cast<int>(read.fd_bitrate),
           static_cast<int>(kbps_to_bps(can_fd_bitrate)));
  if (can_do_stop(name) != 0) {
    printf("can't can_do_stop %s\n", name);
    return -1;
  }
  struct can_ctrlmode cm = {};
  if (can_get_ctrlmode(name, &cm) != 0) {
    printf("can't can_get_ctrlmode %s\n", name);
    return -1;
  }
  adjust_ctrlmode(&cm);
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

  link_reading read = {};
  struct can_bittiming bt = {};
  read.bittiming_ok = can_get_bittiming(name, &bt) == 0;
  read.bitrate = bt.bitrate;
  if (can_fd_bitrate != 0) {
    struct can_bittiming dbt = {};
    read.fd_bittiming_ok = can_get_fd_bittiming(name, &dbt) == 0;
    read.fd_bitrate = dbt.bitrate;
  }
  read.state_ok = can_get_state(name, &read.state) == 0;

  if (reset_needed(name, can_bitrate, can_fd_bitrate, read, stdout) && reset_link(name, read) != 0)
    return -1;
  if (can_do_start(name) != 0) {
    printf("can't can_do_start %s\n", name);
    return -1;
  }
  return 0;
}
