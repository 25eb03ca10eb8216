#include "pair/test_rates.h"

#include <gtest/gtest.h>

#include <string>

#include "pair/pair_args.h"

namespace {

TEST(TransmitRateArgument, KeepsThePortsRatesOnlyWhereTheyMakeTheFramesAskedFor) {
  const struct {
    const char* run;  // the run's <bitrate> and what it says
    uint32_t bps, data_bps;
    int64_t data_size;
    uint32_t port_bps, port_data_bps;  // in force on the port
    std::string want;
  } cases[] = {
      // Classic on a classic port: nothing to change, whatever rate the controller hit.
      {"500", 500000, 0, 8, 500000, 0, "0//8"},
      {"300", 300000, 0, 8, 296296, 0, "0//8"},
      {"500//12", 500000, 0, 12, 500000, 0, "0//12"},
      // Classic on a port an earlier run left in CAN FD mode: kept rates would send CAN FD.
      {"500", 500000, 0, 8, 500000, 2000000, "500"},
      {"500//12", 500000, 0, 12, 500000, 2000000, "500//12"},
      // CAN FD as the receive test set it: kept rates send the same frames.
      {"500/2000/64", 500000, 2000000, 64, 500000, 2000000, "0//64"},
      {"500/2000/64", 500000, 2000000, 64, 500000, 1995000, "0//64"},
      {"1000/1000/64", 1000000, 1000000, 64, 1000000, 1000000, "0//64"},
      // CAN FD asked for, a port without a data bit rate or with another switch: the run's rates.
      {"500/2000/64", 500000, 2000000, 64, 500000, 0, "500/2000/64"},
      {"1000/1000/64", 1000000, 1000000, 64, 1000000, 2000000, "1000/1000/64"},
      {"500/2000/64", 500000, 2000000, 64, 2000000, 2000000, "500/2000/64"},
  };
  for (const auto& c : cases) {
    pair_args a{};
    a.bitrate = c.run;
    a.bitrate_bps = c.bps;
    a.fd_bitrate_bps = c.data_bps;
    a.data_size = c.data_size;
    EXPECT_EQ(transmit_rate_argument(a, c.port_bps, c.port_data_bps), c.want)
        << c.run << " on a port at " << c.port_bps << "/" << c.port_data_bps;
  }
}

}  // namespace
