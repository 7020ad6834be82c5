// PNG files built from the fuzzer's bytes with valid CRCs and zlib streams, so that mutations
// reach IHDR, PLTE and tRNS rules, the filters, Adam7 and the pixel conversions instead of
// dying at the first checksum. Each file then goes through the same checks as fuzz_png.
#include <fuzzer/FuzzedDataProvider.h>
#include <libdeflate.h>

#include <vector>

#include "png_check.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(Bytes& out, const char* type, const Bytes& body, bool badCrc = false) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, libdeflate_crc32(0, &out[start], out.size() - start) ^ (badCrc ? 1u : 0u));
}

Bytes zlib(const Bytes& raw, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_zlib_compress_bound(c, raw.size()));
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

int channels(int colourType) {
  return colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
}

struct Kind {
  int colourType, depth;
};
constexpr Kind kKinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                           {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Kind kind = kKinds[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kKinds) - 1)];
  // Now and then a header the decoder must refuse.
  if (in.ConsumeIntegralInRange<int>(0, 31) == 0) {
    kind.colourType = in.ConsumeIntegralInRange<int>(0, 7);
    kind.depth = in.ConsumeIntegralInRange<int>(0, 17);
  }
  const bool wide = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  const std::uint32_t width =
      wide ? in.ConsumeIntegralInRange<int>(1, 3000) : in.ConsumeIntegralInRange<int>(1, 40);
  const std::uint32_t height =
      wide ? in.ConsumeIntegralInRange<int>(1, 3) : in.ConsumeIntegralInRange<int>(1, 40);
  const bool interlaced = in.ConsumeBool();

  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.push_back(static_cast<std::uint8_t>(kind.depth));
  ihdr.push_back(static_cast<std::uint8_t>(kind.colourType));
  ihdr.insert(ihdr.end(), {0, 0, static_cast<std::uint8_t>(interlaced)});
  if (in.ConsumeIntegralInRange<int>(0, 63) == 0)
    ihdr[10 + in.ConsumeIntegralInRange<int>(0, 2)] = in.ConsumeIntegral<std::uint8_t>();
  chunk(file, "IHDR", ihdr);
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) chunk(file, "gAMA", {0, 0, 0xb1, 0x8f});

  // Palette: usually as large as the depth allows, sometimes shorter, longer or malformed.
  const bool indexed = kind.colourType == 3;
  if (indexed || in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    int entries = in.ConsumeIntegralInRange<int>(1, 1 << std::min(kind.depth, 8));
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
      entries = in.ConsumeIntegralInRange<int>(0, 300);
    Bytes plte = in.ConsumeBytes<std::uint8_t>(3 * entries);
    plte.resize(3 * entries, 0x80);
    if (in.ConsumeIntegralInRange<int>(0, 31) == 0) plte.push_back(1);
    chunk(file, "PLTE", plte);
  }
  // Transparency: a key of any value (also beyond the depth), palette alphas, or junk.
  if (in.ConsumeIntegralInRange<int>(0, 2) == 0) {
    std::size_t length = indexed                ? in.ConsumeIntegralInRange<int>(0, 256)
                         : kind.colourType == 0 ? 2
                         : kind.colourType == 2 ? 6
                                                : in.ConsumeIntegralInRange<int>(0, 8);
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) length = in.ConsumeIntegralInRange<int>(0, 8);
    Bytes trns = in.ConsumeBytes<std::uint8_t>(length);
    trns.resize(length, 0);
    chunk(file, "tRNS", trns);
  }

  // Image data: each row's filter type (mostly valid) and its bytes.
  const int bits = kind.depth * channels(kind.colourType);
  Bytes raw;
  const int passes = interlaced ? 7 : 1;
  static constexpr int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  for (int p = 0; p < passes; ++p) {
    std::uint32_t x0 = interlaced ? kPass[p][0] : 0, y0 = interlaced ? kPass[p][1] : 0;
    std::uint32_t dx = interlaced ? kPass[p][2] : 1, dy = interlaced ? kPass[p][3] : 1;
    std::uint32_t cols = width > x0 ? (width - x0 + dx - 1) / dx : 0;
    std::uint32_t rows = height > y0 ? (height - y0 + dy - 1) / dy : 0;
    if (cols == 0) continue;
    std::size_t rowBytes = (std::size_t{cols} * std::max(bits, 1) + 7) / 8;
    for (std::uint32_t j = 0; j < rows; ++j) {
      int filter = in.ConsumeIntegralInRange<int>(0, 4);
      if (in.ConsumeIntegralInRange<int>(0, 255) == 0) filter = in.ConsumeIntegral<std::uint8_t>();
      raw.push_back(static_cast<std::uint8_t>(filter));
      Bytes row = in.ConsumeBytes<std::uint8_t>(rowBytes);
      // Once the fuzzer's bytes run out, rows repeat a pattern instead of all zeros.
      for (std::size_t i = row.size(); i < rowBytes; ++i)
        row.push_back(static_cast<std::uint8_t>(i * 7 + j));
      raw.insert(raw.end(), row.begin(), row.end());
    }
  }
  // Sometimes too little or too much data.
  int damage = in.ConsumeIntegralInRange<int>(0, 15);
  if (damage == 0 && !raw.empty())
    raw.resize(raw.size() - in.ConsumeIntegralInRange<std::size_t>(1, raw.size()));
  if (damage == 1) raw.resize(raw.size() + in.ConsumeIntegralInRange<int>(1, 64), 0);

  Bytes z = zlib(raw, in.ConsumeIntegralInRange<int>(0, 12));
  if (damage == 2 && !z.empty())
    z[in.ConsumeIntegralInRange<std::size_t>(0, z.size() - 1)] ^=
        in.ConsumeIntegralInRange<int>(1, 255);
  // Split over several IDAT chunks, some of them empty, sometimes with a chunk between them.
  int pieces = in.ConsumeIntegralInRange<int>(1, 4);
  std::size_t at = 0;
  for (int k = 0; k < pieces; ++k) {
    std::size_t end =
        k + 1 == pieces ? z.size() : in.ConsumeIntegralInRange<std::size_t>(at, z.size());
    chunk(file, "IDAT", Bytes(z.begin() + at, z.begin() + end));
    at = end;
    if (k + 1 < pieces && in.ConsumeIntegralInRange<int>(0, 31) == 0)
      chunk(file, "tEXt", {'k', 0, 'v'});
  }
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
    chunk(file, "tIME", {7, 0xe6, 1, 1, 0, 0, 0}, in.ConsumeBool());
  if (in.ConsumeIntegralInRange<int>(0, 31) != 0) chunk(file, "IEND", {});
  Bytes trailing = in.ConsumeRemainingBytes<std::uint8_t>();
  file.insert(file.end(), trailing.begin(), trailing.end());

  fuzz::checkPng(file);
  return 0;
}
