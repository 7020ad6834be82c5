// Push parser of a multipart body: finds the parts between boundary lines and hands them to a sink.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/fields.hpp"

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

// One part's header block may not be larger; it bounds what a part keeps before its content.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
// Blanks allowed after a boundary before the line end.
inline constexpr std::size_t kMaxBoundaryPadding = 4096;

// Feed the body in pieces of any size, then call finish(). The preamble before the first boundary
// line and the epilogue after the close delimiter are ignored. Lines end in CRLF; a first boundary
// line ending in a bare LF switches the whole body to LF. Memory stays bounded by the limits above
// whatever the input. After a failure every call gives the same error.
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

 private:
  enum class State { kPreamble, kBoundaryLine, kHeaders, kBody, kEpilogue, kFailed };
  struct Step {
    std::size_t consumed = 0;
    bool needMore = false;
  };

  std::size_t process(std::string_view data, bool atEnd);
  Step preamble(std::string_view rest, bool atEnd);
  Step boundaryLine(std::string_view rest, bool atEnd);
  Step headerLine(std::string_view rest, bool atEnd);
  Step body(std::string_view rest, bool atEnd);

  std::size_t findNewline(std::string_view rest);
  bool couldBeBoundaryLine(std::string_view partialLine) const;
  bool isDelimiterLine(std::string_view line, bool first);
  bool isCloseDelimiter(std::string_view line) const;
  std::string_view lineEnd() const { return lfOnly_ ? "\n" : "\r\n"; }
  void startHeaders();
  void emit(std::string_view bytes);
  void endPart();
  void fail(Error error);

  PartSink& sink_;
  std::string dashBoundary_;    // "--" boundary
  std::string nlDashBoundary_;  // line end, "--", boundary: what ends a part's content
  std::optional<std::boyer_moore_horspool_searcher<const char*>> searcher_;
  std::string pending_;  // input not yet consumed, kept between feeds
  State state_ = State::kPreamble;
  MaybeError error_;
  bool lfOnly_ = false;
  bool skipLine_ = false;    // preamble: the current line can hold no boundary
  bool partStart_ = false;   // body: nothing of the current part decided yet
  std::size_t scanned_ = 0;  // leading bytes of the pending line known to hold no '\n'
  std::size_t headerBytes_ = 0;
  PartHeaders headers_;
};

}  // namespace http
