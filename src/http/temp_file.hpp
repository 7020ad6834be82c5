// Temporary files of a form: a file that is removed with its owner, failure texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace http {

// A file made by create() with mkostemp, closed on exec, as $TMPDIR/multipart-XXXXXX (or /tmp
// when TMPDIR is unset or empty). It is unlinked when the owner goes away, whether it was completed or not. Nothing
// touches the disk before create(), so an owner can be set up on one thread and the file made,
// written and closed on another.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The folder the files go to.
  static std::string directory();

  // Makes the file; a failure names the pattern ("open /tmp/multipart-XXXXXX: ...").
  MaybeError create();
  const std::string& path() const { return path_; }
  // Appends all of `bytes`; a failure names the file ("write /tmp/multipart-1a2B3c: ...").
  MaybeError write(std::string_view bytes);
  // Ends writing; the content stays until destruction.
  MaybeError finish();

 private:
  UniqueFd fd_;
  std::string path_;  // empty until created
};

}  // namespace http
