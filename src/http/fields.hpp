// Header fields as received: names and values in order, looked up without regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The value of the first field of that name, compared without regard to letter case.
std::optional<std::string_view> findField(const Fields& fields, std::string_view name);

// The values of every field of that name, in the order received: a list-valued field may be
// split over several lines.
std::vector<std::string_view> findFields(const Fields& fields, std::string_view name);

}  // namespace http
