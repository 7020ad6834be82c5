// A request's form: a multipart body parsed into values and file parts, and the file lookup.
#pragma once

// clang-format off
#include "base/awaitable.hpp"

// clang-format on
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/memory_budget.hpp"
#include "http/body_source.hpp"
#include "http/limits.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/temp_file.hpp"

namespace http {

// Process-wide bounds above each form's own, shared by all forms being read at once.
struct FormBudgets {
  // Bytes of parts held in memory (file parts and text values). When it is spent, file parts go
  // to temporary files at once and text values fail the form as too large.
  MemoryBudget* memory = nullptr;
  // Bytes of temporary files; past it a form fails.
  MemoryBudget* disk = nullptr;

  // The process's: an eighth of the physical memory (at least 256 MiB), and half of the space
  // free to the temporary folder's file system when the first form is read (4 GiB when that
  // cannot be read).
  static FormBudgets process();
};

using ::FileRead;

// A file part's content opened for reading. One that could not be opened reads as a failure.
class FileReader {
 public:
  FileRead readAll();

 private:
  friend struct FormFile;
  const std::string* memory_ = nullptr;
  UniqueFd fd_;
  std::string path_;
};

struct FormFile {
  std::string fieldName;
  std::string fileName;  // the "filename" parameter whole, directories included
  PartHeaders headers;
  std::int64_t size = 0;
  std::string content;                 // the bytes, while the part is held in memory
  std::unique_ptr<TempFile> tempFile;  // the bytes, when the part went to disk
  MemoryBudget::Lease diskSpace;       // the disk budget's bytes that file holds

  bool inMemory() const { return tempFile == nullptr; }
  // A reader, or the failure to open the temporary file: "open /tmp/multipart-...: ...".
  Result<FileReader> open() const;
  // Opens and reads to the end: the bytes, or the failure of opening or reading.
  FileRead readAll() const;
};

// Owns its temporary files: they are removed when the form goes away.
struct Form {
  std::vector<FormFile> files;                              // body order
  std::vector<std::pair<std::string, std::string>> values;  // body order
  std::vector<MemoryBudget::Lease> memory;  // the memory budget's bytes the parts here hold
};

// The form, null on failure.
using FormResult = Result<std::shared_ptr<Form>>;

// Checks the request's Content-Type and query, then reads `body` to its end and parses it as
// multipart/form-data. On failure the temporary files made so far are already removed.
// `bodySizeHint`, the Content-Length when known (0 otherwise), only caps how far a part's
// buffer grows ahead of the bytes that came: an announced length never takes memory by itself.
// Parsing runs on the caller's executor one read at a time; temporary files are made, written
// and closed on the compute pool, so an I/O thread never waits for the disk.
boost::asio::awaitable<FormResult> parseForm(const std::optional<std::string>& contentType,
                                             std::string_view rawQuery, BodySource& body,
                                             std::uint64_t bodySizeHint = 0,
                                             FormBudgets budgets = FormBudgets::process());

// parseForm on a request: its Content-Type, query and body. The caller owns the result, and with
// it the form's temporary files.
boost::asio::awaitable<FormResult> readForm(const Request& r);

// The first file part named `field` in body order (pointing into parsed's form), or null and the
// parse failure, or null and "http: no such file" (kNotFound).
Result<const FormFile*> lookupFile(const FormResult& parsed, std::string_view field);

}  // namespace http
