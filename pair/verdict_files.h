// The verdict's own files, written so that each one stored says the exit status the run ends with.
#pragma once

#include <functional>
#include <string>
#include <vector>

// One of the verdict's own files: its name in messages ("report", "junit", "metrics"), its path,
// and its text for an exit status, made from the verdict as it stands when it is written.
struct verdict_file {
  const char* what;
  std::string path;
  std::function<std::string(int status)> text;
};
// Stores text at path: "" when stored, else why not.
using file_store = std::function<std::string(const std::string& path, const std::string& text)>;
// Atomically (write_file_atomically).
std::string store_file_atomically(const std::string& path, const std::string& text);

// Writes the verdict's files in order and returns the exit status they all say. One that cannot
// be stored is said on standard error, prefixed with its name, and makes a PASS or a FAIL the
// station's (PAIR_STATION: a verdict the station cannot store is no pass, and a failure it cannot
// file is the station's to mend first): lost gets the reason for the verdict, and the files
// already written are written again, so that each file stored says what the exit status says.
// A failure after that, or under a status already the station's or the operator's, changes
// nothing further.
int write_verdict_files(const std::vector<verdict_file>& files, int status,
                        const std::function<void(const std::string& reason)>& lost,
                        const file_store& store = store_file_atomically);
