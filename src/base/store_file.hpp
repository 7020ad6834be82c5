// Storing a whole file so that every reader and writer sharing its folder, in any process on any
// host, sees the old file or the new one whole; and clearing what a crash left behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

// Temporary store files are this prefix and 16 random hexadecimal digits: short enough that any
// name that fits the file system stores, and unique across hosts without a host name or pid.
inline constexpr std::string_view kTemporaryPrefix = ".upload-";
inline constexpr std::size_t kTemporaryNameLength = kTemporaryPrefix.size() + 16;

// Writes bytes to an unnamed file in path's folder (O_TMPFILE), syncs it, gives it a temporary
// name under an exclusive lock and renames that over path, then syncs the folder, so a crash
// leaves at most a locked-then-abandoned temporary name and a stored file survives a power cut.
// Falls back to storeFileNamed where the file system has no unnamed files. A replaced file's
// permission bits (and, as root, owner) carry over; a new file gets 0777 less the process's
// file-creation mask. Failure texts name path: "open", "write", "rename" or "close", or "short
// write"; a path holding a NUL byte fails with "open <path>: invalid argument".
MaybeError storeFile(const std::string& path, std::span<const std::uint8_t> bytes);

// The same store through a temporary name created at once and locked while it exists, for file
// systems without O_TMPFILE (NFS among them).
MaybeError storeFileNamed(const std::string& path, std::span<const std::uint8_t> bytes);

// Removes the temporary store files in folder (empty: the working directory) whose lock no live
// process holds, as a crashed writer leaves them; gives how many it removed. Files being written
// by any instance, on this host or another sharing the folder, stay.
int removeStaleTemporaries(const std::string& folder);
