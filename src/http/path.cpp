// Path cleaning and the escapings used by the router's redirects.
#include "http/path.hpp"

#include <vector>

#include "base/hex.hpp"

namespace http {

namespace {

// Rewrites paths and other text through independent functions that share no state and return new
// strings. Cleaning works on whole elements between slashes, while escaping, decoding and HTML
// replacement go byte by byte. Only percentDecode can refuse its input; the media type parser also
// uses it for extended parameter values.
bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool keptInPath(char c) {
  if (isAsciiAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// For "/a/./b/../c/" the list grows to a, b, loses b at "..", then gains c, giving "/a/c/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Every path is treated as rooted, so ".." can never climb above "/".
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The bound includes p.size(), where the element after a final slash is empty and is skipped.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view element = p.substr(start, end - start);
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    start = end + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (std::string_view element : kept) out.append("/").append(element);
  // Returning here keeps the next line from turning a bare root into "//".
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

// Expects a decoded path: "%" is itself escaped, so "%20" would become "%2520".
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    if (keptInPath(c)) {
      out.push_back(c);
    } else {
      // Unsigned, so that a byte above 0x7F can't give a negative index into kHex.
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside `s`: "%41" has its last digit at index 2 of 3 and passes, "%4"
    // doesn't.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Each input byte is replaced once, so the "&" of an inserted entity isn't escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace http
