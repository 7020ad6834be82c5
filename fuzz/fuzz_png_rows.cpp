// Non-interlaced PNG files large enough for their rows to be shared among threads, with filter
// types and row bytes from the fuzzer's bytes (a bad type now and then), the stream cut into
// IDATs of any size and now and then one CRC broken: the decode on the process's idle pool
// must give exactly the serial decode's samples, or its error.
#include <fuzzer/FuzzedDataProvider.h>
#include <libdeflate.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "base/compute_pool.hpp"
#include "fuzz_check.hpp"
#include "image/png/png_decoder.hpp"
#include "image/png/png_unfilter_wavefront.hpp"
#include "pool_of.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(Bytes& out, const char* type, const Bytes& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, libdeflate_crc32(0, &out[start], out.size() - start));
}

Bytes zlib(const Bytes& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  Bytes out(libdeflate_zlib_compress_bound(c, raw.size()));
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

struct Kind {
  int colourType, depth, channels;
};
constexpr Kind kKinds[] = {{0, 1, 1}, {0, 2, 1}, {0, 4, 1}, {0, 8, 1}, {0, 16, 1},
                           {2, 8, 3}, {2, 16, 3}, {3, 1, 1}, {3, 4, 1}, {3, 8, 1},
                           {4, 8, 2}, {4, 16, 2}, {6, 8, 4}, {6, 16, 4}};

// Everything a decoded image holds, byte for byte.
Bytes samples(const img::Image& image) {
  return std::visit(
      [&](const auto& v) {
        Bytes b = {static_cast<std::uint8_t>(image.index())};
        if constexpr (requires { v.pix; }) {
          const auto* p = reinterpret_cast<const std::uint8_t*>(v.pix.data());
          b.insert(b.end(), p, p + v.pix.size() * sizeof(v.pix[0]));
        }
        if constexpr (requires { v.premultiplied; }) b.push_back(v.premultiplied);
        if constexpr (requires { v.palette; }) {
          for (const img::PaletteColor& c : v.palette) b.insert(b.end(), {c.r, c.g, c.b, c.a});
        }
        return b;
      },
      image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Kind kind = kKinds[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kKinds) - 1)];
  const bool key = kind.colourType != 3 && kind.channels != 2 && kind.channels != 4 &&
                   in.ConsumeBool();
  const std::uint32_t width = in.ConsumeIntegralInRange<std::uint32_t>(1, 3000);
  const std::size_t idatBytes = in.ConsumeIntegralInRange<std::size_t>(1, 1 << 17);
  // The IDAT whose CRC is broken, counted from the last; most files have none.
  const std::size_t badFromLast = in.ConsumeIntegralInRange<std::size_t>(0, 15);
  const std::size_t bits = static_cast<std::size_t>(kind.depth) * kind.channels;
  const std::size_t rowBytes = (width * bits + 7) / 8;
  // Past the sharing threshold, within a few MiB.
  const std::size_t fewest = img::png::kMinWavefrontBytes / (rowBytes + 1) + 1;
  const std::uint32_t height = static_cast<std::uint32_t>(
      std::max<std::size_t>(fewest, in.ConsumeIntegralInRange<std::size_t>(2, 64)));

  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(kind.depth),
                           static_cast<std::uint8_t>(kind.colourType), 0, 0, 0});
  chunk(file, "IHDR", ihdr);
  if (kind.colourType == 3) {
    Bytes plte = in.ConsumeBytes<std::uint8_t>(3 << std::min(kind.depth, 4));
    plte.resize(3 << std::min(kind.depth, 4), 0x80);
    chunk(file, "PLTE", plte);
  }
  if (key) {
    Bytes trns = in.ConsumeBytes<std::uint8_t>(2 * kind.channels);
    trns.resize(2 * kind.channels, 0);
    chunk(file, "tRNS", trns);
  }
  // One filter type a row, mostly among the five; the rest of the bytes, over and over, with
  // the row's index mixed in so that rows differ.
  Bytes filters = in.ConsumeBytes<std::uint8_t>(height);
  Bytes pattern = in.ConsumeRemainingBytes<std::uint8_t>();
  if (pattern.empty()) pattern.push_back(0);
  Bytes raw;
  raw.reserve(height * (rowBytes + 1));
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t f = y < filters.size() ? filters[y] : 0;
    raw.push_back(f >= 251 ? f : f % 5);
    for (std::size_t i = 0; i < rowBytes; ++i, ++at)
      raw.push_back(static_cast<std::uint8_t>(pattern[at % pattern.size()] + (y & 7) * (i & 1)));
  }
  const Bytes z = zlib(raw);
  const std::size_t idats = (z.size() + idatBytes - 1) / idatBytes;
  for (std::size_t i = 0; i < idats; ++i) {
    const std::size_t at = i * idatBytes, n = std::min(idatBytes, z.size() - at);
    chunk(file, "IDAT", Bytes(z.begin() + at, z.begin() + at + n));
    if (badFromLast != 0 && idats - i == badFromLast) file[file.size() - 1] ^= 1;
  }
  chunk(file, "IEND", {});

  img::PngDecodeTrace trace;
  img::Decoded shared = img::decodePng(file, ComputePool::shared(), &trace);
  img::Decoded serial = img::decodePng(file, poolOf(1));
  FUZZ_CHECK(shared.error.has_value() == serial.error.has_value(), "an error on one side only");
  if (serial.error) {
    FUZZ_CHECK(shared.error->text == serial.error->text, shared.error->text);
    return 0;
  }
  FUZZ_CHECK(samples(*shared.value) == samples(*serial.value), "samples differ from the serial "
             "decode's on " + std::to_string(trace.rowThreads) + " threads");
  return 0;
}
