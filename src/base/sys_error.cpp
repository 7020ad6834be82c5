// System reasons in lower case and the failed-file-operation text built from them.
#include "base/sys_error.hpp"

#include <cstring>

namespace {

// strerror_r comes in two flavours; overloads pick whichever the C library declares.
[[maybe_unused]] const char* reasonText(int result, const char* buf) {
  return result == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* reasonText(const char* result, const char*) { return result; }

}  // namespace

std::string systemReason(int errnum) {
  char buf[256] = {};
  const char* text = reasonText(strerror_r(errnum, buf, sizeof buf), buf);
  std::string reason =
      (text != nullptr && *text != '\0') ? text : "errno " + std::to_string(errnum);
  if (reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

std::string fileFailure(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(systemReason(errnum));
  return text;
}

Error fileError(std::string_view op, std::string_view path, int errnum) {
  return systemError(errnum, fileFailure(op, path, errnum));
}

Error reasonError(int errnum) { return systemError(errnum, systemReason(errnum)); }
