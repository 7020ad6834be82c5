// The HTTP layer's bounds, one line of reason each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

// Request line and headers beyond this are answered 431.
inline constexpr std::size_t kHeaderLimit = 1048576 + 4096;
// An upload body beyond this is refused on its first read.
inline constexpr std::uint64_t kBodyLimit = 256ull << 20;
// An unread body at most this long is read away to keep the connection; a longer one closes it.
inline constexpr std::uint64_t kDrainLimit = 64 * 1024;
// TCP keep-alive idle time and probe interval, so a peer that vanished is found and its
// descriptor freed.
inline constexpr int kKeepAliveSeconds = 180;
// How long and how much a closing connection reads away so that its answer is not reset.
inline constexpr std::chrono::milliseconds kLingerTime{500};
inline constexpr std::uint64_t kLingerDropLimit = 64ull << 20;

// What a head may take without asking the budget: a request that fits is never refused, and
// descriptors bound how many of these there are.
inline constexpr std::size_t kFreeHeadBytes = 4096;
// Incomplete heads together hold beyond their free bytes at most a 32nd of the physical memory,
// within these bounds: hundreds at the 1 MiB bound at once, most of a small machine left to
// image work.
inline constexpr std::uint64_t kHeadBudgetShare = 32;
inline constexpr std::uint64_t kHeadBudgetFloor = 32ull << 20;
inline constexpr std::uint64_t kHeadBudgetCeiling = 256ull << 20;
// A head that finds the budget spent asks the oldest heads to close, at least this share of the
// budget at once so that one round serves many, and waits for them this often and long.
inline constexpr std::uint64_t kHeadReclaimShare = 16;
inline constexpr std::chrono::milliseconds kHeadRoomWait{2};
inline constexpr int kHeadRoomAttempts = 25;

// Answers made ahead hold together at most a 64th of the physical memory, at least this.
inline constexpr std::uint64_t kAnswerBytesShare = 64;
inline constexpr std::uint64_t kAnswerBytesFloor = 256ull << 20;

// Text values of one form must stay below this in total.
inline constexpr std::int64_t kMaxFormValueBytes = 10 << 20;
// File parts stay in memory while they fit into what is left of this; larger ones go to disk.
inline constexpr std::int64_t kFormMemoryBudget = 32 << 20;
// An application/x-www-form-urlencoded body may not be larger.
inline constexpr std::int64_t kMaxUrlEncodedBytes = 10 << 20;
// Fields (values and files) one form may hold, so many tiny parts cannot pile up headers and files.
inline constexpr int kMaxFormFields = 1000;
// Parts held in memory by all forms at once: an eighth of the physical memory, at least this.
inline constexpr std::uint64_t kFormsMemoryShare = 8;
inline constexpr std::uint64_t kFormsMemoryFloor = 256 << 20;
// Temporary files of all forms together: half the space free to the temporary folder's file
// system, or this when that cannot be read.
inline constexpr std::uint64_t kFormsDiskShare = 2;
inline constexpr std::uint64_t kFormsDiskFallback = std::uint64_t{4} << 30;
// Connections the server is asked to close when forms together run out of memory.
inline constexpr std::size_t kReclaimOnMemoryShort = 16;

// One part's header block may not be larger; it bounds what a part keeps before its content.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
// Blanks allowed after a boundary before the line end.
inline constexpr std::size_t kMaxBoundaryPadding = 4096;
// The longest boundary RFC 2046 allows; it also bounds the work of each step of the search.
inline constexpr std::size_t kMaxBoundaryBytes = 70;

// The most bytes of a body that the content inference looks at.
inline constexpr std::size_t kSniffLength = 512;
// A body up to this goes out whole with Content-Length; a larger one is streamed.
inline constexpr std::size_t kBufferedBodyLimit = 2048;

// A body is judged on what it delivered over about this long (between one and two of these),
// or since it began when it is younger.
inline constexpr std::chrono::seconds kRateWindow{5};
// A body counts as stalled once no byte came for this long, or once it is this old and has
// delivered less than kMinBodyRate over the last window.
inline constexpr std::chrono::seconds kStalledAfter{1};
// 1 KiB/s: a phone on a poor mobile link still sends several times that, while a trickle
// holds a descriptor and a form's memory as dearly as a fast upload.
inline constexpr double kMinBodyRate = 1024;
// Out of descriptors, this share of the open connections (the least useful ones) is closed: one
// failed accept then makes room for many, so a flood costs few back-off waits and lines.
inline constexpr std::size_t kReclaimShare = 2;

// How long a stop lets requests in flight finish. Past it their connections are closed, and
// their handlers get kStopUnwind to notice and end, so that what they own (temporary files above
// all) is removed as usual; then the process ends whatever still runs.
inline constexpr std::chrono::seconds kStopGrace{10};
inline constexpr std::chrono::milliseconds kStopUnwind{500};

}  // namespace http
