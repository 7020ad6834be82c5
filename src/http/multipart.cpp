// Multipart body parsing: boundary lines, part header blocks, content found by a linear search.
#include "http/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "http/limits.hpp"

namespace http {
namespace {

constexpr char kNextPartEof[] = "multipart: NextPart: EOF";
constexpr char kUnexpectedEof[] = "multipart: NextPart: unexpected EOF";
constexpr char kHeaderTooLarge[] = "multipart: NextPart: message too large";
constexpr char kLineTooLong[] = "multipart: NextPart: boundary line too long";
constexpr char kUnexpectedLine[] = "multipart: NextPart: unexpected line after boundary";
constexpr char kMalformedHeader[] = "multipart: NextPart: malformed MIME header line: ";
constexpr char kBoundaryTooLong[] = "multipart: boundary longer than 70 bytes";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  s = skipBlanks(s);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Offset of the first c in s at or after from, or npos.
std::size_t findByte(std::string_view s, std::size_t from, char c) {
  if (from >= s.size()) return std::string_view::npos;
  const void* found = std::memchr(s.data() + from, c, s.size() - from);
  if (found == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(found) - s.data());
}

bool isHeaderNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != ':';
}

// After `prefix` bytes that match a delimiter: +1 it is one, -1 it is content, 0 more input
// decides.
int matchAfterPrefix(std::string_view buf, std::size_t prefix, bool atEnd) {
  if (buf.size() == prefix) return atEnd ? 1 : 0;
  char c = buf[prefix];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c == '-') {
    if (buf.size() == prefix + 1) return atEnd ? -1 : 0;
    if (buf[prefix + 1] == '-') return 1;
  }
  return -1;
}

}  // namespace

MaybeError checkBoundary(std::string_view boundary) {
  if (boundary.size() > kMaxBoundaryBytes) return makeError(ErrorKind::kLimit, kBoundaryTooLong);
  return std::nullopt;
}

MultipartParser::MultipartParser(std::string_view boundary, PartSink& sink)
    : sink_(sink), dashBoundary_("--" + std::string(boundary)) {
  if (MaybeError refused = checkBoundary(boundary)) fail(std::move(*refused));
}

MaybeError MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::kFailed) return error_;
  if (pending_.empty()) {
    // The common case inside a large part: search the caller's bytes in place, keep only a tail.
    std::size_t used = process(bytes, false);
    if (state_ != State::kFailed) pending_.assign(bytes.substr(used));
  } else {
    pending_.append(bytes);
    std::size_t used = process(pending_, false);
    pending_.erase(0, used);
  }
  if (state_ == State::kFailed) pending_.clear();
  return error_;
}

MaybeError MultipartParser::finish() {
  if (state_ == State::kFailed) return error_;
  process(pending_, true);
  pending_.clear();
  return error_;
}

std::size_t MultipartParser::process(std::string_view data, bool atEnd) {
  std::size_t pos = 0;
  for (;;) {
    std::string_view rest = data.substr(pos);
    Step step;
    switch (state_) {
      case State::kPreamble:
      case State::kBoundaryLine:
        step = boundaryLine(rest, atEnd);
        break;
      case State::kHeaders:
        step = headerLine(rest, atEnd);
        break;
      case State::kBody:
        step = body(rest, atEnd);
        break;
      case State::kEpilogue:
        return data.size();
      case State::kFailed:
        return pos;
    }
    // The caches describe the pending line; once bytes are consumed a new line starts.
    if (step.consumed > 0) padEnd_ = 0;
    pos += step.consumed;
    if (step.needMore || state_ == State::kFailed) return pos;
  }
}

std::size_t MultipartParser::findNewline(std::string_view rest) {
  std::size_t found = findByte(rest, scanned_, '\n');
  scanned_ = found == std::string_view::npos ? rest.size() : 0;
  return found;
}

// The padding bound holds for a line whether or not its end has arrived, so a body gives the
// same answer however it was cut into pieces.
MultipartParser::Line MultipartParser::classify(std::string_view line, bool hasLineEnd,
                                                bool atEnd) {
  std::size_t n = std::min(line.size(), dashBoundary_.size());
  if (line.compare(0, n, dashBoundary_, 0, n) != 0) return Line::kOther;
  if (line.size() < dashBoundary_.size()) return hasLineEnd ? Line::kOther : Line::kOpen;
  std::size_t at = dashBoundary_.size();
  bool close = false;
  if (at < line.size() && line[at] == '-') {
    if (at + 1 == line.size()) return Line::kOpen;
    if (line[at + 1] != '-') return Line::kOther;
    close = true;
    at += 2;
  }
  // Resume the blank count where the previous look at this unfinished line stopped.
  std::size_t end = std::max(at, padEnd_);
  while (end < line.size() && isBlank(line[end])) ++end;
  padEnd_ = end;
  if (end - at > kMaxBoundaryPadding) return Line::kTooLong;
  std::string_view tail = line.substr(end);
  if (!hasLineEnd) {
    if (atEnd && close && tail.empty()) return Line::kClose;
    return tail.empty() || tail == "\r" ? Line::kOpen : Line::kOther;
  }
  // Not the standard, but some clients end every line in a bare LF; the first boundary tells.
  if (state_ == State::kPreamble && !close && tail == "\n") lfOnly_ = true;
  if (tail != lineEnd()) return Line::kOther;
  return close ? Line::kClose : Line::kDelimiter;
}

void MultipartParser::startHeaders() {
  delimiter_ = std::string(lineEnd()) + dashBoundary_;
  state_ = State::kHeaders;
  headerBytes_ = 0;
  headers_.clear();
}

void MultipartParser::fail(Error error) {
  state_ = State::kFailed;
  error_ = std::move(error);
}

void MultipartParser::emit(std::string_view bytes) {
  if (bytes.empty()) return;
  if (MaybeError error = sink_.partData(bytes)) fail(std::move(*error));
}

void MultipartParser::endPart() {
  if (MaybeError error = sink_.partEnd()) {
    fail(std::move(*error));
  } else {
    state_ = State::kBoundaryLine;
  }
}

// A boundary line before the first part (where other lines are skipped as preamble) or after a
// part (where nothing else may stand).
MultipartParser::Step MultipartParser::boundaryLine(std::string_view rest, bool atEnd) {
  const bool preamble = state_ == State::kPreamble;
  if (skipLine_) {
    std::size_t nl = findByte(rest, 0, '\n');
    if (nl == std::string_view::npos) {
      if (atEnd) fail(makeError(ErrorKind::kEndOfData, kNextPartEof));
      return {rest.size(), true};
    }
    skipLine_ = false;
    return {nl + 1, false};
  }
  std::size_t nl = findNewline(rest);
  bool hasLineEnd = nl != std::string_view::npos;
  std::string_view line = hasLineEnd ? rest.substr(0, nl + 1) : rest;
  Line kind = classify(line, hasLineEnd, atEnd);
  switch (kind) {
    case Line::kDelimiter:
      startHeaders();
      return {line.size(), false};
    case Line::kClose:
      state_ = State::kEpilogue;
      return {line.size(), !hasLineEnd};
    case Line::kTooLong:
      fail(makeError(ErrorKind::kLimit, kLineTooLong));
      return {0, true};
    case Line::kOpen:
      if (atEnd) fail(makeError(ErrorKind::kEndOfData, kNextPartEof));
      return {0, true};
    case Line::kOther:
      break;
  }
  if (!preamble) {
    fail(makeError(ErrorKind::kInvalidInput, kUnexpectedLine));
    return {0, true};
  }
  if (hasLineEnd) return {line.size(), false};
  if (atEnd) {
    fail(makeError(ErrorKind::kEndOfData, kNextPartEof));
    return {rest.size(), true};
  }
  skipLine_ = true;
  scanned_ = 0;
  return {rest.size(), true};
}

MultipartParser::Step MultipartParser::headerLine(std::string_view rest, bool atEnd) {
  std::size_t nl = findNewline(rest);
  if (nl == std::string_view::npos) {
    if (atEnd) {
      fail(makeError(ErrorKind::kEndOfData, kUnexpectedEof));
    } else if (headerBytes_ + rest.size() > kMaxPartHeaderBytes) {
      fail(makeError(ErrorKind::kLimit, kHeaderTooLarge));
    }
    return {0, true};
  }
  headerBytes_ += nl + 1;
  if (headerBytes_ > kMaxPartHeaderBytes) {
    fail(makeError(ErrorKind::kLimit, kHeaderTooLarge));
    return {0, true};
  }
  std::string_view line = rest.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    if (MaybeError error = sink_.partBegin(std::move(headers_))) {
      fail(std::move(*error));
    } else {
      state_ = State::kBody;
      partStart_ = true;
    }
    headers_.clear();
    return {nl + 1, false};
  }
  if (isBlank(line.front())) {
    // An obsolete folded line continues the header before it.
    if (headers_.empty()) {
      fail(makeError(ErrorKind::kInvalidInput, kMalformedHeader + std::string(line)));
      return {0, true};
    }
    std::string_view more = trimBlanks(line);
    if (!more.empty()) {
      std::string& value = headers_.back().second;
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return {nl + 1, false};
  }
  std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), isHeaderNameChar)) {
    fail(makeError(ErrorKind::kInvalidInput, kMalformedHeader + std::string(line)));
    return {0, true};
  }
  headers_.push_back({std::string(name), std::string(trimBlanks(line.substr(colon + 1)))});
  return {nl + 1, false};
}

MultipartParser::Step MultipartParser::body(std::string_view rest, bool atEnd) {
  if (partStart_) {
    // A boundary right after the header block, with no line end before it, ends an empty part.
    if (rest.size() < dashBoundary_.size()) {
      if (!atEnd && std::string_view(dashBoundary_).starts_with(rest)) return {0, true};
      partStart_ = false;
    } else if (rest.starts_with(dashBoundary_)) {
      int match = matchAfterPrefix(rest, dashBoundary_.size(), atEnd);
      if (match == 0) return {0, true};
      partStart_ = false;
      if (match > 0) {
        endPart();
        return {0, false};
      }
    } else {
      partStart_ = false;
    }
  }
  // Candidates start where the delimiter's first byte (CR, or LF in a bare-LF body) does; each
  // compare stops at the first differing byte and the delimiter is at most 74 bytes, so the
  // search is linear in the content whatever the boundary and the bytes.
  const std::string_view delimiter = delimiter_;
  std::size_t from = 0;
  for (std::size_t at; (at = findByte(rest, from, delimiter[0])) != std::string_view::npos;) {
    std::string_view candidate = rest.substr(at);
    if (candidate.size() < delimiter.size()) {
      if (!atEnd && delimiter.starts_with(candidate)) {
        // Possibly a delimiter that the next piece completes: keep it back.
        emit(rest.substr(0, at));
        return {at, true};
      }
    } else if (candidate.starts_with(delimiter)) {
      int match = matchAfterPrefix(candidate, delimiter.size(), atEnd);
      if (match >= 0) {
        emit(rest.substr(0, at));
        if (state_ == State::kFailed || match == 0) return {at, true};
        endPart();
        return {at + lineEnd().size(), false};
      }
    }
    from = at + 1;
  }
  if (atEnd) {
    fail(makeError(ErrorKind::kEndOfData, kUnexpectedEof));
    return {rest.size(), true};
  }
  emit(rest);
  return {rest.size(), true};
}

}  // namespace http
