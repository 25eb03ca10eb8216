// The control socket: a Unix stream socket whose clients send requests line by line (control.h).
#pragma once

#include <string>

#include "lab/busemu/state.h"

namespace busemu {

// Binds and listens on PATH (replacing a stale socket there) into emu.listen_fd; false, with a
// message on standard error, when it cannot.
bool open_control(Emulator& emu, const std::string& path);
// Takes a new connection, if one waits.
void accept_client(Emulator& emu);
// Reads what the client sent and queues a reply to each complete request. A client whose
// connection ended or failed has its fd closed and set to -1.
void read_client(Emulator& emu, Client& cl);
// Writes queued replies as far as the socket takes them.
void write_client(Client& cl);

}  // namespace busemu
