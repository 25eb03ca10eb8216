// Shared by the receive test's unit tests: frames as the kernel hands them over, the erase
// sequence a status line rewrite prints, and a fixture handing frames to rx_handle_frame with
// what it prints captured.
#pragma once

#include <gtest/gtest.h>
#include <linux/can.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/clocks.h"
#include "core/config.h"
#include "traffic/device.h"
#include "traffic/namecache.h"
#include "traffic/rx.h"
#include "tests/fuzz/seed.h"

inline struct canfd_frame make_frame(canid_t id, std::initializer_list<uint8_t> data, int len = -1) {
  struct canfd_frame f;
  memset(&f, 0, sizeof(f));
  f.can_id = id;
  f.len = static_cast<uint8_t>(len < 0 ? data.size() : len);
  size_t i = 0;
  for (uint8_t b : data) f.data[i++] = b;
  return f;
}

// Back over the old status line, blank it, back again.
inline const std::string BACKSPACES(120, '\b');
inline const std::string ERASE = BACKSPACES + std::string(120, ' ') + BACKSPACES;
inline const std::string EQUALS_LINE = std::string(51, '=') + "\n";

class Rx : public ::testing::Test {
 protected:
  rx_stats st;
  char* text = nullptr;
  size_t text_size = 0;
  FILE* out = nullptr;

  void SetUp() override {
    out = open_memstream(&text, &text_size);
    reset();
  }
  void reset() {
    st = rx_stats{};
    device_setup_rx();
    is_any_dev = 0;
    strcpy(can_device, "can0");
    memset(dindex, 0, sizeof(dindex));
    time_start(&m_total_timer);
    printed();
  }
  void TearDown() override {
    fclose(out);
    free(text);
  }
  std::string printed() {
    fflush(out);
    std::string s(text, text_size);
    rewind(out);
    text_size = 0;
    return s;
  }
  rx_frame_result receive(struct canfd_frame f, int ifindex = 3, int nbytes = CAN_MTU) {
    // Single-interface mode, an empty table, one receive.
    const size_t seed_len = static_cast<size_t>(std::clamp(nbytes, 0, static_cast<int>(CANFD_MTU)));
    save_seed("rx_frame_fuzz", std::string{'\0', '\0', static_cast<char>(seed_len),
                                           static_cast<char>(ifindex)} +
                                   seed_bytes(&f, seed_len));
    return rx_handle_frame(st, &f, nbytes, ifindex, -1, out);
  }
  int patterns() {
    int k = 0;
    while (k < MAX_RX_DEVICE && device[k].in_use) k++;
    return k;
  }
};
