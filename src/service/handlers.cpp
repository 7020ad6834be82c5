// Index, ImageShow and NewImage.
#include "service/handlers.hpp"

#include "base/awaitable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/budget_wait.hpp"
#include "base/compute.hpp"
#include "base/compute_pool.hpp"
#include "base/file_io.hpp"
#include "base/memory_budget.hpp"
#include "base/stdout_print.hpp"
#include "base/store_file.hpp"
#include "base/unique_fd.hpp"
#include "http/form.hpp"
#include "http/run_ahead.hpp"
#include "http/temp_file.hpp"
#include "service/image_operations.hpp"
#include "service/ip_filter.hpp"
#include "service/limits.hpp"
#include "service/read_config.hpp"

namespace {

constexpr std::string_view kWelcome = "Welcome! To send images, go to /image\n";
constexpr std::string_view kNoSuchImage = "la imatge no existeix al server\n";
constexpr std::string_view kCannotProcess = "error al processar la imatge\n";
constexpr std::string_view kCannotStore = "error al guardar la imatge\n";

// Display and upload share one folder; an empty Folder is the working directory.
std::string inFolder(const std::string& name) {
  if (config.Folder.empty()) return name;
  return config.Folder + "/" + name;
}

std::span<const std::uint8_t> asBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first bytes of a file and its size; none when it cannot be read (the whole read that
// follows then says why).
struct Head {
  std::vector<std::uint8_t> bytes;
  std::uint64_t fileSize = 0;
};

std::optional<Head> readHead(const std::string& path, std::size_t limit) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  Head head;
  head.fileSize = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  head.bytes.resize(std::min<std::uint64_t>(limit, head.fileSize));
  std::size_t got = 0;
  while (got < head.bytes.size()) {
    ssize_t n = ::pread(fd.get(), head.bytes.data() + got, head.bytes.size() - got,
                        static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.bytes.resize(got);
  return head;
}

// Image work that throws (above all, an allocation failure) fails like any other: its result is
// the empty value (no image, nothing processed) and report gets the reason. Costly work runs in
// the pool's lane for it.
template <class Report, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> guardedCompute(Report report, F f,
                                                                bool costly = false) {
  std::string reason;
  try {
    if (costly) co_return co_await computeCostly(std::move(f));
    co_return co_await compute(std::move(f));
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown failure";
  }
  report(reason);
  co_return std::invoke_result_t<F&>{};
}

void ignoreReason(std::string_view) {}

// A result of image work and the image budget it holds; the lease may outlive the work, as a
// decoded image does until it is coded.
template <class T>
struct Budgeted {
  T value{};
  MemoryBudget::Lease lease;
};

// What loading the input found: the bytes the work holds now that the input is whole, and
// whether decoding it is costly.
struct Loaded {
  std::uint64_t bytes = 0;
  bool costly = false;
};

// Image work within the image budget, with nothing large read before its share is granted.
// estimate() gives the bytes from the input's head; load() reads the input whole and tells what
// it holds; drop() lets the input go when its header lay past the head, so that the whole share
// is taken with nothing held; work() decodes. When the budget has room at once (the usual case)
// and the decode is not costly, everything runs in one trip to the pool. All run guarded; work
// that threw is not run again.
template <class Report, class Estimate, class Load, class Drop, class Work>
boost::asio::awaitable<Budgeted<std::invoke_result_t<Work&>>> budgetedCompute(
    Report report, Estimate estimate, Load load, Drop drop, Work work) {
  using R = std::invoke_result_t<Work&>;
  MemoryBudget& budget = MemoryBudget::images();
  auto short_ = [&budget](const Loaded& got, const MemoryBudget::Lease& lease) {
    return got.bytes > lease.bytes() && lease.bytes() < budget.capacity();
  };
  struct First {
    bool sized = false, loaded = false, worked = false;
    std::uint64_t bytes = 0;
    Loaded got;
    Budgeted<R> done;
  };
  First first = co_await guardedCompute(report, [&] {
    First out;
    out.bytes = estimate();
    out.sized = true;
    out.done.lease = budget.tryTake(out.bytes);
    if (!out.done.lease) return out;
    out.got = load();
    out.loaded = true;
    if (short_(out.got, out.done.lease) || out.got.costly) return out;
    out.done.value = work();
    out.worked = true;
    return out;
  });
  if (!first.sized || first.worked) co_return std::move(first.done);
  Budgeted<R> done = std::move(first.done);
  std::uint64_t bytes = first.bytes;
  bool loaded = first.loaded;
  Loaded got = first.got;
  // A file that keeps growing between reads is decoded within what the last read showed.
  for (int round = 0; round < 3; ++round) {
    if (loaded && !short_(got, done.lease)) break;
    if (loaded) {
      bytes = got.bytes;
      loaded = false;
      drop();
      done.lease = MemoryBudget::Lease();
    }
    if (!done.lease) done.lease = co_await takeBudget(budget, bytes);
    bool read = co_await guardedCompute(report, [&] {
      got = load();
      return true;
    });
    if (!read) co_return Budgeted<R>{};
    loaded = true;
  }
  done.value = co_await guardedCompute(report, work, got.costly);
  co_return done;
}

// Holds a form until the handler ends, then frees it on the pool: removing its temporary files
// is disk work, kept off the I/O thread.
struct FormOnPool {
  std::shared_ptr<const http::Form> form;
  ~FormOnPool() {
    if (form) ComputePool::shared().releaseOnWorker(std::move(form));
  }
};

void writeLine(http::ResponseWriter& w, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  w.write(line);
}

}  // namespace

boost::asio::awaitable<void> Index(http::ResponseWriter& w, http::Request&) {
  w.write(kWelcome);
  co_return;
}

boost::asio::awaitable<void> ImageShow(http::ResponseWriter& w, http::Request& r) {
  const std::string& imageName = r.vars["imageName"];
  std::string path = inFolder(imageName);
  BytesRead file;
  auto estimate = [&] {
    std::optional<Head> head = readHead(path, kHeadBytes);
    if (!head) return std::uint64_t{0};
    return displayWorkBytes(peekSize(head->bytes, imageName)) + head->fileSize;
  };
  auto load = [&] {
    file = readWholeFile(path, imageName, takeBuffer, &ComputePool::shared());
    return Loaded{displayWorkBytes(peekSize(file.value, imageName)) + file.value.size(),
                  isCostlyDecode(file.value, imageName)};
  };
  auto drop = [&] { recycle(std::move(file.value)); };
  // The lease lasts until the image is coded.
  Budgeted<img::Decoded> decode = co_await budgetedCompute(
      ignoreReason, estimate, load, drop, [&] { return dataToImage(file.value, imageName); });
  if (file.error) writeLine(w, file.error->text);
  recycle(std::move(file.value));
  img::Decoded& decoded = decode.value;
  if (!decoded.value) {
    w.write(kNoSuchImage);
    co_return;
  }
  // Coding runs on the compute pool ahead of the socket; what a slow client has not read yet is
  // held coded, within the answer-bytes budget.
  http::RunAhead out(w, http::AnswerBytes::process(), isCostlyEncode(*decoded.value));
  std::optional<DisplayEncoder> encoder;
  encoder.emplace(*decoded.value,
                  [&out](const std::uint8_t* data, std::size_t size) { out.push(data, size); });
  co_await out.run([&encoder] { return encoder->step(); },
                   [&] {
                     // Coded: its bands, planes and budget share go back before the client has
                     // read the answer.
                     encoder.reset();
                     recycle(std::move(*decoded.value));
                     decode.lease = MemoryBudget::Lease();
                   });
}

boost::asio::awaitable<void> NewImage(http::ResponseWriter& w, http::Request& r) {
  if (MaybeError refused = ipFilter(r)) {
    writeLine(w, refused->text);
    co_return;
  }
  http::FormResult form = co_await http::readForm(r);
  Result<const http::FormFile*> lookup = http::lookupFile(form, "file");
  // The form and its temporary files last until this handler returns.
  FormOnPool keep{std::move(form.value)};
  if (lookup.error) printLine(lookup.error->text, r.printed);
  if (!lookup.value) {
    w.write(kCannotProcess);
    co_return;
  }
  const http::FormFile& part = *lookup.value;
  const std::string& clientName = part.fileName;
  std::string finalElement = clientName.substr(clientName.rfind('/') + 1);
  std::string fileName = finalElement.substr(0, finalElement.find('.')) + ".png";

  // A part held in memory (already counted in the form's budget) is decoded where it lies; one
  // on disk is read once its share is granted.
  const std::string* bytes = &part.content;
  http::FileRead fromDisk;
  struct Outcome {
    bool processed = false;
    MaybeError stored;
  };
  auto estimate = [&] {
    if (part.inMemory()) return uploadWorkBytes(peekSize(asBytes(*bytes), finalElement));
    std::optional<Head> head = readHead(part.tempFile->path(), kHeadBytes);
    std::uint64_t work = head ? uploadWorkBytes(peekSize(head->bytes, finalElement)) : 0;
    return work + static_cast<std::uint64_t>(std::max<std::int64_t>(part.size, 0));
  };
  auto load = [&] {
    if (!part.inMemory()) {
      // A temporary file that cannot be opened shows its failure, then the read's.
      Result<http::FileReader> opened = part.open();
      if (opened.error) printLine(opened.error->text, r.printed);
      fromDisk = opened.value.readAll();
      if (fromDisk.error) printLine(fromDisk.error->text, r.printed);
      bytes = &fromDisk.value;
    }
    std::uint64_t held = part.inMemory() ? 0 : fromDisk.value.size();
    return Loaded{uploadWorkBytes(peekSize(asBytes(*bytes), finalElement)) + held,
                  isCostlyDecode(asBytes(*bytes), finalElement)};
  };
  auto drop = [&] {
    fromDisk = {};
    bytes = &part.content;
  };
  auto process = [&] {
    Outcome out;
    img::Decoded decoded = dataToImage(asBytes(*bytes), finalElement);
    if (!decoded.value) return out;
    img::Encoded png = imageToPNG(Resize(std::move(*decoded.value)));
    if (png.error) return out;
    out.processed = true;
    out.stored = storeFile(inFolder(fileName), png.value);
    return out;
  };
  Budgeted<Outcome> done = co_await budgetedCompute(
      [&r](std::string_view reason) { printLine(reason, r.printed); }, estimate, load, drop, process);
  const Outcome& outcome = done.value;
  if (!outcome.processed) {
    w.write(kCannotProcess);
    co_return;
  }
  if (outcome.stored) {
    printLine(outcome.stored->text, r.printed);
    w.write(kCannotStore);
    co_return;
  }
  writeLine(w, "url: " + fileName);
}
