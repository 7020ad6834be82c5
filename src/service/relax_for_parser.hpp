// The rewrite that lets the strict JSON parser accept what the configuration rules accept.
#pragma once

#include <string>
#include <string_view>

// The parser is stricter than the configuration's rules in three places that are not syntax:
// a number too large for a double, invalid UTF-8 inside a string and an unpaired surrogate
// escape all fail the whole parse. This rewrites just those spots into equivalents it accepts:
// such numbers become a fraction or exponent of the same lexical shape (never applied to an
// integer field anyway), and bad text becomes U+FFFD. Token boundaries and every other syntax
// error stay exactly where they were.
std::string relaxForParser(std::string_view in);
