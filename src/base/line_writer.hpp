// The writers of standard output and standard error: callers hand lines over and never wait for
// the system call; each stream's lines go out in the order handed over, never split or mixed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/limits.hpp"

enum class Stream { out, err };

// What became of a stream's lines so far. Dropped lines were never queued; failed ones met a
// write error. A line counts as written only when the system took all of it.
struct LineCounts {
  std::uint64_t queued = 0;
  std::uint64_t written = 0;
  std::uint64_t failed = 0;
  std::uint64_t dropped = 0;
};

// One writer thread per stream, each with a queue bounded in bytes. A stream whose reader stops
// never holds up the other stream, nor any caller: once its queue is full, new lines are dropped
// and counted, and the line given by dropNotice (the count of them) goes out before the next
// line that fits.
class LineWriter {
 public:
  struct Options {
    std::size_t queueBytes = kLineQueueBytes;
    // The line, its line end included, that tells how many of the stream's lines were dropped.
    std::function<std::string(Stream, std::uint64_t dropped)> dropNotice;
  };

  LineWriter(int outFd, int errFd, Options options);
  // Writes what is queued, then ends both threads; the descriptors must take it.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues text (a whole line, its line end included). Gives the line's number on its stream
  // (1, 2, ... in queued order), or 0 when the queue was full and the line was dropped.
  std::uint64_t queue(Stream stream, std::string text);

  // Calls done once line number `line` of the stream has been written (or its write failed), or
  // at once when the stream is stalled (its descriptor takes nothing) or the line is 0: on the
  // caller's thread when so at the call, else on the stream's writer thread. done should only
  // pass the word on.
  void whenWritten(Stream stream, std::uint64_t line, std::function<void()> done);

  // Waits until every line queued before the call has been written or failed, or until `within`
  // has passed. True when nothing was left.
  bool flush(std::chrono::milliseconds within);

  LineCounts counts(Stream stream) const;

 private:
  class StreamQueue;
  std::unique_ptr<StreamQueue> out_;
  std::unique_ptr<StreamQueue> err_;

  StreamQueue& of(Stream stream) const { return stream == Stream::out ? *out_ : *err_; }
};

// The process's writer, over standard output and standard error (made at the first use, never
// destroyed, so no exit waits on a stalled stream).
LineWriter& processLines();

// Makes the process's writer now rather than with the first line, so that writing later never
// has to create a thread (when the process may be short of memory or descriptors).
void startLineWriter();

// processLines().queue(stream, text).
std::uint64_t queueLine(Stream stream, std::string text);

// processLines().flush(within).
bool flushLines(std::chrono::milliseconds within = kLineFlushBound);

// processLines().whenWritten(Stream::out, line, done).
void whenStdoutWritten(std::uint64_t line, std::function<void()> done);
