// Path cleaning, escaping and percent-decoding on arbitrary text: a clean path is rooted, has
// no empty, "." or ".." element and cleans to itself; escaping decodes back to the text.
#include <string>

#include "fuzz_check.hpp"
#include "http/path.hpp"

namespace {

// Walks the elements between slashes and fails at the first empty, "." or ".." one; the last
// element is the one with no slash after it.
bool isClean(const std::string& p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  std::string_view rest(p);
  rest.remove_prefix(1);
  // A single trailing slash is allowed, so just one is dropped: "/a/" leaves "a" and passes, while
  // "/a//" leaves "a/", whose last element is empty.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool isHexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  std::string clean = http::cleanPath(s);
  FUZZ_CHECK(isClean(clean), clean);
  FUZZ_CHECK(http::cleanPath(clean) == clean, "cleaning is not idempotent: " + clean);
  // Without this, a cleaner that returned "/" for every input would pass both checks above.
  if (isClean(std::string(s))) FUZZ_CHECK(clean == s, "a clean path changed: " + clean);
  bool trailing = !s.empty() && s.back() == '/';
  // Root ends in a slash whatever the input ended in, so it is exempt.
  if (clean != "/") FUZZ_CHECK((clean.back() == '/') == trailing, "trailing slash: " + clean);

  std::string escaped = http::escapePath(s);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') continue;
    // The bound comes first, so an escape cut off at the end fails before its digits are read.
    FUZZ_CHECK(i + 2 < escaped.size() && isHexUpper(escaped[i + 1]) && isHexUpper(escaped[i + 2]));
  }
  std::optional<std::string> back = http::percentDecode(escaped);
  FUZZ_CHECK(back && *back == s, "escaping does not decode back");
  FUZZ_CHECK(escaped.find_first_of("?# \"<>") == std::string::npos, escaped);

  if (std::optional<std::string> decoded = http::percentDecode(s)) {
    FUZZ_CHECK(decoded->size() <= s.size());
    // With no escapes decoding must change nothing, so a "+" stays a "+".
    if (s.find('%') == std::string_view::npos) FUZZ_CHECK(*decoded == s);
  } else {
    FUZZ_CHECK(s.find('%') != std::string_view::npos, "a text without escapes fails to decode");
  }

  std::string html = http::htmlEscape(s);
  // "&" is not searched for, because character references themselves start with it.
  FUZZ_CHECK(html.find_first_of("<>\"'") == std::string::npos, html);
  return 0;
}
