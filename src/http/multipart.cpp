// Multipart body parsing: boundary lines, part header blocks, content found by a linear search.
#include "http/multipart.hpp"

#include <algorithm>
#include <cstring>

namespace http {
namespace {

constexpr char kNextPartEof[] = "multipart: NextPart: EOF";
constexpr char kUnexpectedEof[] = "multipart: NextPart: unexpected EOF";
constexpr char kHeaderTooLarge[] = "multipart: NextPart: message too large";
constexpr char kLineTooLong[] = "multipart: NextPart: boundary line too long";
constexpr char kUnexpectedLine[] = "multipart: NextPart: unexpected line after boundary";
constexpr char kMalformedHeader[] = "multipart: NextPart: malformed MIME header line: ";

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

MultipartParser::MultipartParser(std::string_view boundary, PartSink& sink)
    : sink_(sink), dashBoundary_("--" + std::string(boundary)) {}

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
        step = preamble(rest, atEnd);
        break;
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
    pos += step.consumed;
    if (step.needMore || state_ == State::kFailed) return pos;
  }
}

std::size_t MultipartParser::findNewline(std::string_view rest) {
  std::size_t from = std::min(scanned_, rest.size());
  const void* found = std::memchr(rest.data() + from, '\n', rest.size() - from);
  if (found == nullptr) {
    scanned_ = rest.size();
    return std::string_view::npos;
  }
  scanned_ = 0;
  return static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
}

bool MultipartParser::couldBeBoundaryLine(std::string_view line) const {
  std::size_t n = std::min(line.size(), dashBoundary_.size());
  if (line.compare(0, n, dashBoundary_, 0, n) != 0) return false;
  std::string_view rest = line.substr(n);
  if (rest.empty()) return true;
  if (rest.front() == '-') {
    if (rest.size() == 1) return true;
    if (rest[1] != '-') return false;
    rest.remove_prefix(2);
  }
  rest = skipBlanks(rest);
  return rest.empty() || rest == "\r";
}

bool MultipartParser::isDelimiterLine(std::string_view line, bool first) {
  if (!line.starts_with(dashBoundary_)) return false;
  std::string_view rest = skipBlanks(line.substr(dashBoundary_.size()));
  if (first && rest == "\n") lfOnly_ = true;  // not the standard, but some clients send it
  return rest == lineEnd();
}

bool MultipartParser::isCloseDelimiter(std::string_view line) const {
  if (!line.starts_with(dashBoundary_) || line.substr(dashBoundary_.size()).substr(0, 2) != "--") {
    return false;
  }
  std::string_view rest = skipBlanks(line.substr(dashBoundary_.size() + 2));
  return rest.empty() || rest == lineEnd();
}

void MultipartParser::startHeaders() {
  if (!searcher_) {
    nlDashBoundary_ = std::string(lineEnd()) + dashBoundary_;
    searcher_.emplace(nlDashBoundary_.data(), nlDashBoundary_.data() + nlDashBoundary_.size());
  }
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

MultipartParser::Step MultipartParser::preamble(std::string_view rest, bool atEnd) {
  if (skipLine_) {
    const void* found = std::memchr(rest.data(), '\n', rest.size());
    if (found == nullptr) {
      if (atEnd) fail(makeError(kNextPartEof));
      return {rest.size(), true};
    }
    skipLine_ = false;
    return {static_cast<std::size_t>(static_cast<const char*>(found) - rest.data()) + 1, false};
  }
  std::size_t nl = findNewline(rest);
  if (nl == std::string_view::npos) {
    if (atEnd) {
      if (isCloseDelimiter(rest)) {
        state_ = State::kEpilogue;
      } else {
        fail(makeError(kNextPartEof));
      }
      return {rest.size(), true};
    }
    if (!couldBeBoundaryLine(rest)) {
      skipLine_ = true;
      scanned_ = 0;
      return {rest.size(), true};
    }
    if (rest.size() > dashBoundary_.size() + kMaxBoundaryPadding) fail(makeError(kLineTooLong));
    return {0, true};
  }
  std::string_view line = rest.substr(0, nl + 1);
  if (isDelimiterLine(line, true)) {
    startHeaders();
  } else if (isCloseDelimiter(line)) {
    state_ = State::kEpilogue;
  }
  return {nl + 1, false};
}

MultipartParser::Step MultipartParser::boundaryLine(std::string_view rest, bool atEnd) {
  std::size_t nl = findNewline(rest);
  if (nl == std::string_view::npos) {
    if (atEnd) {
      if (isCloseDelimiter(rest)) {
        state_ = State::kEpilogue;
      } else {
        fail(makeError(couldBeBoundaryLine(rest) ? kNextPartEof : kUnexpectedLine));
      }
      return {rest.size(), true};
    }
    if (!couldBeBoundaryLine(rest)) {
      fail(makeError(kUnexpectedLine));
    } else if (rest.size() > dashBoundary_.size() + kMaxBoundaryPadding) {
      fail(makeError(kLineTooLong));
    }
    return {0, true};
  }
  std::string_view line = rest.substr(0, nl + 1);
  if (isDelimiterLine(line, false)) {
    startHeaders();
  } else if (isCloseDelimiter(line)) {
    state_ = State::kEpilogue;
  } else {
    fail(makeError(kUnexpectedLine));
  }
  return {nl + 1, false};
}

MultipartParser::Step MultipartParser::headerLine(std::string_view rest, bool atEnd) {
  std::size_t nl = findNewline(rest);
  if (nl == std::string_view::npos) {
    if (atEnd) {
      fail(makeError(kUnexpectedEof));
    } else if (headerBytes_ + rest.size() > kMaxPartHeaderBytes) {
      fail(makeError(kHeaderTooLarge));
    }
    return {0, true};
  }
  headerBytes_ += nl + 1;
  if (headerBytes_ > kMaxPartHeaderBytes) {
    fail(makeError(kHeaderTooLarge));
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
      fail(makeError(kMalformedHeader + std::string(line)));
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
    fail(makeError(kMalformedHeader + std::string(line)));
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
  const char* begin = rest.data();
  const char* end = begin + rest.size();
  const char* from = begin;
  for (;;) {
    const char* found = (*searcher_)(from, end).first;
    if (found == end) break;
    auto at = static_cast<std::size_t>(found - begin);
    int match = matchAfterPrefix(rest.substr(at), nlDashBoundary_.size(), atEnd);
    if (match < 0) {
      from = found + 1;
      continue;
    }
    emit(rest.substr(0, at));
    if (state_ == State::kFailed) return {at, true};
    if (match == 0) return {at, true};
    endPart();
    return {at + lineEnd().size(), false};
  }
  if (atEnd) {
    fail(makeError(kUnexpectedEof));
    return {rest.size(), true};
  }
  // Keep back only a tail that may be the start of a delimiter completed by the next piece.
  std::size_t keep = 0;
  std::size_t tailFrom = rest.size() - std::min(rest.size(), nlDashBoundary_.size() - 1);
  for (std::size_t i = tailFrom; i < rest.size(); ++i) {
    const void* c = std::memchr(rest.data() + i, nlDashBoundary_[0], rest.size() - i);
    if (c == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(c) - rest.data());
    if (std::string_view(nlDashBoundary_).starts_with(rest.substr(i))) {
      keep = rest.size() - i;
      break;
    }
  }
  std::size_t out = rest.size() - keep;
  emit(rest.substr(0, out));
  return {out, true};
}

}  // namespace http
