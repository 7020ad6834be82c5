// Content-type inference for answers whose handler set no Content-Type.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/limits.hpp"

namespace http {

// Looks at the first kSniffLength (512) bytes of body: JPEG, PNG, GIF, PDF signatures, an HTML tag
// or an XML declaration after optional white space, else plain text when no byte is a control byte
// other than tab, line feed, form feed, carriage return and escape.
std::string_view sniffContentType(std::string_view body);

}  // namespace http
