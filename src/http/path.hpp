// Request-path texts: lexical cleaning, percent-encoding and -decoding, HTML escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The clean form of a decoded request path: rooted, single slashes, no "." elements,
// ".." elements resolved lexically (and dropped at the root). A trailing "/" stays when
// p had one and the result is not "/" alone. "" becomes "/".
std::string cleanPath(std::string_view p);

// Percent-encodes a path for a Location header: every byte other than ASCII letters,
// digits and - . _ ~ $ & + , / : ; = @ becomes "%XX" in upper-case hex.
std::string escapePath(std::string_view p);

// Decodes "%XX" escapes of a request path; "+" stays "+". No result for a "%" that is not
// followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s);

// Replaces & < > " ' by &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);

}  // namespace http
