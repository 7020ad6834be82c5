// Well-formed UTF-8 sequences, as RFC 3629 defines them.
#pragma once

#include <cstddef>
#include <string_view>

// Length of the well-formed UTF-8 sequence at the start of s (a non-ASCII lead byte), or 0 when
// there is none: a stray continuation byte, 0xC0, 0xC1 or 0xF5-0xFF, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short.
std::size_t utf8Length(std::string_view s);
