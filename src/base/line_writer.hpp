// The writer thread of standard output and standard error: callers hand lines over and never
// wait for the system call; lines go out in the order handed over, never split or mixed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum class Stream { out, err };

// Starts the thread now rather than with the first line, so that writing later never has to
// create a thread (when the process may be short of memory or descriptors).
void startLineWriter();

// Queues text (a whole line, its line end included) for the stream.
void queueLine(Stream stream, std::string text);

// Returns once every line queued before the call has been written.
void flushLines();

// How many lines have been queued for standard output so far, and how many of them written.
std::uint64_t stdoutLinesQueued();
std::uint64_t stdoutLinesWritten();

// Calls done once the first count lines queued for standard output have been written: at once
// on the caller's thread when they have, else on the writer thread. done should only pass the
// word on.
void whenStdoutWritten(std::uint64_t count, std::function<void()> done);
