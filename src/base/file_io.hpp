// Whole-file reads with the failure texts the service shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

class ComputePool;

// What was read before any failure, and the failure: "open <name>: <reason>" or
// "read <name>: <reason>", of kind kSystem.
using FileRead = Result<std::string>;

// Reads an open descriptor to its end; a failure reads "read <shownName>: <reason>".
FileRead readToEnd(int fd, std::string_view shownName);

// Reads the file at path. Failure texts name shownName in place of the path, so callers can
// keep a folder they put in front out of the text. A path holding a NUL byte fails with
// "invalid argument" instead of being cut at the NUL.
FileRead readWholeFile(const std::string& path, const std::string& shownName);

// The same read into memory that `buffer(n)` hands out for a file of n bytes (the vector's
// contents are overwritten, so a pooled one costs no zeroing or page faults; one too short is
// grown). The result holds exactly the bytes read; a file that grew since its size was taken
// grows the vector. With a pool, a file of two pieces or more is read in pieces on its threads.
using BytesRead = Result<std::vector<std::uint8_t>>;
using ReadBuffer = std::function<std::vector<std::uint8_t>(std::size_t)>;
inline constexpr std::size_t kParallelReadPieceBytes = 512 * 1024;
BytesRead readWholeFile(const std::string& path, const std::string& shownName,
                        const ReadBuffer& buffer, ComputePool* pool = nullptr);
