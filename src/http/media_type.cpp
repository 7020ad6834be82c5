// Media type and disposition parsing: tokens, quoted strings and RFC 2231 parameter values.
#include "http/media_type.hpp"

#include <cstring>
#include <optional>

#include "http/path.hpp"

namespace http {
namespace {

// Turns a header value into a lower-case type and a map of decoded parameters. parseMediaType cuts
// the text at the first ";", checks the type, then takes one parameter per loop turn through
// consumeParam. The consume helpers work on a view passed by reference and shorten it only by what
// they accept, so a failed attempt leaves the caller's position intact. Names holding a "*" are
// set aside by base name, and stitch joins them only after the last parameter, because pieces may
// come in any order.
constexpr char kNoMediaType[] = "mime: no media type";
constexpr char kExpectedSlash[] = "mime: expected slash after first token";
constexpr char kExpectedToken[] = "mime: expected token after slash";
constexpr char kUnexpectedContent[] = "mime: unexpected content after media subtype";
constexpr char kInvalidParameter[] = "mime: invalid media parameter";
constexpr char kDuplicateParameter[] = "mime: duplicate parameter name";

// strchr also matches the terminating zero of its list, so without the first test a NUL byte would
// count as special.
bool isTSpecial(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the result doesn't depend on the locale and other bytes pass
// through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits off the leading token; an empty token leaves `s` as it was.
std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string. Nothing (and `s` unchanged) when neither is there.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    // Only a closing quote moves `s`, so a failure further on leaves it unchanged. An empty pair
    // of quotes gives an empty string, which is a value and differs from no result.
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    // A quoted string may not span lines.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

struct Param {
  std::string key;
  std::string value;
};

// "; key=value" at the start of `s`; nothing (and `s` unchanged) when it is not there.
std::optional<Param> consumeParam(std::string_view& s) {
  // All steps work on this copy, and `s` is set only once the whole parameter has been read.
  // parseMediaType needs that to look at the same text again after a failure.
  std::string_view rest = trimLeft(s);
  if (rest.empty() || rest.front() != ';') return std::nullopt;
  rest = trimLeft(rest.substr(1));
  std::string key = lower(consumeToken(rest));
  if (key.empty()) return std::nullopt;
  rest = trimLeft(rest);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = trimLeft(rest.substr(1));
  std::optional<std::string> value = consumeValue(rest);
  if (!value) return std::nullopt;
  s = rest;
  return Param{std::move(key), std::move(*value)};
}

// `s` is a copy, so consuming it leaves the caller's type whole. A lone token such as "form-data"
// passes at the empty test; with a slash, a second token must follow and end the text.
MaybeError checkType(std::string_view s) {
  if (consumeToken(s).empty()) return makeError(ErrorKind::kInvalidInput, kNoMediaType);
  if (s.empty()) return std::nullopt;
  if (s.front() != '/') return makeError(ErrorKind::kInvalidInput, kExpectedSlash);
  s.remove_prefix(1);
  if (consumeToken(s).empty()) return makeError(ErrorKind::kInvalidInput, kExpectedToken);
  if (!s.empty()) return makeError(ErrorKind::kInvalidInput, kUnexpectedContent);
  return std::nullopt;
}

// charset'language'percent-encoded; only UTF-8 and US-ASCII are understood.
std::optional<std::string> decodeExtended(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  // For UTF-8''%e2%82%ac the quotes are at 5 and 6, so the charset is the first five bytes and
  // decoding starts at 7, giving the bytes E2 82 AC. The language between the quotes is ignored.
  std::string charset = lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(v.substr(q2 + 1));
}

// Joins the pieces of one RFC 2231 parameter: "name*" alone, or "name*0", "name*1*", ...
std::optional<std::string> stitch(const std::string& name,
                                  const std::map<std::string, std::string>& pieces) {
  // The unnumbered form wins over numbered pieces, even when it can't be decoded; the result is
  // then none.
  if (auto whole = pieces.find(name + "*"); whole != pieces.end()) {
    return decodeExtended(whole->second);
  }
  std::string out;
  bool valid = false;
  // Counts up from 0 and stops at the first missing number: with name*0 and name*2 present, only
  // name*0 is used.
  for (int n = 0;; ++n) {
    std::string simple = name + "*" + std::to_string(n);
    if (auto it = pieces.find(simple); it != pieces.end()) {
      valid = true;
      out += it->second;
      continue;
    }
    auto it = pieces.find(simple + "*");
    if (it == pieces.end()) break;
    valid = true;
    // Only piece 0 carries the charset and language prefix; later starred pieces are plain
    // percent-encoding.
    if (n == 0) {
      if (auto decoded = decodeExtended(it->second)) out += *decoded;
    } else if (auto decoded = percentDecode(it->second)) {
      out += *decoded;
    }
  }
  if (!valid) return std::nullopt;
  return out;
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view text) {
  Result<MediaType> result;
  std::string_view base = text.substr(0, text.find(';'));
  result.value.type = lower(trim(base));
  if (MaybeError error = checkType(result.value.type)) {
    result.value.type.clear();
    result.error = std::move(error);
    return result;
  }
  std::map<std::string, std::string> params;
  std::map<std::string, std::map<std::string, std::string>> extended;  // by name before '*'
  // Either empty or starting at the ";", which consumeParam expects in front of each parameter.
  std::string_view rest = text.substr(base.size());
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    std::optional<Param> param = consumeParam(rest);
    if (!param) {
      // Accepts "text/plain;" but not "text/plain;;", where the remaining text is two semicolons.
      if (trim(rest) == ";") break;  // a trailing semicolon is harmless
      result.error = makeError(ErrorKind::kInvalidInput, kInvalidParameter);
      return result;
    }
    std::size_t star = param->key.find('*');
    // The key keeps its star and number inside the group, so name*0 and name*1 are separate
    // entries under "name" and don't count as duplicates.
    auto& target = star == std::string::npos ? params : extended[param->key.substr(0, star)];
    auto [it, inserted] = target.emplace(param->key, param->value);
    // Repeating a parameter with the same value is accepted; only a differing value fails.
    if (!inserted && it->second != param->value) {
      result.value.type.clear();
      result.error = makeError(ErrorKind::kInvalidInput, kDuplicateParameter);
      return result;
    }
  }
  for (const auto& [name, pieces] : extended) {
    // Overwrites a plain parameter of that name; when stitch gives nothing, the plain value stays.
    if (std::optional<std::string> value = stitch(name, pieces)) params[name] = std::move(*value);
  }
  // Set only on success, so the error returns above leave the parameters empty.
  result.value.params = std::move(params);
  return result;
}

}  // namespace http
