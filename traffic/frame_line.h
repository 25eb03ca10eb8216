// One CAN frame as one line of text, and the error/warning split of error frames.
#pragma once

#include <linux/can.h>

constexpr int FRAME_TEXT_SIZE = 512;

int is_err_frame(const struct canfd_frame* frame);
// Receive-side text; clears the remote-request and error flags in *frame.
void dump_frame(struct canfd_frame* frame, char* buf);
// Transmit-side text; leaves *frame unchanged.
void dump_frame_fd(const struct canfd_frame* frame, char* buf);
