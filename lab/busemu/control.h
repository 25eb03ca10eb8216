// The control protocol: a line protocol on a Unix stream socket, one reply per request
// ("ok ..." or "err <reason>"); replies that carry a list give the number of lines after "ok" and
// then the lines.
//   add BUS NAME [BITRATE]     new controller NAME on bus BUS (created when new). BITRATE is the
//                              adapter's own rate, used until the kernel sets one (default 500000)
//                              -> ok NAME IFINDEX
//   remove NAME                closes the controller; the kernel removes its interface
//   inject NAME LINE [COUNT]   frame LINE (slcan form, e.g. t1232AABB) sent COUNT times by another
//                              node, heard only by NAME
//   inject-bus BUS LINE [COUNT]   the same, heard by every controller of BUS
//   adapter NAME TEXT          TEXT plus CR written straight to NAME's adapter side (error reports
//                              e<n><codes>, state changes s<a|w|p|b><rx3><tx3>); not on the bus
//   record BUS                 -> ok N, then per sender and frame: SENDER CANID LEN DATA COUNT
//                              (CANID: 8 hex digits with SocketCAN's extended/remote flags;
//                              DATA: hex bytes or "-"; injected frames have the sender "inject")
//   status BUS                 -> ok N, then "bus BUS frames=.. inject_queue=.. ...", then one
//                              line per controller: NAME key=value ... (holding: frames read
//                              from the kernel that wait for the bus). The bus line gives the
//                              bus clock's record since the last reset, in monotonic ns:
//                              first_start and last_start of a frame (-1 before the first) and
//                              idle, the time between frames when none was ready to start
//   hold BUS                   the bus counts as busy until "release BUS": frames keep arriving
//   release BUS                and wait, and start from the release on
//   reset BUS                  clears the record, the counters and the faults of BUS's
//                              controllers (frames a swap holds back are lost with them)
//   fault NAME KIND ID [ARGS] [COUNT [SKIP]]
//                              acts on data frames of identifier ID (hex: 3 digits standard,
//                              8 extended) that NAME sends: lets SKIP of them pass (default 0),
//                              then acts on the next COUNT (default 1), as the bus takes them.
//                              KIND is one of (faults.h):
//                                drop               the frame never reaches the bus
//                                twice              it goes out again as NAME's next frame
//                                swap               it goes out after the next frame of ID
//                                                   (COUNT frames held back all go after it)
//                                byte INDEX MASK    payload byte INDEX (0-7) XORed with MASK
//                                                   (hex, not 00); shorter frames do not count
//                                length LEN         it goes out with LEN (0-8) data bytes, cut
//                                                   or filled up with zeros
//                              The record and the sent and received counts show what went out.
//   faults BUS                 -> ok N, then per fault of BUS's controllers, in the order made:
//                              NAME KIND ID [ARGS] skip=N left=N held=N done=N frames=DATA,...
//                              (done: frames acted on; frames: the first 16 of them as sent,
//                              data as hex, "-" for none)
//   list                       -> ok N, then BUS NAME per controller
//   quit                       removes every controller and ends the program
#pragma once

#include <string>

#include "lab/busemu/state.h"

namespace busemu {

// One request line without its line end -> the reply without its line end.
std::string handle_request(Emulator& emu, const std::string& line);

}  // namespace busemu
