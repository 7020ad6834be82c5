// Index, ImageShow and NewImage.
#include "handlers.hpp"

#include <string>

#include "base/file_io.hpp"
#include "base/stdout_line.hpp"
#include "http/compute.hpp"
#include "image/jpeg_encoder.hpp"
#include "imageOperations.hpp"
#include "ipFilter.hpp"
#include "readConfig.hpp"

namespace {

constexpr std::string_view kWelcome = "Welcome! To send images, go to /image\n";
constexpr std::string_view kNoSuchImage = "la imatge no existeix al server\n";
constexpr std::string_view kCannotProcess = "error al processar la imatge\n";
constexpr std::string_view kCannotStore = "error al guardar la imatge\n";
constexpr int kJpegRowsPerStep = 128;

// Display and upload share one folder; an empty Folder is the working directory.
std::string inFolder(const std::string& name) {
  if (config.Folder.empty()) return name;
  return config.Folder + "/" + name;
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
  auto decoded = co_await http::compute([&] {
    FileRead file = readWholeFile(path, imageName);
    return std::make_pair(std::move(file.error), dataToImage(file.bytes, imageName));
  });
  if (decoded.first) writeLine(w, decoded.first->text);
  if (!decoded.second.image) {
    w.write(kNoSuchImage);
    co_return;
  }
  const img::Image& image = *decoded.second.image;
  // Encoding runs in steps on the compute pool; between steps what it produced goes out.
  img::JpegStream stream(image,
                         [&w](const std::uint8_t* data, std::size_t size) { w.write(data, size); });
  for (bool done = false; !done && !w.failed();) {
    done = co_await http::compute([&] { return stream.step(kJpegRowsPerStep); });
    co_await w.flush();
  }
}

boost::asio::awaitable<void> NewImage(http::ResponseWriter& w, http::Request& r) {
  if (MaybeError refused = ipFilter(r)) {
    writeLine(w, refused->text);
    co_return;
  }
  http::FileLookup lookup = co_await http::formFile(r, "file");
  if (lookup.error) printLine(lookup.error->text);
  if (!lookup.file) {
    w.write(kCannotProcess);
    co_return;
  }
  const std::string& clientName = lookup.file->fileName;
  std::string finalElement = clientName.substr(clientName.rfind('/') + 1);
  std::string fileName = finalElement.substr(0, finalElement.find('.')) + ".png";

  struct Outcome {
    bool processed = false;
    MaybeError stored;
  };
  Outcome outcome = co_await http::compute([&] {
    Outcome out;
    // A part held in memory is decoded where it lies; one on disk is read first.
    const std::string* bytes = &lookup.file->content;
    http::FileRead fromDisk;
    if (!lookup.file->inMemory()) {
      // A temporary file that cannot be opened shows its failure, then the read's.
      http::FileOpen opened = lookup.file->open();
      if (opened.error) printLine(opened.error->text);
      fromDisk = opened.reader.readAll();
      if (fromDisk.error) printLine(fromDisk.error->text);
      bytes = &fromDisk.bytes;
    }
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                       bytes->size());
    img::Decoded decoded = dataToImage(data, finalElement);
    if (!decoded.image) return out;
    img::Encoded png = imageToPNG(Resize(std::move(*decoded.image)));
    if (png.error) return out;
    out.processed = true;
    out.stored = storeFile(inFolder(fileName), png.bytes);
    return out;
  });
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
