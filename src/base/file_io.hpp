// Whole-file reads with the failure texts the service shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// What was read before any failure, and the failure: "open <name>: <reason>" or
// "read <name>: <reason>", of kind kSystem.
using FileRead = Result<std::string>;

// Reads an open descriptor to its end; a failure reads "read <shownName>: <reason>".
FileRead readToEnd(int fd, std::string_view shownName);

// Reads the file at path. Failure texts name shownName in place of the path, so callers can
// keep a folder they put in front out of the text. A path holding a NUL byte fails with
// "invalid argument" instead of being cut at the NUL.
FileRead readWholeFile(const std::string& path, const std::string& shownName);
