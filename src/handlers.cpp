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

// A result of image work and the image budget it holds; the lease may outlive the work, as a
// decoded image does until it is sent.
template <class T>
struct Budgeted {
  T value{};
  MemoryBudget::Lease lease;
};

// Image work within the image budget. size() gives the bytes the work may hold; when the budget
// has room at once (the usual case) work() runs in the same trip to the pool, otherwise after
// waiting in turn for the room. Both run guarded; work that threw is not run again.
template <class Report, class Size, class Work>
boost::asio::awaitable<Budgeted<std::invoke_result_t<Work&>>> budgetedCompute(Report report,
                                                                             Size size,
                                                                             Work work) {
  struct First {
    bool sized = false;
    std::uint64_t bytes = 0;
    Budgeted<std::invoke_result_t<Work&>> done;
  };
  First first = co_await guardedCompute(report, [&] {
    First out;
    out.bytes = size();
    out.sized = true;
    out.done.lease = MemoryBudget::images().tryTake(out.bytes);
    if (out.done.lease) out.done.value = work();
    return out;
  });
  if (first.sized && !first.done.lease) {
    first.done.lease = co_await takeBudget(MemoryBudget::images(), first.bytes);
    first.done.value = co_await guardedCompute(report, work);
  }
  co_return std::move(first.done);
}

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
  BytesRead file;
  // The lease lasts until the image is sent.
  Budgeted<img::Decoded> decode = co_await budgetedCompute(
      ignoreReason,
      [&] {
        file = readWholeFile(
            path, imageName, [&buffers](std::size_t n) { return buffers.take(n); },
            &ComputePool::shared());
        return displayWorkBytes(peekSize(file.value, imageName));
      },
      [&] { return dataToImage(file.value, imageName); });
  if (file.error) writeLine(w, file.error->text);
  buffers.give(std::move(file.value));
  img::Decoded& decoded = decode.value;
  if (!decoded.value) {
    w.write(kNoSuchImage);
    co_return;
  }
  const img::Image& image = *decoded.value;
  // Encoding runs on the compute pool ahead of the socket; what it made goes out meanwhile.
  http::RunAhead out(w, kJpegRunAheadBytes);
  auto stream = std::make_shared<img::JpegStream>(
      image, [&out](const std::uint8_t* data, std::size_t size) { out.push(data, size); },
      img::JpegWorkers{&ComputePool::shared()});
  co_await out.run([&stream] { return stream->step(kJpegRowsPerStep); });
  // Freeing its coded bands takes a while; on the pool it does not hold up the answer's end.
  ComputePool::shared().submit([stream = std::move(stream)] {});
  buffers.give(std::move(*decoded.value));  // the next decode writes into it
}

boost::asio::awaitable<void> NewImage(http::ResponseWriter& w, http::Request& r) {
  if (MaybeError refused = ipFilter(r)) {
    writeLine(w, refused->text);
    co_return;
  }
  // The form and its temporary files last until this handler returns.
  http::FormResult form = co_await http::readForm(r);
  Result<const http::FormFile*> lookup = http::lookupFile(form, "file");
  if (lookup.error) printLine(lookup.error->text, r.printed);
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
  auto size = [&] {
    if (!lookup.value->inMemory()) {
      // A temporary file that cannot be opened shows its failure, then the read's.
      Result<http::FileReader> opened = lookup.value->open();
      if (opened.error) printLine(opened.error->text, r.printed);
      fromDisk = opened.value.readAll();
      if (fromDisk.error) printLine(fromDisk.error->text, r.printed);
      bytes = &fromDisk.value;
    }
    return uploadWorkBytes(peekSize(asBytes(*bytes), finalElement));
  };
  Budgeted<Outcome> done = co_await budgetedCompute(
      [&r](std::string_view reason) { printLine(reason, r.printed); }, size, process);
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
