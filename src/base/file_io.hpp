// Whole-file reads and the write-then-rename store of a whole file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct FileRead {
  std::string bytes;  // what was read before any failure
  MaybeError error;   // "open <name>: <reason>" or "read <name>: <reason>"
};

// Reads an open descriptor to its end; a failure reads "read <shownName>: <reason>".
FileRead readToEnd(int fd, std::string_view shownName);

// Reads the file at path. Failure texts name shownName in place of the path, so callers can
// keep a folder they put in front out of the text. A path holding a NUL byte fails with
// "invalid argument" instead of being cut at the NUL.
FileRead readWholeFile(const std::string& path, const std::string& shownName);

// Writes bytes to a new temporary file beside path and renames it into place, so readers and
// concurrent writers only ever see a whole file. A replaced file's permission bits carry over; a
// new file gets 0777 less the process's file-creation mask. Failure texts name path; a path
// holding a NUL byte fails with "invalid argument".
MaybeError storeFile(const std::string& path, std::span<const std::uint8_t> bytes);
