// Loading config.json: whole-file read, strict JSON validation, then the field rules.
#include "service/read_config.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/stdout_print.hpp"
#include "service/relax_for_parser.hpp"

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

std::string_view tableKey(Field f) {
  for (const KeyRow& row : kKeys) {
    if (row.field == f) return row.key;
  }
  return {};
}

// Edits (insert, delete, replace a byte) between two folded keys.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The table key an unknown key most likely meant, when a few edits away ("Foldr", "imgHeight").
std::optional<std::string_view> nearestKey(std::string_view key) {
  constexpr std::size_t kMostEdits = 2;
  const std::string folded = foldKey(key);
  std::optional<std::string_view> best;
  std::size_t bestDistance = kMostEdits + 1;
  for (const KeyRow& row : kKeys) {
    const std::size_t d = editDistance(folded, foldKey(row.key));
    if (d < bestDistance) {
      best = row.key;
      bestDistance = d;
    }
  }
  return best;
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

std::string_view expectedKind(Field f) {
  if (isListField(f)) return "an array";
  if (isIntegerField(f)) return "a whole number";
  return "a string";
}

std::string inQuotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." without
// the library's prefix. Lines are the file's; columns count bytes after the rewrite of bad
// UTF-8, which only that rewrite can shift.
std::string parseFailure(const nlohmann::detail::exception& ex) {
  std::string text = ex.what();
  const std::size_t at = text.find("parse error ");
  if (at != std::string::npos) text.erase(0, at + 12);
  return "invalid JSON " + text + "; nothing in the file is applied";
}

// Collects what the top-level object's members would set; nothing is applied until the
// whole parse has succeeded.
class ConfigSax {
 public:
  using json = nlohmann::json;

  std::vector<Action> actions;
  // Lines for what the rules pass over; null when nobody asked.
  std::vector<std::string>* notes = nullptr;
  std::string failure;
  // The allow list's last value was not an array (null included): an empty list then means
  // that every client may upload, which the file's author may not have meant.
  bool allowedLeftByNonList = false;

  bool null() {
    if (atMember()) {
      if (isListField(*field_)) {
        actions.push_back({*field_, {}, {}, 0});
        if (*field_ == Field::kAllowedIPs) allowedLeftByNonList = true;
      } else {
        wrongKind("null");
      }
    }
    return otherScalar("null");
  }
  bool boolean(bool b) {
    if (atMember()) wrongKind(b ? "true" : "false");
    return otherScalar(b ? "true" : "false");
  }
  bool number_integer(json::number_integer_t v) {
    if (atMember()) {
      if (isIntegerField(*field_)) {
        actions.push_back({*field_, {}, {}, v});
      } else {
        wrongKind("a number");
      }
    }
    return otherScalar("a number");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (atMember()) {
      if (isIntegerField(*field_) &&
          v <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
        actions.push_back({*field_, {}, {}, static_cast<std::int64_t>(v)});
      } else if (isIntegerField(*field_)) {
        note(inQuotes(key_) + ": " + std::to_string(v) +
             " is beyond the 64-bit range; the value is passed over");
      } else {
        wrongKind("a number");
      }
    }
    return otherScalar("a number");
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    if (atMember()) {
      if (isIntegerField(*field_)) {
        note(inQuotes(key_) +
             ": a number with a fraction or an exponent, or beyond the 64-bit range, not digits "
             "alone; the value is passed over");
      } else {
        wrongKind("a number");
      }
    }
    return otherScalar("a number");
  }
  bool string(json::string_t& s) {
    if (atMember() && *field_ == Field::kFolder) actions.push_back({*field_, s, {}, 0});
    if (atMember() && *field_ != Field::kFolder) wrongKind("a string");
    if (inList()) list_.push_back(s);
    return true;
  }
  bool binary(json::binary_t&) { return otherScalar("binary data"); }

  bool start_object(std::size_t) {
    if (depth_ == 0) topIsObject_ = true;
    if (atMember()) wrongKind("an object");
    return openContainer(false);
  }
  bool key(json::string_t& k) {
    if (depth_ == 1 && topIsObject_) {
      field_ = matchKey(k);
      key_ = k;
      if (!field_) {
        const std::optional<std::string_view> nearest = nearestKey(k);
        note(inQuotes(k) + " matches no key and is skipped" +
             (nearest ? "; did you mean " + inQuotes(*nearest) + "?" : std::string()));
      } else if (seen_[static_cast<std::size_t>(*field_)]++ > 0) {
        note(inQuotes(k) + " sets " + std::string(tableKey(*field_)) +
             " again; each value is applied in turn, the last one that fits holds");
      }
    }
    return true;
  }
  bool end_object() { return closeContainer(); }
  bool start_array(std::size_t) {
    if (depth_ == 0 && notes) note("the file holds an array, not an object; nothing is applied");
    if (atMember() && !isListField(*field_)) wrongKind("an array");
    if (atMember() && *field_ == Field::kAllowedIPs) allowedLeftByNonList = false;
    return openContainer(true);
  }
  bool end_array() { return closeContainer(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (notes) failure = parseFailure(ex);
    return false;
  }

  // A top-level string, number, true, false or null.
  bool topIsScalar() const { return !topIsObject_ && !topIsArray_; }

 private:
  // A value directly under a top-level member with a known key.
  bool atMember() const { return depth_ == 1 && topIsObject_ && field_.has_value(); }
  // An element directly inside the array given to a list field.
  bool inList() const { return collecting_ && depth_ == 2; }

  void note(std::string line) {
    if (notes) notes->push_back(std::move(line));
  }

  void wrongKind(std::string_view kind) {
    note(inQuotes(key_) + ": " + std::string(kind) + ", not " + std::string(expectedKind(*field_)) +
         "; the value is passed over");
    if (*field_ == Field::kAllowedIPs) allowedLeftByNonList = true;
  }

  void wrongElement(std::string_view kind) {
    note(inQuotes(key_) + ": element " + std::to_string(list_.size()) + " is " + std::string(kind) +
         ", not a string; it counts as an empty address");
  }

  // Any non-string scalar inside a list becomes an empty text.
  bool otherScalar(std::string_view kind) {
    if (inList()) {
      list_.emplace_back();
      wrongElement(kind);
    }
    return true;
  }

  bool openContainer(bool isArray) {
    if (depth_ == 0 && isArray) topIsArray_ = true;
    if (isArray && atMember() && isListField(*field_)) {
      collecting_ = true;
      list_.clear();
    } else if (inList()) {
      list_.emplace_back();  // a nested array or object counts as one empty text
      wrongElement(isArray ? "an array" : "an object");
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
  bool topIsArray_ = false;
  std::optional<Field> field_;
  std::string key_;
  std::size_t seen_[std::size(kKeys)] = {};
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

namespace {

Config decode(std::string_view contents, std::vector<std::string>* notes) {
  Config c;
  // The parser would skip a byte-order mark silently; the file's rules refuse it.
  if (contents.substr(0, 3) == "\xEF\xBB\xBF") {
    if (notes) notes->push_back("the file begins with a byte-order mark; nothing in it is applied");
    return c;
  }
  // The parser takes a NUL byte for the end of its input; in JSON it is never valid, in a
  // string or out of one.
  if (const std::size_t nul = contents.find('\0'); nul != std::string_view::npos) {
    if (notes) {
      const std::size_t line = 1 + std::count(contents.begin(), contents.begin() + nul, '\n');
      notes->push_back("invalid JSON at line " + std::to_string(line) +
                       ": a NUL byte; nothing in the file is applied");
    }
    return c;
  }
  const std::string relaxed = relaxForParser(contents);
  ConfigSax sax;
  std::vector<std::string> found;
  if (notes) sax.notes = &found;
  const bool valid = nlohmann::json::sax_parse(relaxed, &sax, nlohmann::json::input_format_t::json,
                                               /*strict=*/true, /*ignore_comments=*/false);
  if (!valid) {
    if (notes) notes->push_back(sax.failure);
    return c;
  }
  for (Action& a : sax.actions) apply(c, a);
  if (notes) {
    if (sax.topIsScalar()) found.push_back("the file holds no object; nothing is applied");
    if (sax.allowedLeftByNonList && c.AllowedIPs.empty()) {
      found.push_back(
          "allowedIPs is empty because its value was not a list: every client may upload");
    }
    notes->insert(notes->end(), found.begin(), found.end());
  }
  return c;
}

}  // namespace

Config decodeConfig(std::string_view contents) { return decode(contents, nullptr); }

Config decodeConfig(std::string_view contents, std::vector<std::string>& passedOver) {
  return decode(contents, &passedOver);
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
