// Loading config.json: whole-file read, strict JSON validation, then the field rules.
#include "readConfig.hpp"

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/stdout_print.hpp"
#include "relaxForParser.hpp"

namespace {

Config instance;

enum class Field { kFolder, kBlockedIPs, kAllowedIPs, kImgWidth, kImgHeigh, kTrustedProxies };

struct KeyRow {
  std::string_view key;
  Field field;
};

// Table order decides between keys that match equally well.
constexpr KeyRow kKeys[] = {
    {"Folder", Field::kFolder},         {"blockedIPs", Field::kBlockedIPs},
    {"allowedIPs", Field::kAllowedIPs}, {"imgWidth", Field::kImgWidth},
    {"imgHeigh", Field::kImgHeigh},     {"trustedProxies", Field::kTrustedProxies},
};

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

// What one member sets; only the part that belongs to its field's kind is used.
struct Action {
  Field field;
  std::string text;
  std::vector<std::string> list;
  std::int64_t number = 0;
};

bool isListField(Field f) {
  return f == Field::kBlockedIPs || f == Field::kAllowedIPs || f == Field::kTrustedProxies;
}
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
    case Field::kTrustedProxies:
      c.TrustedProxies = std::move(a.list);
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
  instance = decodeConfig(file.value);
}

std::string textForm(const Config& c) {
  std::string out = "{";
  out.append(c.Folder).push_back(' ');
  appendList(out, c.BlockedIPs);
  out.push_back(' ');
  appendList(out, c.AllowedIPs);
  out.append(" ").append(std::to_string(c.ImgWidth));
  out.append(" ").append(std::to_string(c.ImgHeigh));
  if (!c.TrustedProxies.empty()) {
    out.push_back(' ');
    appendList(out, c.TrustedProxies);
  }
  out.push_back('}');
  return out;
}
