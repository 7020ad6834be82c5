// Fuzzes the JPEG encoder's bands against its serial path: any image, any threads, band size
// and step size must give the serial bytes.
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I src \
//     fuzz/fuzz_jpeg_encode_parallel.cpp src/image/image.cpp src/image/jpeg/jpeg_encode_bands.cpp \
//     src/image/jpeg/jpeg_compressor.cpp src/image/jpeg/jpeg_encoder.cpp \
//     src/image/jpeg/jpeg_huffman.cpp \
//     src/image/jpeg/jpeg_segment_merger.cpp src/image/jpeg/jpeg_source.cpp \
//     src/base/compute_pool.cpp \
//     -ljpeg -lpthread -o fuzz_jpeg_encode_parallel
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/jpeg/jpeg_encoder.hpp"
#include "pool_of.hpp"

namespace {

// Reads the input from the front; past its end, zeros.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() { return size ? (--size, *data++) : 0; }
  int upTo(int n) { return (byte() | byte() << 8) % n; }
};

// Pixels: the rest of the input, repeated; an empty rest gives a flat image.
template <typename T>
std::vector<T> samples(Reader& r, std::size_t count, int shift) {
  std::vector<T> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = r.size ? static_cast<T>(r.data[i % r.size] << shift | r.data[(i * 7) % r.size]) : T{};
  return out;
}

img::Image makeImage(Reader& r) {
  int kind = r.upTo(12);
  int w = 1 + r.upTo(300), h = 1 + r.upTo(300);
  std::size_t n = static_cast<std::size_t>(w) * h;
  switch (kind) {
    case 0:
      return img::Gray8{w, h, samples<std::uint8_t>(r, n, 0)};
    case 1:
      return img::Gray16{w, h, samples<std::uint16_t>(r, n, 8)};
    case 2:
    case 3:
      return img::RGBA8{w, h, kind == 2, samples<std::uint8_t>(r, n * 4, 0)};
    case 4:
    case 5:
      return img::RGBA16{w, h, kind == 4, samples<std::uint16_t>(r, n * 4, 8)};
    case 6:
      return img::CMYK{w, h, samples<std::uint8_t>(r, n * 4, 0)};
    case 7: {
      img::Paletted p{w, h, {}, {}};
      int entries = 1 + r.upTo(256);
      for (int k = 0; k < entries; ++k)
        p.palette.push_back({r.byte(), r.byte(), r.byte(), r.byte()});
      p.pix = samples<std::uint8_t>(r, n, 0);
      for (auto& v : p.pix) v = static_cast<std::uint8_t>(v % entries);
      return p;
    }
    default: {
      img::YCbCr y;
      y.width = w;
      y.height = h;
      y.ratio = static_cast<img::Subsampling>(r.upTo(6));
      y.y = samples<std::uint8_t>(r, n, 0);
      std::size_t c = static_cast<std::size_t>(y.chromaWidth()) * y.chromaHeight();
      y.cb = samples<std::uint8_t>(r, c, 1);
      y.cr = samples<std::uint8_t>(r, c, 2);
      return y;
    }
  }
}

std::vector<std::uint8_t> encode(const img::Image& image, img::JpegWorkers workers, int rows) {
  std::vector<std::uint8_t> out;
  img::JpegStream stream(
      image,
      [&](const std::uint8_t* data, std::size_t size) {
        if (size > img::kJpegPieceBytes) std::abort();
        out.insert(out.end(), data, data + size);
      },
      workers);
  while (!stream.step(rows)) {
  }
  if (stream.error()) out.clear();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{data, size};
  const unsigned kThreads[] = {1, 2, 7, 15};
  unsigned threads = kThreads[r.upTo(4)];
  int bandRows = r.upTo(5);
  int rows = 1 + r.upTo(400);
  img::Image image = makeImage(r);
  std::vector<std::uint8_t> serial = encode(image, {}, 1 << 20);
  std::vector<std::uint8_t> parallel = encode(image, {&poolOf(threads), bandRows}, rows);
  if (serial != parallel) std::abort();
  return 0;
}
