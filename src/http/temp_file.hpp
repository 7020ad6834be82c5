// Temporary files of a form: a file that is removed with its owner, failure texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace http {

struct TempFileResult;

// A file made with mkstemp as $TMPDIR/multipart-XXXXXX (or /tmp when TMPDIR is unset or empty).
// It is unlinked when the owner goes away, whether it was completed or not.
class TempFile {
 public:
  static TempFileResult create();

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  const std::string& path() const { return path_; }
  // Appends all of `bytes`; a failure names the file ("write /tmp/multipart-1a2B3c: ...").
  MaybeError write(std::string_view bytes);
  // Ends writing; the content stays until destruction.
  MaybeError finish();

 private:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  void remove();

  UniqueFd fd_;
  std::string path_;  // empty once moved from
};

struct TempFileResult {
  std::optional<TempFile> file;
  MaybeError error;
};

}  // namespace http
