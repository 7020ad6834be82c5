// The base layer's bounds, one line of reason each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Image work takes its memory from this share of the physical memory (half), so many large
// images queue instead of exhausting it.
inline constexpr std::uint64_t kImageBudgetShare = 2;
// A small machine still decodes one large image.
inline constexpr std::uint64_t kImageBudgetFloor = 1ull << 30;
// A budget's waiter at the head of the queue is due after this long, and nothing passes it.
inline constexpr std::chrono::milliseconds kBudgetAgeing{2000};

// glibc's own limit for the threshold it adapts by itself.
inline constexpr int kMmapThresholdBytes = 32 << 20;
// Free memory at the top of a heap is returned beyond this: more than one large request frees.
inline constexpr int kTrimThresholdBytes = 64 << 20;

// Bytes a stream may hold unwritten before new lines are dropped: about 75,000 request-log lines,
// minutes of a reader's pause at full load, yet a small share of memory beside the image budget.
inline constexpr std::size_t kLineQueueBytes = 8u << 20;
// How long the end of the process waits for queued lines: well inside the second that is left
// after the stop's drain.
inline constexpr std::chrono::milliseconds kLineFlushBound{500};
