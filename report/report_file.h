// Writing a file so that readers see the old contents or the new, never a part.
#pragma once

#include <sys/types.h>

#include <cstddef>

// How a named output path is written, from what lstat found there (own_exists, own_mode) and,
// for a symbolic link, what it leads to (target_exists, target_mode) and whether it leads there
// through a process's open descriptor (/proc/self/fd/1, as /dev/stdout does).
enum class file_way {
  replace,         // a new file beside the name, renamed onto it: a new name or a regular file
  replace_target,  // a link to a regular file: the file it leads to is replaced, the link kept
  in_place,        // a device, a FIFO or a socket, a link to one, or a descriptor's file: opened and
                   // written (appended to), never replaced
  refuse_folder,   // a folder, or a link to one: nothing can be written there
};
file_way file_write_way(bool own_exists, mode_t own_mode, bool target_exists, mode_t target_mode,
                        bool via_descriptor);

// Writes data to path the way file_write_way says. Replacing, it writes a new temporary file in
// the folder, flushes it to the disk (unless to_disk is false: for a file rewritten every second,
// where readers need whole texts and not what outlives a power cut) and renames it; no temporary
// is left. Written in place, a FIFO that no process reads is an error, never a wait. Returns 0,
// or -1 with the reason (naming the step) in err.
int write_file_atomically(const char* path, const char* data, size_t len, char* err,
                          size_t err_size, bool to_disk = true);

// Whether write_file_atomically can write path: for a file to replace, makes a temporary in its
// folder holding room bytes (the most the file will hold, so that a full disk is found now) and
// removes it; a path written in place must be writable, and is not opened (a FIFO's reader
// would see its end). room is a file size, so 64-bit on 32-bit targets too. Returns 0, or -1 with
// the reason in err.
int check_file_writable(const char* path, char* err, size_t err_size, off_t room = 0);

// Opens path for a file written as the test goes (the frame log): a name or a regular file gets
// a new empty file, made beside it and renamed onto it at once (a link to a regular file: onto
// the file it leads to), so no earlier run's lines remain and a planted name is never followed; a
// device, a FIFO (one that no process reads is refused) or a descriptor's file is appended to. A
// folder is refused. Returns the descriptor, writing blocking, with *regular set for a file of
// its own, or -1 with the reason in err.
int open_stream_file(const char* path, bool* regular, char* err, size_t err_size);
