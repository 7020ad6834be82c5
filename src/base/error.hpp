// Failures as values: an Error is the text that is printed or answered.
#pragma once

#include <optional>
#include <string>
#include <utility>

struct Error {
  std::string text;
};

// None on success, the failure otherwise.
using MaybeError = std::optional<Error>;

inline Error makeError(std::string text) { return Error{std::move(text)}; }
