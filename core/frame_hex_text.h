// The pieces of a frame's text that both programs print: "123#" or "12345678#", then the data as
// hexadecimal digits, as candump shows a frame.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t FRAME_ID_TEXT_SIZE = 16;

// The identifier and "#": three digits for a standard frame, eight for an extended one.
void frame_id_text(uint32_t id, bool extended, char (&out)[FRAME_ID_TEXT_SIZE]);

// Two upper-case hexadecimal digits a byte, then a NUL: out holds 2 * len + 1 bytes.
void hex_text(const uint8_t* data, size_t len, char* out);
