// canburnin: burn-in test for CAN and CAN FD controllers.
#include <cstdio>

#include "bringup/bringup.h"
#include "bringup/privilege.h"
#include "driver/args.h"
#include "driver/config.h"
#include "driver/console.h"
#include "driver/output.h"
#include "driver/version.h"
#include "traffic/tests.h"

int main(int argc, char* argv[]) {
  // Line buffering keeps our lines and the perror lines on standard error in the order they were
  // written, also when both streams go to one file or pipe.
  keep_output_complete();
  std::printf("Quorin CANBUS Burnin version v%s\n", kCanburninVersion);
  set_termios_nonblock();
  if (parse_command_line(argc, argv) != 0) return 1;
  // Refused before anything is changed, rather than failing half-way through the bring-up.
  if (!may_change_interfaces()) {
    std::puts("canburnin needs root or CAP_NET_ADMIN: it changes the settings of CAN interfaces");
    return 1;
  }

  time_start(&m_total_timer);
  const int sock = init_canbus_all(argv[1]);
  if (sock < 0) {
    std::puts("init fd failed");
    return 1;
  }
  if (can_tx_rx_mode == 1) {
    std::puts("Do RX test mode");
    do_rx(sock);
    return 0;
  }
  std::puts("Do TX test mode");
  return do_tx(sock);
}
