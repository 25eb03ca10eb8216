#include "bringup/reconcile.h"

#include <net/if_arp.h>
#include <net/if.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "canlink/canlink.h"
#include "core/config.h"
#include "core/rate_text.h"

void bringup_note_failure(bringup_failure_line& why, FILE* stream, const char* fmt, ...) {
  char line[sizeof(why.text)];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  fprintf(stream, "%s\n", line);
  if (why.text[0] == '\0') memcpy(why.text, line, sizeof(line));
}

bool nominal_needs_reset(const char* name, bool ok, uint32_t bitrate, uint32_t asked_bps, FILE* out) {
  if (!ok) fprintf(out, "can't get %s bittiming, resetting\n", name);
  // The comparison is exact. If 300000 was asked and the controller settled on 296296, the next
  // run finds 296296 and resets again. A failed read arrives here as 0, so with a nonzero asked
  // rate both lines are printed.
  if (bitrate != asked_bps) {
    fprintf(out, "bt.bitrate: %d, force: %d\n", static_cast<int>(bitrate), 1);
    return true;
  }
  return !ok;
}

bool data_needs_reset(const char* name, bool ok, uint32_t fd_bitrate, uint32_t asked_bps, FILE* out) {
  // Returns at once, unlike the nominal check, so a failed read prints no rate line with a
  // meaningless 0.
  if (!ok) {
    fprintf(out, "can't get %s fd bittiming, resetting\n", name);
    return true;
  }
  if (fd_bitrate != asked_bps) {
    fprintf(out, "dbt.bitrate: %d, force: %d\n", static_cast<int>(fd_bitrate), 1);
    return true;
  }
  return false;
}

// The kernel numbers the states from error-active through warning and passive to bus-off, stopped
// and sleeping. The comparison therefore lets the first three pass and resets the others, so an
// interface that is down is reset even when its rates are right.
bool state_needs_reset(bool ok, uint32_t state) { return !ok || state > CAN_STATE_ERROR_PASSIVE; }

struct can_ctrlmode reset_ctrlmode(const struct can_ctrlmode_info& info) {
  // The kernel leaves the mask word of its reply 0: only the supported modes say what a
  // controller can change.
  uint32_t changeable = info.supported_known ? info.supported : info.cm.mask;
  // Starting from the flags as read keeps the modes not named below, such as CAN FD. With
  // listen-only and FD found (0x22) and all modes supported, the flags become 0x30 (FD and
  // bus-error reporting) and the mask 0x12, the two bits that differ.
  struct can_ctrlmode cm = info.cm;
  if (changeable & CAN_CTRLMODE_LISTENONLY) cm.flags &= ~static_cast<uint32_t>(CAN_CTRLMODE_LISTENONLY);
  if (changeable & CAN_CTRLMODE_ONE_SHOT) cm.flags &= ~static_cast<uint32_t>(CAN_CTRLMODE_ONE_SHOT);
  if (changeable & CAN_CTRLMODE_BERR_REPORTING) cm.flags |= CAN_CTRLMODE_BERR_REPORTING;
  // The kernel applies only the flags the mask names, and refuses a mask with modes the
  // controller lacks.
  if (info.supported_known) cm.mask = cm.flags ^ info.cm.flags;
  return cm;
}

void interface_refusal(const char* name, bool found, const struct link_identity& id,
                       const struct can_ctrlmode_info& modes, uint32_t bitrate_bps,
                       uint32_t fd_bitrate_bps, char* line, size_t size) {
  // The tests run from the most basic to the most specific, since id means something only when the
  // interface was found. An asked rate of 0 skips both rate tests, which lets a virtual CAN
  // interface through. Where the supported modes are unknown, CAN FD is not refused here and the
  // driver's answer to the change decides.
  line[0] = '\0';
  if (!found) {
    snprintf(line, size, "%s: no such interface", name);
  } else if (id.type != ARPHRD_CAN) {
    snprintf(line, size, "%s is not a CAN interface", name);
  } else if (bitrate_bps != 0 && strcmp(id.kind, "can") != 0) {
    snprintf(line, size,
             "%s has no bit rates to set (a %s interface): give bit rate 0 to use it as it is",
             name, id.kind[0] ? id.kind : "CAN");
  } else if (bitrate_bps != 0 && fd_bitrate_bps != 0 && modes.supported_known &&
             !(modes.supported & CAN_CTRLMODE_FD)) {
    char data[16];
    kbit_text(fd_bitrate_bps, data, sizeof(data));
    snprintf(line, size, "%s: its controller has no CAN FD (data bit rate %s kbit/s asked)", name,
             data);
  }
}

bool restore_timing(const struct can_bittiming& read, struct can_bittiming* out) {
  *out = {};
  if (read.tq != 0) {
    // The bitrate field stays 0 from the clearing above, so the kernel uses these segments instead
    // of calculating its own.
    out->tq = read.tq;
    out->prop_seg = read.prop_seg;
    out->phase_seg1 = read.phase_seg1;
    out->phase_seg2 = read.phase_seg2;
    out->sjw = read.sjw;
    return true;
  }
  // Controllers with a fixed list of rates report no time quantum.
  out->bitrate = read.bitrate;
  return read.bitrate != 0;
}

bool restore_ctrlmode(const struct can_ctrlmode_info& found, const struct can_ctrlmode_info& now,
                      struct can_ctrlmode* out) {
  if (!found.supported_known) return false;
  out->flags = found.cm.flags;
  // Only bits that differ are named, limited to what the controller supports, because the kernel
  // refuses others. With 0x22 found and 0x30 now in force the mask is 0x12: listen-only goes back
  // on and bus-error reporting off.
  out->mask = (found.cm.flags ^ now.cm.flags) & found.supported;
  return out->mask != 0;
}

void rate_difference(const char* name, const char* what, uint32_t asked, uint32_t set, char* line,
                     size_t size) {
  line[0] = '\0';
  // An asked rate of 0 has no meaningful difference and would divide by zero below.
  if (asked == set || asked == 0) return;
  // The conversion to double comes before the subtraction, which would wrap around in unsigned
  // arithmetic when the set rate is the lower one. For 300000 asked and 296296 set this gives
  // -3704 * 100 / 300000, printed as -1.2.
  const double percent = (static_cast<double>(set) - asked) * 100.0 / asked;
  snprintf(line, size, "%s: asked %s%u bit/s, set %u (%+.1f %%)", name, what, asked, set, percent);
}

// Keeps the interface as it is and adopts its rates for the rest of the run.
static int keep_system_rates(const char* name) {
  struct can_bittiming bt = {};
  struct can_bittiming dbt = {};
  if (can_get_bittiming(name, &bt) != 0) printf("can't get %s bittiming, resetting\n", name);
  if (can_get_fd_bittiming(name, &dbt) != 0) printf("can't get %s fd bittiming, resetting\n", name);
  // The asked rates are overwritten as well, so init_canbus afterwards decides about CAN FD by the
  // data rate the interface has.
  can_bitrate_set = can_bitrate_bps = bt.bitrate;
  can_fd_bitrate_set = can_fd_bitrate_bps = dbt.bitrate;
  char nominal[16], data[16];
  kbit_text(can_bitrate_bps, nominal, sizeof(nominal));
  kbit_text(can_fd_bitrate_bps, data, sizeof(data));
  printf("canbus maintain system rate, dont change\n");
  printf("can_bitrate: %s, can_fd_bitrate: %s\n", nominal, data);
  return 0;
}

namespace {

// What refused a step, in words: "can0: bit rate 5000 kbit/s refused by the driver: ...".
void say_refused(bringup_failure_line& why, const char* name, const char* what, int error) {
  bringup_note_failure(why, stdout, "%s: %s refused by the driver: %s", name, what, strerror(error));
}

int reset_link(bringup_failure_line& why, const char* name, uint32_t bitrate, uint32_t fd_bitrate,
               const struct link_settings& found) {
  printf("%s current bitrate %d, change to %d\n", name, static_cast<int>(bitrate),
         static_cast<int>(can_bitrate_bps));
  if (can_fd_bitrate_bps != 0)
    printf("%s current fd_bitrate %d, change to %d\n", name, static_cast<int>(fd_bitrate),
           static_cast<int>(can_fd_bitrate_bps));
  if (can_do_stop(name) != 0) {
    say_refused(why, name, "stopping it", errno);
    return -1;
  }
  if (found.modes_known) {
    struct can_ctrlmode cm = reset_ctrlmode(found.modes);
    if (can_set_ctrlmode(name, &cm) != 0) {
      say_refused(why, name, "the controller modes (listen-only and one-shot off, bus-error reporting on)",
                  errno);
      return -1;
    }
  }
  char what[128], nominal[16], data[16];
  kbit_text(can_bitrate_bps, nominal, sizeof(nominal));
  kbit_text(can_fd_bitrate_bps, data, sizeof(data));
  if (can_fd_bitrate_bps != 0) {
    if (can_set_fd_bitrate(name, can_bitrate_bps, can_fd_bitrate_bps) != 0) {
      const int error = errno;
      snprintf(what, sizeof(what), "bit rate %s kbit/s with CAN FD data bit rate %s kbit/s",
               nominal, data);
      say_refused(why, name, what, error);
      return -1;
    }
  } else if (can_set_bitrate(name, can_bitrate_bps) != 0) {
    const int error = errno;
    snprintf(what, sizeof(what), "bit rate %s kbit/s", nominal);
    say_refused(why, name, what, error);
    return -1;
  }
  return 0;
}

// Puts back what a refused change found: stopped first, since the kernel takes timings and
// modes only then, and started again only when it ran before.
void restore_link(const char* name, const struct link_settings& found) {
  struct link_identity id = {};
  if (can_get_link_identity(name, &id) != 0) {
    printf("%s: no longer there, nothing to put back\n", name);
    return;
  }
  // Each result is gathered in ok instead of ending the function, so a failed step does not keep
  // the later ones from being tried.
  bool ok = can_do_stop(name) == 0;
  struct can_ctrlmode_info now = {};
  struct can_ctrlmode cm = {};
  // The modes are read again because the reset may have failed before or after changing them;
  // comparing with what is in force now covers both cases.
  const bool modes = found.modes_known && can_get_ctrlmode_info(name, &now) == 0 &&
                     restore_ctrlmode(found.modes, now, &cm);
  struct can_bittiming bt = {};
  struct can_bittiming dbt = {};
  const bool timing = found.bittiming_known && restore_timing(found.bt, &bt);
  // The kernel takes a data bit timing only in CAN FD mode, and wants one with every bit
  // timing there.
  const bool fd_mode = found.modes_known && (found.modes.cm.flags & CAN_CTRLMODE_FD);
  // A data timing is sent only together with a nominal one.
  const bool data_timing = timing && fd_mode && found.fd_bittiming_known &&
                           restore_timing(found.dbt, &dbt);
  if (modes || timing) {
    // The kernel takes the timings for CAN FD only with FD mode named in the mask of the same
    // change, even when the mode does not change.
    if (fd_mode) {
      cm.mask |= CAN_CTRLMODE_FD;
      cm.flags |= CAN_CTRLMODE_FD;
    }
    // A null pointer leaves that part out of the request. In FD mode cm goes along even when no
    // mode differs, then with FD as the only bit in its mask.
    ok &= can_set_timing_and_modes(name, timing ? &bt : nullptr, data_timing ? &dbt : nullptr,
                                   modes || fd_mode ? &cm : nullptr) == 0;
  }
  if (found.up) ok &= can_do_start(name) == 0;
  if (ok)
    printf("%s: put back as it was found\n", name);
  else
    printf("%s: could not be put back entirely as it was found (see above)\n", name);
}

void read_settings(const char* name, const struct can_bittiming& bt, bool bt_ok,
                   const struct can_bittiming& dbt, bool dbt_ok, struct link_settings* found) {
  struct link_identity id = {};
  // IFF_UP is the administrative state, so an interface that was up but bus-off counts as up and
  // is started again by a restore.
  found->up = can_get_link_identity(name, &id) == 0 && (id.flags & IFF_UP);
  found->bittiming_known = bt_ok;
  found->bt = bt;
  found->fd_bittiming_known = dbt_ok;
  found->dbt = dbt;
  found->modes_known = can_get_ctrlmode_info(name, &found->modes) == 0;
}

// The rates the kernel actually set, said where they differ from those asked for.
void report_rates_set(const char* name) {
  // If a read fails, the matching can_bitrate_set or can_fd_bitrate_set keeps its previous value
  // and no difference is reported.
  struct can_bittiming bt = {};
  char line[160];
  if (can_get_bittiming(name, &bt) == 0) {
    can_bitrate_set = bt.bitrate;
    rate_difference(name, "", can_bitrate_bps, bt.bitrate, line, sizeof(line));
    if (line[0]) puts(line);
  }
  if (can_fd_bitrate_bps == 0) return;
  struct can_bittiming dbt = {};
  if (can_get_fd_bittiming(name, &dbt) == 0) {
    can_fd_bitrate_set = dbt.bitrate;
    rate_difference(name, "data ", can_fd_bitrate_bps, dbt.bitrate, line, sizeof(line));
    if (line[0]) puts(line);
  }
}

}  // namespace

int reconcile_canbus(const char* name, bringup_failure_line& why) {
  if (can_bitrate_bps == 0) return keep_system_rates(name);

  // Each read is reported before the next one is made, so its own diagnostics stay beside it.
  struct can_bittiming bt = {};
  const bool bt_ok = can_get_bittiming(name, &bt) == 0;
  bool reset = nominal_needs_reset(name, bt_ok, bt.bitrate, can_bitrate_bps, stdout);
  struct can_bittiming dbt = {};
  bool dbt_ok = false;
  if (can_fd_bitrate_bps != 0) {
    dbt_ok = can_get_fd_bittiming(name, &dbt) == 0;
    reset |= data_needs_reset(name, dbt_ok, dbt.bitrate, can_fd_bitrate_bps, stdout);
  }
  uint32_t state = 0;
  const bool state_ok = can_get_state(name, &state) == 0;
  reset |= state_needs_reset(state_ok, state);

  struct link_settings found = {};
  read_settings(name, bt, bt_ok, dbt, dbt_ok, &found);
  if (reset && reset_link(why, name, bt.bitrate, dbt.bitrate, found) != 0) {
    restore_link(name, found);
    return -1;
  }
  if (can_do_start(name) != 0) {
    bringup_note_failure(why, stdout, "%s: could not be started: %s", name, strerror(errno));
    restore_link(name, found);
    return -1;
  }
  report_rates_set(name);
  return 0;
}
