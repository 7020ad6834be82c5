// Index, ImageShow and NewImage.
#include "handlers.hpp"

#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "base/budget_wait.hpp"
#include "base/compute.hpp"
#include "base/compute_pool.hpp"
#include "base/file_io.hpp"
#include "base/memory_budget.hpp"
#include "base/stdout_print.hpp"
#include "base/store_file.hpp"
#include "http/form.hpp"
#include "http/run_ahead.hpp"
#include "image/buffer_pool.hpp"
#include "image/jpeg_encoder.hpp"
#include "imageOperations.hpp"
#include "ipFilter.hpp"
#include "readConfig.hpp"

namespace {

constexpr std::string_view kWelcome = "Welcome! To send images, go to /image\n";
constexpr std::string_view kNoSuchImage = "la imatge no existeix al server\n";
constexpr std::string_view kCannotProcess = "error al processar la imatge\n";
constexpr std::string_view kCannotStore = "error al guardar la imatge\n";
// A display's encoder runs at most this far ahead of the socket. It codes up to this many
// rows per step, in bands across the compute pool, whose bytes go out as they are done.
constexpr std::size_t kJpegRunAheadBytes = 1 << 20;
constexpr int kJpegRowsPerStep = 4096;

// Display and upload share one folder; an empty Folder is the working directory.
std::string inFolder(const std::string& name) {
  if (config.Folder.empty()) return name;
  return config.Folder + "/" + name;
}

std::span<const std::uint8_t> asBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Image work that throws (above all, an allocation failure) fails like any other: its result is
// the empty value (no image, nothing processed) and report gets the reason.
template <class Report, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> guardedCompute(Report report, F f) {
  std::string reason;
  try {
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
  img::BufferPool& buffers = img::BufferPool::shared();
  // The read, and the decode too when the image budget has room at once: one trip to the pool.
  struct Read {
    BytesRead file;
    bool sized = false;
    std::uint64_t workBytes = 0;
    MemoryBudget::Lease lease;
    img::Decoded decoded;
  };
  Read read = co_await guardedCompute(ignoreReason, [&] {
    Read out;
    out.file = readWholeFile(
        path, imageName, [&buffers](std::size_t n) { return buffers.take(n); },
        &ComputePool::shared());
    out.workBytes = displayWorkBytes(peekSize(out.file.value, imageName));
    out.sized = true;
    out.lease = MemoryBudget::images().tryTake(out.workBytes);
    if (out.lease) out.decoded = dataToImage(out.file.value, imageName);
    return out;
  });
  if (read.file.error) writeLine(w, read.file.error->text);
  if (read.sized && !read.lease) {
    read.lease = co_await takeBudget(MemoryBudget::images(), read.workBytes);
    read.decoded = co_await guardedCompute(
        ignoreReason, [&] { return dataToImage(read.file.value, imageName); });
  }
  buffers.give(std::move(read.file.value));
  img::Decoded& decoded = read.decoded;
  if (!decoded.value) {
    w.write(kNoSuchImage);
    co_return;
  }
  const img::Image& image = *decoded.value;
  // Encoding runs on the compute pool ahead of the socket; what it made goes out meanwhile.
  http::RunAhead out(w, kJpegRunAheadBytes);
  img::JpegStream stream(
      image, [&out](const std::uint8_t* data, std::size_t size) { out.push(data, size); },
      {&ComputePool::shared()});
  co_await out.run([&stream] { return stream.step(kJpegRowsPerStep); });
  img::BufferPool::shared().give(std::move(*decoded.value));  // the next decode writes into it
}

boost::asio::awaitable<void> NewImage(http::ResponseWriter& w, http::Request& r) {
  if (MaybeError refused = ipFilter(r)) {
    writeLine(w, refused->text);
    co_return;
  }
  // The form and its temporary files last until this handler returns.
  http::FormResult form = co_await http::readForm(r);
  Result<const http::FormFile*> lookup = http::lookupFile(form, "file");
  if (lookup.error) printLine(lookup.error->text);
  if (!lookup.value) {
    w.write(kCannotProcess);
    co_return;
  }
  const std::string& clientName = lookup.value->fileName;
  std::string finalElement = clientName.substr(clientName.rfind('/') + 1);
  std::string fileName = finalElement.substr(0, finalElement.find('.')) + ".png";

  // A part held in memory is decoded where it lies; one on disk is read first.
  const std::string* bytes = &lookup.value->content;
  http::FileRead fromDisk;
  struct Outcome {
    bool processed = false;
    MaybeError stored;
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
  // Sizing, and the image work too when the image budget has room at once: one trip to the
  // pool. Work that threw is not tried again.
  struct First {
    bool sized = false;
    std::uint64_t workBytes = 0;
    MemoryBudget::Lease lease;
    Outcome outcome;
  };
  First first = co_await guardedCompute(printLine, [&] {
    First out;
    if (!lookup.value->inMemory()) {
      // A temporary file that cannot be opened shows its failure, then the read's.
      Result<http::FileReader> opened = lookup.value->open();
      if (opened.error) printLine(opened.error->text);
      fromDisk = opened.value.readAll();
      if (fromDisk.error) printLine(fromDisk.error->text);
      bytes = &fromDisk.value;
    }
    out.workBytes = uploadWorkBytes(peekSize(asBytes(*bytes), finalElement));
    out.sized = true;
    out.lease = MemoryBudget::images().tryTake(out.workBytes);
    if (out.lease) out.outcome = process();
    return out;
  });
  Outcome outcome = std::move(first.outcome);
  if (first.sized && !first.lease) {
    MemoryBudget::Lease lease = co_await takeBudget(MemoryBudget::images(), first.workBytes);
    outcome = co_await guardedCompute(printLine, process);
  }
  if (!outcome.processed) {
    w.write(kCannotProcess);
    co_return;
  }
  if (outcome.stored) {
    printLine(outcome.stored->text);
    w.write(kCannotStore);
    co_return;
  }
  writeLine(w, "url: " + fileName);
}
