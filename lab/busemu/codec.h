// The slcan frame text the emulator's adapters speak: t/T data frames and r/R remote requests,
// one line each, ended by CR.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace busemu {

constexpr uint32_t kEffFlag = 0x80000000U;
constexpr uint32_t kRtrFlag = 0x40000000U;

struct Frame {
  uint32_t can_id = 0;  // with kEffFlag / kRtrFlag
  uint8_t len = 0;
  std::array<uint8_t, 8> data{};
};

// Parses one slcan frame line without its CR; false when it is not a well-formed frame.
bool parse_frame(const std::string& line, Frame& f);
// The slcan line of a frame, with its CR.
std::string format_frame(const Frame& f);
// Upper-case hex of the bytes, "-" when there are none.
std::string hex_bytes(const uint8_t* data, size_t len);

}  // namespace busemu
