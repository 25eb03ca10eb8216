// Writing a file so that readers see the old contents or the new, never a part.
#pragma once

#include <cstddef>

// Writes data to a new temporary file in path's folder, flushes it to the disk and renames it
// to path. Returns 0, or -1 with the reason (naming the step) in err; no temporary is left.
int write_file_atomically(const char* path, const char* data, size_t len, char* err,
                          size_t err_size);

// Whether a file can be created in path's folder: makes and removes a temporary there. Returns 0,
// or -1 with the reason in err.
int check_file_writable(const char* path, char* err, size_t err_size);
