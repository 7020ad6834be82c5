// Failures as values: an Error is a kind and the text that is printed or answered; a Result is a
// value beside an error or none.
#pragma once

#include <optional>
#include <string>
#include <utility>

// What went wrong, for code that reacts to a failure rather than showing it.
enum class ErrorKind {
  kSystem,        // a system call or an output failed; sysErrno holds the errno when known
  kInvalidInput,  // data or a request that break the rules of their format
  kUnsupported,   // valid input that uses a feature not handled
  kEndOfData,     // the data ended early ("unexpected EOF"), or serving did
  kLimit,         // a bound or a budget was passed, or a device stored nothing
  kRefused,       // a rule of the service turned the request away
  kNotFound,      // what was asked for is not there
};

struct Error {
  ErrorKind kind = ErrorKind::kInvalidInput;
  std::string text;
  int sysErrno = 0;  // kSystem only
};

// None on success, the failure otherwise.
using MaybeError = std::optional<Error>;

inline Error makeError(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }

// A failed system call: errnum is kept beside the text built from it.
inline Error systemError(int errnum, std::string text) {
  return Error{ErrorKind::kSystem, std::move(text), errnum};
}

// A value beside an error. Several operations give both: a read that fails midway keeps the
// bytes read so far, a decoder that fails gives no image, and one that is not asked to decode
// gives no image and no error.
template <class T>
struct Result {
  T value{};
  MaybeError error;
};
