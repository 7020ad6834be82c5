// Field lookup.
#include "http/fields.hpp"

#include <strings.h>

namespace http {

std::optional<std::string_view> findField(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields)
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  return std::nullopt;
}

}  // namespace http
