// Push parser of a multipart body: finds the parts between boundary lines and hands them to a sink.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/fields.hpp"
#include "http/limits.hpp"

namespace http {

// A part's headers: names as sent, values with surrounding blanks removed and folded lines
// joined by one space. Look them up with findField.
using PartHeaders = Fields;

// Receives the parts in body order. Data comes in pieces of any size; an error stops the parser.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual MaybeError partBegin(PartHeaders headers) = 0;
  virtual MaybeError partData(std::string_view bytes) = 0;
  virtual MaybeError partEnd() = 0;
};

// The failure of a boundary no body may use (longer than kMaxBoundaryBytes), or none.
MaybeError checkBoundary(std::string_view boundary);

// Feed the body in pieces of any size, then call finish(). The preamble before the first boundary
// line and the epilogue after the close delimiter are ignored. Lines end in CRLF; a first boundary
// line ending in a bare LF switches the whole body to LF. The result depends only on the bytes,
// never on how they were cut into pieces. Memory stays bounded by the limits above and the work
// of a feed is linear in its bytes, whatever the input. A boundary that checkBoundary refuses
// fails the parser from the start; after a failure every call gives the same error.
class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, PartSink& sink);
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  MaybeError feed(std::string_view bytes);
  // The body has ended: anything but a finished close delimiter is a failure.
  MaybeError finish();
  // The close delimiter has been seen; what follows is epilogue.
  bool complete() const { return state_ == State::kEpilogue; }
  const MaybeError& error() const { return error_; }

 private:
  enum class State { kPreamble, kBoundaryLine, kHeaders, kBody, kEpilogue, kFailed };
  // What a line, or the start of one, is as a boundary line.
  enum class Line {
    kDelimiter,  // a whole delimiter line: a part follows
    kClose,      // a whole close delimiter line (or one the body ends in)
    kOpen,       // unfinished, and could still become either
    kTooLong,    // more blanks after the boundary than kMaxBoundaryPadding
    kOther,      // anything else
  };
  struct Step {
    std::size_t consumed = 0;
    bool needMore = false;
  };

  std::size_t process(std::string_view data, bool atEnd);
  Step boundaryLine(std::string_view rest, bool atEnd);
  Step headerLine(std::string_view rest, bool atEnd);
  Step body(std::string_view rest, bool atEnd);

  std::size_t findNewline(std::string_view rest);
  Line classify(std::string_view line, bool hasLineEnd, bool atEnd);
  std::string_view lineEnd() const { return lfOnly_ ? "\n" : "\r\n"; }
  void startHeaders();
  void emit(std::string_view bytes);
  void endPart();
  void fail(Error error);

  PartSink& sink_;
  std::string dashBoundary_;  // "--" boundary
  std::string delimiter_;     // line end, "--", boundary: what ends a part's content
  std::string pending_;       // input not yet consumed, kept between feeds
  State state_ = State::kPreamble;
  MaybeError error_;
  bool lfOnly_ = false;
  bool skipLine_ = false;    // preamble: the current line can hold no boundary
  bool partStart_ = false;   // body: nothing of the current part decided yet
  std::size_t scanned_ = 0;  // leading bytes of the pending line known to hold no '\n'
  std::size_t padEnd_ = 0;   // pending boundary line: where its run of blanks was last seen to end
  std::size_t headerBytes_ = 0;
  PartHeaders headers_;
};

}  // namespace http
