// Texts of failed system calls as the service shows them: "<op> <path>: <reason>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// The system's text for errnum with its first letter in lower case, as in
// "no such file or directory" or "is a directory".
std::string systemReason(int errnum);

// "<op> <path>: <reason>", the path exactly as it was passed.
std::string fileFailure(std::string_view op, std::string_view path, int errnum);

// The same text as a kSystem error carrying errnum.
Error fileError(std::string_view op, std::string_view path, int errnum);

// errnum's reason alone as a kSystem error, for callers that put the operation in front.
Error reasonError(int errnum);
