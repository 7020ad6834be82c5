// A flat scan over strings and numbers; every other byte is copied as it stands.
#include "service/relax_for_parser.hpp"

#include <cstddef>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kReplacementEscape = "\\uFFFD";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code unit of a "\uXXXX" escape at s[i], or -1 when there is none.
int escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

struct NumberToken {
  std::size_t length = 0;  // 0: no number starts here
  bool fraction = false;
  bool exponent = false;
};

// Digits from s[k] on; returns the index after them.
std::size_t skipDigits(std::string_view s, std::size_t k) {
  while (k < s.size() && isDigit(s[k])) ++k;
  return k;
}

// The longest prefix of s[i..] that is a JSON number, as a lexer scanning greedily sees it.
NumberToken scanNumber(std::string_view s, std::size_t i) {
  NumberToken t;
  std::size_t k = i;
  if (k < s.size() && s[k] == '-') ++k;
  if (k >= s.size() || !isDigit(s[k])) return t;
  k = s[k] == '0' ? k + 1 : skipDigits(s, k);
  t.length = k - i;
  if (k + 1 < s.size() && s[k] == '.' && isDigit(s[k + 1])) {
    k = skipDigits(s, k + 1);
    t.fraction = true;
    t.length = k - i;
  }
  if (k >= s.size() || (s[k] != 'e' && s[k] != 'E')) return t;
  std::size_t e = k + 1;
  if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
  if (e >= s.size() || !isDigit(s[e])) return t;
  t.exponent = true;
  t.length = skipDigits(s, e) - i;
  return t;
}

// Whether an integer token lies inside [INT64_MIN, UINT64_MAX], the range the parser
// reports as an integer.
bool integerFitsParser(std::string_view token) {
  const bool negative = !token.empty() && token[0] == '-';
  std::string_view digits = negative ? token.substr(1) : token;
  constexpr std::string_view kMaxNegative = "9223372036854775808";
  constexpr std::string_view kMaxUnsigned = "18446744073709551615";
  const std::string_view limit = negative ? kMaxNegative : kMaxUnsigned;
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// Each step below copies (or rewrites) one piece starting at in[i] and returns the index
// after it.

// A backslash escape inside a string. An unpaired surrogate becomes U+FFFD; anything that is
// no \u escape is copied as its two bytes for the parser to judge.
std::size_t relaxEscape(std::string_view in, std::size_t i, std::string& out) {
  const int unit = escapedUnit(in, i);
  if (unit < 0) {
    out.append(in.substr(i, 2));
    return i + 2;
  }
  if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(in, i + 6))) {
    out.append(in.substr(i, 12));
    return i + 12;
  }
  if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
    out.append(kReplacementEscape);
    return i + 6;
  }
  out.append(in.substr(i, 6));
  return i + 6;
}

// A non-ASCII byte inside a string: a well-formed sequence is copied, a bad byte becomes
// U+FFFD.
std::size_t relaxUtf8(std::string_view in, std::size_t i, std::string& out) {
  const std::size_t n = utf8Length(in.substr(i));
  if (n == 0) {
    out.append(kReplacementChar);
    return i + 1;
  }
  out.append(in.substr(i, n));
  return i + n;
}

// A string from its opening quote to its closing one (or the end of the input).
std::size_t relaxString(std::string_view in, std::size_t i, std::string& out) {
  out.push_back(in[i++]);
  while (i < in.size() && in[i] != '"') {
    if (in[i] == '\\') {
      i = relaxEscape(in, i, out);
    } else if (static_cast<unsigned char>(in[i]) >= 0x80) {
      i = relaxUtf8(in, i, out);
    } else {
      out.push_back(in[i++]);
    }
  }
  if (i < in.size()) out.push_back(in[i++]);
  return i;
}

// A number, or a lone '-' or digit that begins none; one the parser would refuse for its size
// keeps its lexical kind.
std::size_t relaxNumber(std::string_view in, std::size_t i, std::string& out) {
  const NumberToken t = scanNumber(in, i);
  if (t.length == 0) {
    out.push_back(in[i]);
    return i + 1;
  }
  const std::string_view token = in.substr(i, t.length);
  if (t.exponent) {
    out.append("0e0");
  } else if (t.fraction || !integerFitsParser(token)) {
    out.append("0.0");
  } else {
    out.append(token);
  }
  return i + t.length;
}

}  // namespace

std::string relaxForParser(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      i = relaxString(in, i, out);
    } else if (c == '-' || isDigit(c)) {
      i = relaxNumber(in, i, out);
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}
