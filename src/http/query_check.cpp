// Query and urlencoded body checking, byte by byte; the quoted form of a bad escape.
#include "http/query_check.hpp"

#include <cstdio>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace http {
namespace {

// Scans the text a byte at a time, keeping only the state of the pair being read: an unfinished
// escape, a bad one, a semicolon. feed() settles a pair at each '&' and finish() settles the last,
// so finish() must follow the final piece. Once a pair has failed, later bytes are ignored.
constexpr char kSemicolon[] = "invalid semicolon separator in query";

}  // namespace

void QueryCheck::feed(std::string_view text) {
  for (char c : text) {
    if (first_) return;
    if (c == '&') {
      endPair();
      continue;
    }
    // Tested before the skip below, so a ';' after a bad escape still counts: "%zz;" reports the
    // semicolon.
    if (c == ';') semicolon_ = true;
    if (semicolon_ || pairError_) continue;  // the pair's answer is known; only '&' matters
    if (c == '=' && !inValue_) {
      endComponent();
      inValue_ = true;
      continue;
    }
    // The two bytes after '%' are taken whatever they are: in "a=%4=" the second '=' joins the
    // escape as "%4=", while in "%4=a" the '=' has already ended the key, leaving "%4".
    if (escape_) {
      escape_->push_back(c);
      if (escape_->size() == 3) {
        if (hexValue((*escape_)[1]) < 0 || hexValue((*escape_)[2]) < 0) {
          pairError_ = makeError(ErrorKind::kInvalidInput, "invalid URL escape " + quote(*escape_));
        }
        escape_.reset();
      }
    } else if (c == '%') {
      escape_.emplace("%");
    }
  }
}

MaybeError QueryCheck::finish() {
  if (!first_) endPair();
  return first_;
}

// An escape cut short by the end of its key, value or pair is bad as far as it goes.
void QueryCheck::endComponent() {
  if (escape_ && !pairError_)
    pairError_ = makeError(ErrorKind::kInvalidInput, "invalid URL escape " + quote(*escape_));
  escape_.reset();
}

void QueryCheck::endPair() {
  endComponent();
  if (semicolon_) {
    first_ = makeError(ErrorKind::kInvalidInput, kSemicolon);
  } else if (pairError_) {
    first_ = std::move(pairError_);
  }
  semicolon_ = false;
  // Without this the next pair's '=' would not end its key, and an escape cut short there would
  // run on into the value.
  inValue_ = false;
  pairError_.reset();
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    // A sequence that utf8Length accepts is copied whole; where it gives 0, this one byte takes
    // the hex form below, 0xff as \xff.
    if (c >= 0x80) {
      if (std::size_t n = utf8Length(s); n > 0) {
        out.append(s.substr(0, n));
        s.remove_prefix(n);
        continue;
      }
    }
    s.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace http
