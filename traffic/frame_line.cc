/*
 * Builds the one-line text of a CAN frame by appending pieces to the caller's buffer, and sorts
 * error frames into errors and warnings. Both dump functions take the same path: the length is
 * limited, the remote and error flags are noted and stripped, then identifier and data go through
 * text_out, which keeps the bounds. The receive variant also spells out error causes from the row
 * tables. It strips the flags in the caller's own frame, so is_err_frame and other readers of
 * those flags must run before it.
 */
#include "traffic/frame_line.h"

#include <linux/can/error.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/clocks.h"
#include "core/config.h"
#include "core/console.h"
#include "core/frame_hex_text.h"

namespace {

// The tables use key in two ways: as a bit mask in msg_1_byte and msg_2_byte, as a whole value in
// msg_3_byte.
struct decode_row {
  int32_t key;
  const char* text;
};

// Controller status, data byte 1; every row whose mask is fully set is printed.
const decode_row msg_1_byte[] = {
    {CAN_ERR_CRTL_RX_OVERFLOW, "-RXOE(err*)"}, {CAN_ERR_CRTL_TX_OVERFLOW, "-TXOE(err*)"},
    {CAN_ERR_CRTL_RX_WARNING, "-RX(warn)"},    {CAN_ERR_CRTL_TX_WARNING, "-TX(warn)"},
    {CAN_ERR_CRTL_RX_PASSIVE, "-RX(passive)"}, {CAN_ERR_CRTL_TX_PASSIVE, "-TX(passive)"},
};

// Protocol violation type, data byte 2; bit masks.
const decode_row msg_2_byte[] = {
    {CAN_ERR_PROT_BIT, "-BIT"},   {CAN_ERR_PROT_FORM, "-FORM"},         {CAN_ERR_PROT_STUFF, "-STUFF"},
    {CAN_ERR_PROT_BIT0, "-BIT0"}, {CAN_ERR_PROT_BIT1, "-BIT1"},         {CAN_ERR_PROT_OVERLOAD, "-OVERLOAD"},
    {CAN_ERR_PROT_ACTIVE, "-ACTIVE"}, {CAN_ERR_PROT_TX, "-TX"},
};

// Protocol violation location, data byte 3; whole-byte values.
const decode_row msg_3_byte[] = {
    {CAN_ERR_PROT_LOC_SOF, "=SOF"},         {CAN_ERR_PROT_LOC_ID28_21, "=ID28-21"},
    {CAN_ERR_PROT_LOC_ID20_18, "=ID20-18"}, {CAN_ERR_PROT_LOC_SRTR, "=SRTR"},
    {CAN_ERR_PROT_LOC_IDE, "=IDE"},         {CAN_ERR_PROT_LOC_ID17_13, "=ID17-13"},
    {CAN_ERR_PROT_LOC_ID12_05, "=ID12-05"}, {CAN_ERR_PROT_LOC_ID04_00, "=ID04-00"},
    {CAN_ERR_PROT_LOC_RTR, "=RTR"},         {CAN_ERR_PROT_LOC_RES1, "=RES1"},
    {CAN_ERR_PROT_LOC_RES0, "=RES0"},       {CAN_ERR_PROT_LOC_DLC, "=DLC"},
    {CAN_ERR_PROT_LOC_DATA, "=DATA"},       {CAN_ERR_PROT_LOC_CRC_SEQ, "=CRC_SEQ"},
    {CAN_ERR_PROT_LOC_CRC_DEL, "=CRC_DEL"}, {CAN_ERR_PROT_LOC_ACK, "=ACK"},
    {CAN_ERR_PROT_LOC_ACK_DEL, "=ACK_DEL"}, {CAN_ERR_PROT_LOC_EOF, "=EOF"},
    {CAN_ERR_PROT_LOC_INTERM, "=INTER"},
};

// Appends at the current end of the text; never writes past FRAME_TEXT_SIZE.
struct text_out {
  // The caller's buffer, which must have FRAME_TEXT_SIZE bytes.
  char* buf;
  size_t used = 0;

  // The attribute counts the implicit this as argument 1, so the format is 2 and its values start
  // at 3.
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    if (used >= FRAME_TEXT_SIZE - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + used, FRAME_TEXT_SIZE - used, fmt, ap);
    va_end(ap);
    if (n > 0) used += static_cast<size_t>(n);
    // vsnprintf returns the length it wanted, not what fitted. With used at 500, a 20-character
    // piece writes 11 characters and its NUL; used becomes 520 and is brought back to 511, after
    // which further calls return at once.
    if (used > FRAME_TEXT_SIZE - 1) used = FRAME_TEXT_SIZE - 1;
  }
};

// A length byte beyond the data area would read past the frame.
uint8_t data_len(const struct canfd_frame* frame) {
  return frame->len > CANFD_MAX_DLEN ? CANFD_MAX_DLEN : frame->len;
}

void add_id(text_out& out, canid_t id) {
  char text[FRAME_ID_TEXT_SIZE];
  const bool extended = (id & CAN_EFF_FLAG) != 0;
  // Only bit 31, the extended flag, is removed here. The callers have already cleared the remote
  // and error flags, which would otherwise be passed on as part of the number.
  frame_id_text(extended ? id & 0x7FFFFFFFU : id, extended, text);
  out.add("%s", text);
}

void add_data(text_out& out, const uint8_t* data, uint8_t len) {
  char text[2 * CANFD_MAX_DLEN + 1];
  hex_text(data, len, text);
  out.add("%s", text);
}

}  // namespace

// Zero means either a warning or no error frame at all, so a caller must test CAN_ERR_FLAG itself
// to tell them apart.
int is_err_frame(const struct canfd_frame* frame) {
  if (!(frame->can_id & CAN_ERR_FLAG)) return 0;
  if (frame->can_id & CAN_ERR_BUSOFF) return 1;
  if (frame->can_id & CAN_ERR_RESTARTED) return 1;
  if (frame->data[1] & CAN_ERR_CRTL_RX_OVERFLOW) return 1;
  if (frame->data[1] & CAN_ERR_CRTL_TX_OVERFLOW) return 1;
  return 0;
}

void dump_frame(struct canfd_frame* frame, char* buf) {
  text_out out{buf};
  buf[0] = '\0';
  uint8_t len = data_len(frame);
  int32_t stamp = static_cast<int32_t>(time_stop(&m_total_timer) / 1000000);

  bool remote = frame->can_id & CAN_RTR_FLAG;
  frame->can_id &= ~CAN_RTR_FLAG;

  if (frame->can_id & CAN_ERR_FLAG) {
    frame->can_id &= ~CAN_ERR_FLAG;
    canid_t cls = frame->can_id;
    // report_add_error_frame cuts the stamp off at its "]: ", so the two must change together.
    out.add("[%d]: ", stamp);
    if (cls & CAN_ERR_LOSTARB) out.add("ARBIT(warn) ");
    if (cls & CAN_ERR_CRTL) {
      out.add("CRTL");
      // Several bits may be set together: both warning bits give "CRTL-RX(warn)-TX(warn) ".
      for (const auto& row : msg_1_byte)
        if ((frame->data[1] & row.key) == row.key) out.add("%s", row.text);
      out.add(" ");
    }
    if (cls & CAN_ERR_PROT) {
      out.add("PROTO(warn)");
      for (const auto& row : msg_2_byte)
        if ((frame->data[2] & row.key) == row.key) out.add("%s", row.text);
      // Compared whole because locations share bits: SOF is 3 and ID28-21 is 2, so a mask test
      // would print both for SOF. A location without a row adds nothing.
      for (const auto& row : msg_3_byte)
        if (frame->data[3] == row.key) out.add("%s", row.text);
      out.add(" ");
    }
    if (cls & CAN_ERR_BUSERROR) out.add("BUS-ERR(warn) ");
    if (cls & CAN_ERR_BUSOFF) out.add("BUS-OFF(err*) ");
    if (cls & CAN_ERR_RESTARTED) out.add("BUS-RESTART(err*) ");
  }

  // For an error frame, this number is what is left of the error class bits.
  add_id(out, frame->can_id);
  if (remote) {
    out.add("R");
    return;
  }
  add_data(out, frame->data, len);
}

void dump_frame_fd(const struct canfd_frame* frame, char* buf) {
  text_out out{buf};
  buf[0] = '\0';
  struct canfd_frame copy;
  memcpy(&copy, frame, sizeof(copy));
  uint8_t len = data_len(&copy);

  bool remote = copy.can_id & CAN_RTR_FLAG;
  copy.can_id &= ~CAN_RTR_FLAG;
  if (copy.can_id & CAN_ERR_FLAG) {
    copy.can_id &= ~CAN_ERR_FLAG;
    out.add("ERR ");
  }
  add_id(out, copy.can_id);
  if (remote) {
    out.add("[R]");
    return;
  }
  out.add("[%d]", copy.len);
  add_data(out, copy.data, len);
}
