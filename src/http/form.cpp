// Form parsing: Content-Type checks, urlencoded bodies, parts into memory or temporary files.
#include "http/form.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/compute.hpp"
#include "base/read_size.hpp"
#include "base/sys_error.hpp"
#include "base/utf8.hpp"
#include "http/limits.hpp"
#include "http/media_type.hpp"
#include "http/query_check.hpp"
#include "http/server.hpp"

namespace http {
namespace {

constexpr char kNotMultipart[] = "request Content-Type isn't multipart/form-data";
constexpr char kNoBoundary[] = "no multipart boundary param in Content-Type";
constexpr char kNoSuchFile[] = "http: no such file";
constexpr char kMessageTooLarge[] = "multipart: message too large";
constexpr char kPostTooLarge[] = "http: POST too large";
constexpr char kReadPrefix[] = "multipart: NextPart: ";
constexpr char kInvalidArgument[] = "invalid argument";
constexpr char kDiskBudgetSpent[] = "multipart: temporary file space used up";

MaybeError checkQuery(std::string_view query) {
  QueryCheck check;
  check.feed(query);
  return check.finish();
}

struct UrlEncodedRead {
  MaybeError error;     // reading failed
  MaybeError decoding;  // the body's first decoding failure
  bool tooLarge = false;
};

// Checks the body as it arrives, holding one read's bytes at a time.
boost::asio::awaitable<UrlEncodedRead> readUrlEncoded(BodySource& body) {
  UrlEncodedRead read;
  QueryCheck check;
  std::vector<char> buf(kReadSize);
  // One byte past the bound is read: enough to know, and no more.
  constexpr auto kLimit = static_cast<std::size_t>(kMaxUrlEncodedBytes) + 1;
  std::size_t total = 0;
  while (total < kLimit) {
    BodyRead got =
        co_await body.readSome(std::span<char>(buf).first(std::min(buf.size(), kLimit - total)));
    if (got.error) {
      read.error = std::move(got.error);
      co_return read;
    }
    if (got.value == 0) break;
    total += got.value;
    check.feed(std::string_view(buf.data(), got.value));
  }
  read.tooLarge = total > static_cast<std::size_t>(kMaxUrlEncodedBytes);
  read.decoding = check.finish();
  co_return read;
}

// The temporary-file work a form has queued: made, written and closed in order, away from the
// I/O thread. The files stay owned by their FormFile.
class DiskWork {
 public:
  void create(TempFile* file) { steps_.push_back(Step{file, true, {}, false}); }
  void write(TempFile* file, std::string_view bytes) {
    pendingBytes_ += bytes.size();
    buffer(file).append(bytes);
  }
  void write(TempFile* file, std::string&& bytes) {
    pendingBytes_ += bytes.size();
    std::string& to = buffer(file);
    if (to.empty()) {
      to = std::move(bytes);
    } else {
      to.append(bytes);
    }
  }
  void finish(TempFile* file) {
    steps_.push_back(Step{file, false, {}, true});
    finishing_ = true;
  }

  // Worth a trip to the compute pool: enough bytes, or a file to close so the next part's work
  // does not wait behind it.
  bool due() const { return pendingBytes_ >= kSpillBatch || finishing_; }
  bool empty() const { return steps_.empty(); }

  // Runs every step, stopping at the first failure.
  MaybeError run() {
    MaybeError error;
    for (Step& step : steps_) {
      if (step.create) error = step.file->create();
      if (!error && !step.bytes.empty()) error = step.file->write(step.bytes);
      if (!error && step.finish) error = step.file->finish();
      if (error) break;
    }
    steps_.clear();
    pendingBytes_ = 0;
    finishing_ = false;
    return error;
  }

 private:
  // Bytes a form collects for its temporary files before they are written.
  static constexpr std::size_t kSpillBatch = 256 * 1024;

  struct Step {
    TempFile* file;
    bool create;
    std::string bytes;
    bool finish;
  };

  // Where bytes for file go: the last step while it is that file's and not closing it.
  std::string& buffer(TempFile* file) {
    if (steps_.empty() || steps_.back().file != file || steps_.back().finish) {
      steps_.push_back(Step{file, false, {}, false});
    }
    return steps_.back().bytes;
  }

  std::vector<Step> steps_;
  std::size_t pendingBytes_ = 0;
  bool finishing_ = false;
};

// Turns the parser's parts into the form: values, files in memory while both the form's budget
// and the process's last, and files on disk beyond them. Disk work is only queued here.
class FormBuilder final : public PartSink {
 public:
  FormBuilder(Form& form, FormBudgets budgets, DiskWork& disk)
      : form_(form), budgets_(budgets), disk_(disk), partMemory_(budgets.memory->lease()) {}

  // An upper bound of the body bytes still to come, counted from the piece being fed; 0 unknown.
  void setBodyLeft(std::int64_t bytes) { bodyLeft_ = bytes; }

  MaybeError partBegin(PartHeaders headers) override {
    kind_ = Kind::kSkip;
    std::optional<std::string_view> disposition = findField(headers, "Content-Disposition");
    if (!disposition) return std::nullopt;
    Result<MediaType> parsed = parseMediaType(*disposition);
    if (parsed.error || parsed.value.type != "form-data") return std::nullopt;
    auto& params = parsed.value.params;
    std::string name = params["name"];
    if (name.empty()) return std::nullopt;
    if (++fields_ > kMaxFormFields) return makeError(ErrorKind::kLimit, kMessageTooLarge);
    std::string fileName = params["filename"];
    if (fileName.empty()) {
      kind_ = Kind::kValue;
      valueName_ = std::move(name);
      value_.clear();
    } else {
      kind_ = Kind::kFile;
      file_ = FormFile{};
      file_.fieldName = std::move(name);
      file_.fileName = std::move(fileName);
      file_.headers = std::move(headers);
    }
    return std::nullopt;
  }

  MaybeError partData(std::string_view bytes) override {
    auto n = static_cast<std::int64_t>(bytes.size());
    switch (kind_) {
      case Kind::kSkip:
        return std::nullopt;
      case Kind::kValue:
        valueBytes_ += n;
        if (valueBytes_ >= kMaxFormValueBytes || !partMemory_.tryGrow(bytes.size())) {
          return makeError(ErrorKind::kLimit, kMessageTooLarge);
        }
        value_.append(bytes);
        return std::nullopt;
      case Kind::kFile:
        if (file_.inMemory()) {
          const bool fitsForm = file_.size + n <= memoryLeft_;
          if (fitsForm && partMemory_.tryGrow(bytes.size())) {
            growFor(bytes.size());
            file_.size += n;
            file_.content.append(bytes);
            return std::nullopt;
          }
          // Forms together hold all they may: connections doing nothing (idle, half a head,
          // a stalled body that holds memory of its own) make room for the next part.
          if (fitsForm) reclaimConnections(kReclaimOnMemoryShort);
          if (MaybeError error = spill()) return error;
        }
        file_.size += n;
        return toDisk(bytes);
    }
    return std::nullopt;
  }

  bool holdsTempFiles() const {
    return !file_.inMemory() || std::any_of(form_.files.begin(), form_.files.end(),
                                            [](const FormFile& f) { return !f.inMemory(); });
  }
  // Forgets every file part, removing the temporary files.
  void dropFiles() {
    file_ = FormFile{};
    form_.files.clear();
  }

  MaybeError partEnd() override {
    if (kind_ == Kind::kValue) {
      form_.values.emplace_back(std::move(valueName_), std::move(value_));
      value_.clear();
      keepPartMemory();
    } else if (kind_ == Kind::kFile) {
      if (!file_.inMemory()) {
        disk_.finish(file_.tempFile.get());
      } else {
        memoryLeft_ -= file_.size;
        keepPartMemory();
      }
      form_.files.push_back(std::move(file_));
    }
    kind_ = Kind::kSkip;
    return std::nullopt;
  }

 private:
  enum class Kind { kSkip, kValue, kFile };

  // Room for bytes more in the part held in memory, grown by doubling from what has arrived:
  // what the client announced never sizes it, so no more than twice the bytes counted in the
  // budgets is held. The rest of the body and the form's budget cap it, exactly: reserve()
  // would round a capped step up to twice the old room, which the end of the parse then copies
  // away again (a whole part, a second time).
  void growFor(std::size_t bytes) {
    std::string& content = file_.content;
    std::size_t need = content.size() + bytes;
    if (need <= content.capacity()) return;
    std::size_t cap = std::max(need, std::max<std::size_t>(2 * content.capacity(), kReadSize));
    cap = std::min<std::size_t>(cap, static_cast<std::size_t>(memoryLeft_));
    if (bodyLeft_ > 0)
      cap = std::min<std::size_t>(cap, content.size() + static_cast<std::size_t>(bodyLeft_));
    std::string grown;
    grown.reserve(std::max(cap, need));
    grown.append(content);
    content.swap(grown);
  }

  void keepPartMemory() {
    if (partMemory_.bytes() > 0) form_.memory.push_back(std::move(partMemory_));
    partMemory_ = budgets_.memory->lease();
  }

  // The part has outgrown what is left of a budget: it goes to disk whole, and its memory goes
  // back to the process.
  MaybeError spill() {
    file_.tempFile = std::make_unique<TempFile>();
    file_.diskSpace = budgets_.disk->lease();
    disk_.create(file_.tempFile.get());
    partMemory_ = budgets_.memory->lease();
    if (!file_.diskSpace.tryGrow(file_.content.size()))
      return makeError(ErrorKind::kLimit, kDiskBudgetSpent);
    disk_.write(file_.tempFile.get(), std::exchange(file_.content, std::string()));
    return std::nullopt;
  }

  MaybeError toDisk(std::string_view bytes) {
    if (!file_.diskSpace.tryGrow(bytes.size()))
      return makeError(ErrorKind::kLimit, kDiskBudgetSpent);
    disk_.write(file_.tempFile.get(), bytes);
    return std::nullopt;
  }

  Form& form_;
  FormBudgets budgets_;
  DiskWork& disk_;
  Kind kind_ = Kind::kSkip;
  int fields_ = 0;
  std::int64_t valueBytes_ = 0;
  std::int64_t memoryLeft_ = kFormMemoryBudget;
  std::int64_t bodyLeft_ = 0;
  std::string valueName_;
  std::string value_;
  MemoryBudget::Lease partMemory_;  // what the part being read holds in memory
  FormFile file_;  // the file part being read; a temp file of a failed parse dies with it
};

// A failed form. Removing large temporary files can wait on the disk too, so they go on the pool.
boost::asio::awaitable<FormResult> failed(FormBuilder& builder, std::shared_ptr<Form>& form,
                                          Error error) {
  if (builder.holdsTempFiles()) {
    auto drop = [&] {
      builder.dropFiles();
      form.reset();
    };
    // In a stop the pool may be busy past the process's end: the files go at once.
    if (serverStopping()) {
      drop();
    } else {
      co_await compute(drop);
    }
  }
  co_return FormResult{nullptr, std::move(error)};
}

// Not inlined into parseForm: GCC 12 then takes Asio's recycled frame allocation for a
// mismatched new and delete and warns.
[[gnu::noinline]] boost::asio::awaitable<FormResult> readMultipart(std::string_view boundary,
                                                                   BodySource& body,
                                                                   std::uint64_t bodySize,
                                                                   FormBudgets budgets) {
  auto form = std::make_shared<Form>();
  DiskWork disk;
  FormBuilder builder(*form, budgets, disk);
  MultipartParser parser(boundary, builder);
  std::vector<char> buf(kReadSize);
  std::uint64_t seen = 0;
  // Each read is parsed at once; its disk work goes to the pool when worth the trip.
  auto runDisk = [&disk] { return compute([&disk] { return disk.run(); }); };
  for (;;) {
    builder.setBodyLeft(bodySize > seen ? static_cast<std::int64_t>(
                                              std::min<std::uint64_t>(bodySize - seen, INT64_MAX))
                                        : 0);
    BodyRead got = co_await body.readSome(buf);
    if (got.error) {
      // Past the close delimiter nothing the form needs can be lost.
      if (parser.complete()) break;
      // Named first: GCC 12 mishandles an aggregate temporary inside a co_await argument list.
      Error read = *std::move(got.error);
      read.text.insert(0, kReadPrefix);
      co_return co_await failed(builder, form, std::move(read));
    }
    if (got.value == 0) {
      if (MaybeError error = parser.finish())
        co_return co_await failed(builder, form, std::move(*error));
      break;
    }
    seen += got.value;
    if (MaybeError error = parser.feed(std::string_view(buf.data(), got.value))) {
      co_return co_await failed(builder, form, std::move(*error));
    }
    if (disk.due()) {
      if (MaybeError error = co_await runDisk())
        co_return co_await failed(builder, form, std::move(*error));
    }
  }
  if (!disk.empty()) {
    if (MaybeError error = co_await runDisk())
      co_return co_await failed(builder, form, std::move(*error));
  }
  // A part's buffer grew by doubling; what it left unused goes back, copied on the pool as a
  // part can be 32 MiB.
  auto slack = [](const FormFile& f) {
    return f.content.capacity() - f.content.size() > kReadSize;
  };
  if (std::any_of(form->files.begin(), form->files.end(), slack)) {
    co_await compute([&] {
      for (FormFile& f : form->files) {
        if (slack(f)) f.content.shrink_to_fit();
      }
    });
  }
  co_return FormResult{std::move(form), std::nullopt};
}

}  // namespace

FormBudgets FormBudgets::process() {
  static MemoryBudget memory(std::max<std::uint64_t>(
      MemoryBudget::physicalMemory() / kFormsMemoryShare, kFormsMemoryFloor));
  static MemoryBudget disk([] {
    struct statvfs fs {};
    if (::statvfs(TempFile::directory().c_str(), &fs) != 0) return kFormsDiskFallback;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize / kFormsDiskShare;
  }());
  return FormBudgets{&memory, &disk};
}

FileRead FileReader::readAll() {
  FileRead read;
  if (memory_ != nullptr) {
    read.value = *memory_;
    return read;
  }
  if (fd_.get() < 0) {
    read.error = systemError(EINVAL, kInvalidArgument);
    return read;
  }
  return readToEnd(fd_.get(), path_);
}

Result<FileReader> FormFile::open() const {
  Result<FileReader> opened;
  if (!tempFile) {
    opened.value.memory_ = &content;
    return opened;
  }
  const std::string& path = tempFile->path();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    opened.error = fileError("open", path, errno);
    return opened;
  }
  opened.value.fd_ = UniqueFd(fd);
  opened.value.path_ = path;
  return opened;
}

FileRead FormFile::readAll() const {
  Result<FileReader> opened = open();
  if (opened.error) return FileRead{{}, std::move(opened.error)};
  return opened.value.readAll();
}

boost::asio::awaitable<FormResult> parseForm(const std::optional<std::string>& contentType,
                                             std::string_view rawQuery, BodySource& body,
                                             std::uint64_t bodySizeHint, FormBudgets budgets) {
  const std::string type = contentType.value_or("");
  // A body without a type is taken as opaque bytes: no form of its own, nothing to read here.
  Result<MediaType> media = parseMediaType(type.empty() ? "application/octet-stream" : type);
  MaybeError formError = media.error;
  if (media.value.type == "application/x-www-form-urlencoded") {
    UrlEncodedRead read = co_await readUrlEncoded(body);
    if (read.tooLarge) co_return FormResult{nullptr, makeError(ErrorKind::kLimit, kPostTooLarge)};
    if (read.error) {
      if (!formError) formError = std::move(read.error);
    } else if (read.decoding && !formError) {
      formError = std::move(read.decoding);
    }
  }
  if (!formError) formError = checkQuery(rawQuery);
  if (formError) co_return FormResult{nullptr, std::move(formError)};

  if (type.empty() || media.value.type != "multipart/form-data") {
    co_return FormResult{nullptr, makeError(ErrorKind::kInvalidInput, kNotMultipart)};
  }
  auto boundary = media.value.params.find("boundary");
  if (boundary == media.value.params.end() || boundary->second.empty()) {
    co_return FormResult{nullptr, makeError(ErrorKind::kInvalidInput, kNoBoundary)};
  }
  // Refused before any byte of the body is read.
  if (MaybeError refused = checkBoundary(boundary->second)) {
    co_return FormResult{nullptr, std::move(refused)};
  }
  co_return co_await readMultipart(boundary->second, body, bodySizeHint, budgets);
}

boost::asio::awaitable<FormResult> readForm(const Request& r) {
  std::optional<std::string> contentType;
  if (auto h = r.header("Content-Type")) contentType = std::string(*h);
  // A known length lets the parser size its buffers once.
  co_return co_await parseForm(contentType, r.rawQuery, *r.body,
                               r.body->declaredLength().value_or(0));
}

Result<const FormFile*> lookupFile(const FormResult& parsed, std::string_view field) {
  if (parsed.error) return {nullptr, parsed.error};
  if (parsed.value) {
    for (const FormFile& file : parsed.value->files) {
      if (file.fieldName == field) return {&file, std::nullopt};
    }
  }
  return {nullptr, makeError(ErrorKind::kNotFound, kNoSuchFile)};
}

}  // namespace http
