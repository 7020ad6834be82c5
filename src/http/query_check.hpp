// The check of a query or urlencoded form body for its first decoding failure, fed in pieces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace http {

// Finds the first failure decoding "a=1&b=2" would meet, in pair order: a pair holding ";"
// ("invalid semicolon separator in query"), else a bad escape in its key and then its value
// ("invalid URL escape \"%zz\""). The pairs themselves are not kept, as no caller asks for them,
// so memory stays constant and each piece costs time linear in its size; the answer does not
// depend on how the text was cut into pieces.
class QueryCheck {
 public:
  void feed(std::string_view text);
  MaybeError finish();

 private:
  void endPair();
  void endComponent();

  MaybeError first_;                   // the answer, once known
  bool semicolon_ = false;             // the current pair holds ';'
  bool inValue_ = false;               // the current pair's '=' has been seen
  MaybeError pairError_;               // the current pair's first bad escape
  std::optional<std::string> escape_;  // an escape being read: '%' and up to two more bytes
};

// A double-quoted form with escapes, so a bad escape shows unambiguously in a message.
std::string quote(std::string_view s);

}  // namespace http
