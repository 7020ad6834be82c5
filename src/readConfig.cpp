// Loading config.json: whole-file read, strict JSON validation, then the field rules.
#include "readConfig.hpp"

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/stdout_print.hpp"

namespace {

Config instance;

enum class Field { kFolder, kBlockedIPs, kAllowedIPs, kImgWidth, kImgHeigh };

struct KeyRow {
  std::string_view key;
  Field field;
};

// Table order decides between keys that match equally well.
constexpr KeyRow kKeys[] = {
    {"Folder", Field::kFolder},         {"blockedIPs", Field::kBlockedIPs},
    {"allowedIPs", Field::kAllowedIPs}, {"imgWidth", Field::kImgWidth},
    {"imgHeigh", Field::kImgHeigh},
};

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case folding of a decoded key for comparison with the ASCII table keys. Besides ASCII,
// only U+017F (long s) and U+212A (Kelvin sign) fold onto ASCII letters; any other
// non-ASCII character cannot match and is kept as a byte that no table key holds.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(asciiLower(key[i]));
    }
  }
  return out;
}

std::optional<Field> matchKey(std::string_view key) {
  for (const KeyRow& row : kKeys) {
    if (row.key == key) return row.field;
  }
  const std::string folded = foldKey(key);
  for (const KeyRow& row : kKeys) {
    if (foldKey(row.key) == folded) return row.field;
  }
  return std::nullopt;
}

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

// Length of the well-formed UTF-8 sequence at s[i] (a non-ASCII lead byte), or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned b0 = at(i);
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned b = at(k);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

struct NumberToken {
  std::size_t length = 0;  // 0: no number starts here
  bool fraction = false;
  bool exponent = false;
};

// The longest prefix of s[i..] that is a JSON number, as a lexer scanning greedily sees it.
NumberToken scanNumber(std::string_view s, std::size_t i) {
  NumberToken t;
  std::size_t k = i;
  if (k < s.size() && s[k] == '-') ++k;
  if (k >= s.size() || !isDigit(s[k])) return t;
  if (s[k] == '0') {
    ++k;
  } else {
    while (k < s.size() && isDigit(s[k])) ++k;
  }
  t.length = k - i;
  if (k + 1 < s.size() && s[k] == '.' && isDigit(s[k + 1])) {
    k += 1;
    while (k < s.size() && isDigit(s[k])) ++k;
    t.fraction = true;
    t.length = k - i;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    std::size_t e = k + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    if (e < s.size() && isDigit(s[e])) {
      while (e < s.size() && isDigit(s[e])) ++e;
      t.exponent = true;
      t.length = e - i;
    }
  }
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

// The parser is stricter than the file's rules in three places that are not syntax:
// a number too large for a double, invalid UTF-8 inside a string and an unpaired
// surrogate escape all fail the whole parse. This rewrites just those spots into
// equivalents it accepts: such numbers become a fraction or exponent of the same lexical
// shape (never applied to an integer field anyway), and bad text becomes U+FFFD. Token
// boundaries and every other syntax error stay exactly where they were.
std::string relaxForParser(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      out.push_back(c);
      ++i;
      while (i < in.size()) {
        const char b = in[i];
        if (b == '"') {
          out.push_back(b);
          ++i;
          break;
        }
        if (b == '\\') {
          const int unit = escapedUnit(in, i);
          if (unit < 0) {
            out.append(in.substr(i, 2));
            i += 2;
          } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int next = escapedUnit(in, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
              out.append(in.substr(i, 12));
              i += 12;
            } else {
              out.append("\\uFFFD");
              i += 6;
            }
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.append("\\uFFFD");
            i += 6;
          } else {
            out.append(in.substr(i, 6));
            i += 6;
          }
          continue;
        }
        if (static_cast<unsigned char>(b) < 0x80) {
          out.push_back(b);
          ++i;
          continue;
        }
        const std::size_t n = utf8Length(in, i);
        if (n == 0) {
          out.append(kReplacementChar);
          ++i;
        } else {
          out.append(in.substr(i, n));
          i += n;
        }
      }
      continue;
    }
    if (c == '-' || isDigit(c)) {
      const NumberToken t = scanNumber(in, i);
      if (t.length == 0) {
        out.push_back(c);
        ++i;
        continue;
      }
      const std::string_view token = in.substr(i, t.length);
      if (t.exponent) {
        out.append("0e0");
      } else if (t.fraction || !integerFitsParser(token)) {
        out.append("0.0");
      } else {
        out.append(token);
      }
      i += t.length;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// What one member sets; only the part that belongs to its field's kind is used.
struct Action {
  Field field;
  std::string text;
  std::vector<std::string> list;
  std::int64_t number = 0;
};

bool isListField(Field f) { return f == Field::kBlockedIPs || f == Field::kAllowedIPs; }
bool isIntegerField(Field f) { return f == Field::kImgWidth || f == Field::kImgHeigh; }

// Collects what the top-level object's members would set; nothing is applied until the
// whole parse has succeeded.
class ConfigSax {
 public:
  using json = nlohmann::json;

  std::vector<Action> actions;

  bool null() {
    if (atMember() && isListField(*field_)) actions.push_back({*field_, {}, {}, 0});
    return otherScalar();
  }
  bool boolean(bool) { return otherScalar(); }
  bool number_integer(json::number_integer_t v) {
    if (atMember() && isIntegerField(*field_)) actions.push_back({*field_, {}, {}, v});
    return otherScalar();
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (atMember() && isIntegerField(*field_) &&
        v <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      actions.push_back({*field_, {}, {}, static_cast<std::int64_t>(v)});
    }
    return otherScalar();
  }
  bool number_float(json::number_float_t, const json::string_t&) { return otherScalar(); }
  bool string(json::string_t& s) {
    if (atMember() && *field_ == Field::kFolder) actions.push_back({*field_, s, {}, 0});
    if (inList()) list_.push_back(s);
    return true;
  }
  bool binary(json::binary_t&) { return otherScalar(); }

  bool start_object(std::size_t) {
    if (depth_ == 0) topIsObject_ = true;
    return openContainer(false);
  }
  bool key(json::string_t& k) {
    if (depth_ == 1 && topIsObject_) field_ = matchKey(k);
    return true;
  }
  bool end_object() { return closeContainer(); }
  bool start_array(std::size_t) { return openContainer(true); }
  bool end_array() { return closeContainer(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A value directly under a top-level member with a known key.
  bool atMember() const { return depth_ == 1 && topIsObject_ && field_.has_value(); }
  // An element directly inside the array given to a list field.
  bool inList() const { return collecting_ && depth_ == 2; }

  // Any non-string scalar inside a list becomes an empty text.
  bool otherScalar() {
    if (inList()) list_.emplace_back();
    return true;
  }

  bool openContainer(bool isArray) {
    if (isArray && atMember() && isListField(*field_)) {
      collecting_ = true;
      list_.clear();
    } else if (inList()) {
      list_.emplace_back();  // a nested array or object counts as one empty text
    }
    ++depth_;
    return true;
  }

  bool closeContainer() {
    --depth_;
    if (collecting_ && depth_ == 1) {
      actions.push_back({*field_, {}, std::move(list_), 0});
      list_ = {};
      collecting_ = false;
    }
    return true;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  std::optional<Field> field_;
  bool collecting_ = false;
  std::vector<std::string> list_;
};

void apply(Config& c, Action& a) {
  switch (a.field) {
    case Field::kFolder:
      c.Folder = std::move(a.text);
      break;
    case Field::kBlockedIPs:
      c.BlockedIPs = std::move(a.list);
      break;
    case Field::kAllowedIPs:
      c.AllowedIPs = std::move(a.list);
      break;
    case Field::kImgWidth:
      c.ImgWidth = a.number;
      break;
    case Field::kImgHeigh:
      c.ImgHeigh = a.number;
      break;
  }
}

void appendList(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(list[i]);
  }
  out.push_back(']');
}

}  // namespace

const Config& config = instance;

Config decodeConfig(std::string_view contents) {
  Config c;
  // The parser would skip a byte-order mark silently; the file's rules refuse it.
  if (contents.substr(0, 3) == "\xEF\xBB\xBF") return c;
  // The parser takes a NUL byte for the end of its input; in JSON it is never valid, in a
  // string or out of one.
  if (contents.find('\0') != std::string_view::npos) return c;
  const std::string relaxed = relaxForParser(contents);
  ConfigSax sax;
  const bool valid = nlohmann::json::sax_parse(relaxed, &sax, nlohmann::json::input_format_t::json,
                                               /*strict=*/true, /*ignore_comments=*/false);
  if (!valid) return c;
  for (Action& a : sax.actions) apply(c, a);
  return c;
}

void readConfig(const std::string& path) {
  FileRead file = readWholeFile(path, path);
  if (file.error) printLine("error:  " + file.error->text);
  instance = decodeConfig(file.bytes);
}

std::string textForm(const Config& c) {
  std::string out = "{";
  out.append(c.Folder).push_back(' ');
  appendList(out, c.BlockedIPs);
  out.push_back(' ');
  appendList(out, c.AllowedIPs);
  out.append(" ").append(std::to_string(c.ImgWidth));
  out.append(" ").append(std::to_string(c.ImgHeigh));
  out.push_back('}');
  return out;
}
