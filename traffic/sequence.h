// The receive test's sequence mode: what each frame is, decided from its stream's state alone.
//
// A stream is the frames of one identifier on one receiving interface. Its first intact frame
// gives the counter it starts at (a receiver started after the sender starts where it comes in)
// and the length every frame of it must have; from then on it expects the next counter, and
// every frame is one of:
//   in order    the counter expected; a higher one skips counters, which are counted lost (one
//               event for the run of them) and stay lost unless they arrive later;
//   late        a counter below the expected one that was counted lost: taken out of lost
//               (one below the counter the stream started at is late too, never having been
//               lost);
//   duplicated  a counter that already arrived;
//   damaged     payload bytes that do not match their counter, or a length other than the
//               stream's (a remote request has no payload). A damaged frame is taken for the
//               counter it most likely carried, the one it reads or the one expected, whichever
//               payload differs from it in fewer bytes (the one expected when it is too short to
//               read one); that counter is then handled as above too, so a damaged frame is not
//               also counted lost. With 4-byte frames the counter is the whole payload, and a
//               damaged counter byte shows as a counter out of place.
// To tell late from duplicated each stream remembers, for the SEQUENCE_WINDOW counters below
// the expected one, which arrived. A counter further back is counted late, and the loss counted
// for it when it was skipped stays: the window no longer says whether it arrived before.
//
// Streams live in a fixed table of SEQUENCE_MAX_STREAMS; frames of a stream beyond it are
// counted unrecorded. Events beyond the first SEQUENCE_MAX_EVENTS are counted in
// events_dropped. Nothing here allocates: the caller allocates the state once (it is large) and
// clears it with sequence_clear.
#pragma once

#include <cstdint>

#include "report/sequence_report.h"

constexpr int SEQUENCE_WINDOW = 4096;
constexpr int SEQUENCE_WINDOW_WORDS = SEQUENCE_WINDOW / 64;
// Slots of the index from (interface, identifier) to a stream: a power of two, twice the table.
constexpr int SEQUENCE_INDEX_SLOTS = 2 * SEQUENCE_MAX_STREAMS;

struct sequence_state {
  sequence_report report;  // the counts, the streams' records and the events
  uint32_t key[SEQUENCE_MAX_STREAMS];       // the identifier with the extended flag
  uint64_t expected[SEQUENCE_MAX_STREAMS];  // the next counter of each stream
  // Bit (counter % SEQUENCE_WINDOW) is set when that counter arrived, for the counters from
  // expected - SEQUENCE_WINDOW to expected - 1.
  uint64_t arrived[SEQUENCE_MAX_STREAMS][SEQUENCE_WINDOW_WORDS];
  int16_t index[SEQUENCE_INDEX_SLOTS];  // stream + 1, or 0 for a free slot
};

// No streams, no counts, no events.
void sequence_clear(sequence_state* s);

// Bits of sequence_result::found, one per sequence_kind.
constexpr unsigned sequence_bit(sequence_kind kind) { return 1u << static_cast<unsigned>(kind); }

struct sequence_result {
  int stream;      // its stream, or -1 when the table was full (the frame is counted unrecorded)
  bool learned;    // the frame made its stream: the caller names it (sequence_name_stream)
  unsigned found;  // sequence_bit of each kind the frame counted; 0 for a frame in order
};

// Counts one data frame (can_id with SocketCAN's flags; data and len as received) that arrived on
// interface ifindex at t_s seconds since the test started.
sequence_result sequence_frame(sequence_state* s, int ifindex, uint32_t can_id,
                               const uint8_t* data, uint8_t len, double t_s);

// Gives a stream the name of its receiving interface, for the texts and the report.
void sequence_name_stream(sequence_state* s, int stream, const char* interface);
