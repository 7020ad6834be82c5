// Field lookup.
#include "http/fields.hpp"

#include <strings.h>

namespace http {

namespace {

// Both lookups scan the fields front to back, and the views they return point into the caller's
// fields.
bool sameName(std::string_view key, std::string_view name) {
  // Without the length check, strncasecmp would also accept a longer key that merely starts with
  // name.
  return key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0;
}

}  // namespace

std::optional<std::string_view> findField(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields)
    if (sameName(key, name)) return value;
  return std::nullopt;
}

std::vector<std::string_view> findFields(const Fields& fields, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : fields)
    if (sameName(key, name)) values.push_back(value);
  return values;
}

}  // namespace http
