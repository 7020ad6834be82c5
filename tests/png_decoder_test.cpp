// Tests of the PNG decoder: the conformance files against their reference pixels, generated
// files against libpng, and every refusal.
#include "image/png/png_decoder.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/compute_pool.hpp"
#include "busy_pool.hpp"
#include "case_name.hpp"
#include "image/png/png_encoder.hpp"
#include "image/png/png_unfilter_wavefront.hpp"
#include "libpng_reference.hpp"
#include "pool_of.hpp"
#include "straight16.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// TESTDATA_DIR is a macro the build has to define. The path is initialised before the test tables
// further down that read files through it.
const fs::path kTestdata = TESTDATA_DIR;
constexpr const char* kInvalid = "png: invalid format: ";
constexpr const char* kUnsupported = "png: unsupported feature: ";
// Running out of data is reported by this bare text without the "png: " prefix, so the tests
// compare it whole where other errors are often matched by prefix.
constexpr const char* kEof = "unexpected EOF";
constexpr const char* kOutOfOrder = "png: invalid format: chunk out of order";

// A file that cannot be opened gives an empty vector and no error. Tests that depend on the
// content should therefore check for that, or a missing file would look like truncated input.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// compare limits the range to the length of s, so a string shorter than the prefix is simply
// unequal.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

img::Decoded decode(const Bytes& b) { return img::decodePng(std::span<const std::uint8_t>(b)); }

// ---- The canonical form of the reference files: straight 16-bit RGBA (straight16.hpp).

std::optional<Rgba16> readPam(const fs::path& path) {
  Bytes b = readFile(path);
  std::string text(b.begin(), b.end());
  // The header is text and the pixels are binary, so the header is cut off before it is parsed.
  // The end marker has 7 bytes, and the samples start right behind it.
  std::size_t end = text.find("ENDHDR\n");
  if (end == std::string::npos) return std::nullopt;
  std::istringstream header(text.substr(0, end));
  Rgba16 r;
  std::string key;
  int depth = 0, maxval = 0;
  // The header is read word by word. Words that match none of the four keys, such as the magic
  // number or a tuple type and its value, pass through the loop without effect.
  while (header >> key) {
    if (key == "WIDTH") header >> r.width;
    if (key == "HEIGHT") header >> r.height;
    if (key == "DEPTH") header >> depth;
    if (key == "MAXVAL") header >> maxval;
  }
  std::size_t pos = end + 7;
  std::size_t n = std::size_t(r.width) * r.height * 4;
  // Accepts just four channels of 16 bits and a sample block of the exact size. A 4x2 image has n
  // = 32 samples and needs 64 bytes; a file with fewer or more is rejected rather than compared in
  // part.
  if (depth != 4 || maxval != 65535 || b.size() - pos != 2 * n) return std::nullopt;
  r.pix.resize(n);
  // Samples are stored high byte first, so the bytes 0x12 0x34 become 0x1234 on any host.
  for (std::size_t i = 0; i < n; ++i)
    r.pix[i] = std::uint16_t(b[pos + 2 * i] << 8 | b[pos + 2 * i + 1]);
  return r;
}

// Straight 16-bit RGBA of a decoded image; premultiplied formats must be opaque to be exact.
Rgba16 toStraight16(const img::Image& image) {
  // A conversion problem comes back as text. It fails the test without ending it, and the pixels
  // are still returned to the caller.
  std::string fault;
  Rgba16 r = straight16(image, fault);
  if (!fault.empty()) ADD_FAILURE() << fault;
  return r;
}

// The fatal assertions here leave this function but not the calling test. The sizes must be
// compared first, because mismatch walks the second range by the length of the first.
void expectSamePixels(const Rgba16& got, const Rgba16& want) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  ASSERT_EQ(got.pix.size(), want.pix.size());
  auto diff = std::mismatch(got.pix.begin(), got.pix.end(), want.pix.begin());
  if (diff.first != got.pix.end()) {
    // Four samples make a pixel. With a width of 4, a difference at sample 22 is in pixel 5,
    // reported as (1, 1) channel 2.
    std::size_t i = (diff.first - got.pix.begin()) / 4;
    FAIL() << "first difference at pixel (" << i % got.width << ", " << i / got.width
           << ") channel " << (diff.first - got.pix.begin()) % 4 << ": " << *diff.first
           << " instead of " << *diff.second;
  }
}

// Splits the colour variants by whether alpha is premultiplied, which the variant's type alone
// does not tell.
enum class Format {
  kGray8,
  kGray16,
  kRGBA8Pre,
  kRGBA8Straight,
  kRGBA16Pre,
  kRGBA16Straight,
  kPaletted
};

// Whatever matches none of the four tested alternatives is reported as paletted, so an alternative
// added to the image variant needs its own branch here.
Format formatOf(const img::Image& image) {
  if (std::holds_alternative<img::Gray8>(image)) return Format::kGray8;
  if (std::holds_alternative<img::Gray16>(image)) return Format::kGray16;
  if (auto* c = std::get_if<img::RGBA8>(&image)) {
    return c->premultiplied ? Format::kRGBA8Pre : Format::kRGBA8Straight;
  }
  if (auto* c = std::get_if<img::RGBA16>(&image)) {
    return c->premultiplied ? Format::kRGBA16Pre : Format::kRGBA16Straight;
  }
  return Format::kPaletted;
}

// ---- The PNG rows of MANIFEST.md.

struct ManifestRow {
  std::string set;  // "pngsuite" or "png-gen"
  std::string file;
  std::string yield;  // the "decoder should yield" column (of the aliased row for "same image as")
  std::string ref;    // reference PAM path relative to the test data, or empty
};

// Splits a table line at its bars and trims blanks. The first character is dropped as the opening
// bar, and the closing bar adds no empty cell: "| a.png | x |" gives "a.png" and "x". The line
// must not be empty.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line.substr(1));
  std::string cell;
  while (std::getline(ss, cell, '|')) {
    std::size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
    out.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
  }
  return out;
}

// Works in two passes: the first collects the rows of both PNG sections, the second resolves rows
// that refer to another file. The second needs the complete list, since a row may refer to one
// further down.
std::vector<ManifestRow> loadManifest() {
  std::ifstream in(kTestdata / "MANIFEST.md");
  std::vector<ManifestRow> rows;
  std::string line, set;
  while (std::getline(in, line)) {
    if (startsWith(line, "## ")) {
      // A heading selects the set for the table rows below it. Any other second level heading
      // clears it, so tables of other sections are ignored.
      set = startsWith(line, "## pngsuite/")  ? "pngsuite"
            : startsWith(line, "## png-gen/") ? "png-gen"
                                              : "";
      continue;
    }
    if (set.empty() || !startsWith(line, "| ")) continue;
    std::vector<std::string> c = cells(line);
    // Drops the column titles and the separator line, whose first cell does not end in ".png". The
    // length test comes first because the substr would otherwise start before the beginning of a
    // short cell.
    if (c.size() < 4 || c[0].size() < 5 || c[0].substr(c[0].size() - 4) != ".png") continue;
    ManifestRow row{set, c[0], c[3], ""};
    // The two sets name their reference differently: pngsuite has a fifth column for it, while
    // png-gen mentions the path inside the yield text.
    if (set == "pngsuite" && c.size() >= 5 && startsWith(c[4], "ref/")) row.ref = c[4];
    std::size_t r = row.yield.find("ref/png-gen/");
    if (r != std::string::npos) {
      // The length runs from the start of the path to the end of its extension. For
      // "ref/png-gen/a.pam" at offset 10, ".pam" is at 23, and 23 + 4 - 10 gives the 17 characters
      // of the path.
      row.ref = row.yield.substr(r, row.yield.find(".pam", r) + 4 - r);
    }
    rows.push_back(row);
  }
  // "same image as X.png" and "decodes as X.png" take X's format and reference.
  for (ManifestRow& row : rows) {
    // Rows are resolved in table order and within their own set. A target that is itself an alias
    // has already been replaced when it stands earlier in the table.
    for (std::string marker : {"same image as ", "decodes as "}) {
      std::size_t m = row.yield.find(marker);
      if (m == std::string::npos) continue;
      std::string other = row.yield.substr(m + marker.size());
      other = other.substr(0, other.find(".png") + 4);
      for (const ManifestRow& o : rows) {
        if (o.set == row.set && o.file == other) {
          row.yield = o.yield;
          row.ref = o.ref;
        }
      }
    }
  }
  return rows;
}

// The table is read once, on first use, and shared by the parameterized suite and the coverage
// test, so both see the same rows.
const std::vector<ManifestRow>& manifest() {
  static const std::vector<ManifestRow> rows = loadManifest();
  return rows;
}

// An empty result means the file must be refused. That also happens for a text that names none of
// the formats, so a row with new wording fails as soon as its file decodes.
std::optional<Format> expectedFormat(const std::string& yield) {
  if (startsWith(yield, "refuse")) return std::nullopt;
  const std::pair<const char*, Format> names[] = {
      {"16-bit RGBA, premultiplied", Format::kRGBA16Pre},
      {"16-bit RGBA, straight", Format::kRGBA16Straight},
      {"8-bit RGBA, premultiplied", Format::kRGBA8Pre},
      {"8-bit RGBA, straight", Format::kRGBA8Straight},
      {"16-bit grey", Format::kGray16},
      {"8-bit grey", Format::kGray8},
      {"paletted", Format::kPaletted}};
  // The first name found wins. "8-bit grey" does not match within "16-bit grey", so these two
  // cannot be confused.
  for (auto [name, format] : names) {
    if (yield.find(name) != std::string::npos) return format;
  }
  return std::nullopt;
}

// What a refusal's text must be: exact, or any text of the decoder's own prefixes.
struct ExpectedError {
  std::optional<std::string> exact, prefix;
  bool eofAllowed = false;
};

// Turns the manifest's wording into the check for a refusal. If no quoted text in the decoder's
// words is found, exact and prefix stay empty and the test accepts either of the two general
// prefixes.
ExpectedError expectedError(const std::string& yield) {
  ExpectedError e;
  e.eofAllowed = yield.find("not enough image data") != std::string::npos;
  // Of the quoted texts, the one in the decoder's own words counts (others quote libpng).
  for (std::size_t q = yield.find('"'); q != std::string::npos; q = yield.find('"', q + 1)) {
    std::size_t q2 = yield.find('"', q + 1);
    if (q2 == std::string::npos) break;
    std::string quoted = yield.substr(q + 1, q2 - q - 1);
    // Moves to the closing quote, so that the loop's next search begins behind this pair and
    // cannot take a closing quote for an opening one.
    q = q2;
    if (!startsWith(quoted, "png: ") && quoted != kEof) continue;
    // Three trailing dots mean that just the beginning is fixed: a quoted "png: invalid format:
    // ..." becomes the prefix without the dots. A quote followed by " fits" is a permitted text,
    // not a required one.
    if (quoted.size() > 3 && quoted.substr(quoted.size() - 3) == "...") {
      e.prefix = quoted.substr(0, quoted.size() - 3);
    } else if (yield.compare(q2 + 1, 5, " fits") == 0) {
      e.eofAllowed = e.eofAllowed || quoted == kEof;  // acceptable, not required
    } else {
      e.exact = quoted;
    }
    // The first quote in the decoder's own words decides; later ones are not read.
    break;
  }
  return e;
}

void PrintTo(const ManifestRow& row, std::ostream* os) { *os << row.set << "/" << row.file; }

class ManifestTest : public testing::TestWithParam<ManifestRow> {};

// Runs a row in one of two ways. If a refusal is expected, it checks that there is no image and
// that the text fits; otherwise it checks format, opacity, palette alpha and pixels, as far as the
// row states them.
TEST_P(ManifestTest, DecodesAsTheManifestSays) {
  const ManifestRow& row = GetParam();
  img::Decoded d = decode(readFile(kTestdata / row.set / row.file));
  std::optional<Format> format = expectedFormat(row.yield);
  if (!format) {
    ASSERT_FALSE(d.value) << "decoded a file that must be refused";
    ASSERT_TRUE(d.error);
    const std::string& text = d.error->text;
    ExpectedError e = expectedError(row.yield);
    // The strictest expectation available is used: the exact text, then a prefix, then any of the
    // decoder's prefixes. The bare end of data text passes in the last case if the row permits it.
    if (e.exact) {
      EXPECT_EQ(text, *e.exact);
    } else if (e.prefix) {
      EXPECT_TRUE(startsWith(text, *e.prefix)) << text;
    } else {
      EXPECT_TRUE(startsWith(text, kInvalid) || startsWith(text, kUnsupported) ||
                  (e.eofAllowed && text == kEof))
          << text;
    }
    return;
  }
  ASSERT_FALSE(d.error) << d.error->text;
  ASSERT_TRUE(d.value);
  EXPECT_EQ(formatOf(*d.value), *format);
  // A row that mentions neither phrase makes no claim about opacity, and nothing is checked for
  // it.
  if (row.yield.find("not opaque") != std::string::npos) {
    EXPECT_FALSE(img::isOpaque(*d.value));
  } else if (row.yield.find("fully opaque") != std::string::npos) {
    EXPECT_TRUE(img::isOpaque(*d.value));
  }
  if (auto* pal = std::get_if<img::Paletted>(&*d.value)) {
    // Checked in both directions: alpha in a palette whose row does not mention it fails just like
    // alpha that is missing.
    bool anyAlpha = std::any_of(pal->palette.begin(), pal->palette.end(),
                                [](img::PaletteColor c) { return c.a != 255; });
    EXPECT_EQ(anyAlpha, row.yield.find("with alpha") != std::string::npos);
  }
  // Rows without a reference end with the format checks. An unreadable reference is a fatal
  // failure, so it cannot pass as a match.
  if (!row.ref.empty()) {
    std::optional<Rgba16> want = readPam(kTestdata / row.ref);
    ASSERT_TRUE(want) << row.ref;
    expectSamePixels(toStraight16(*d.value), *want);
  }
}

// The set is part of the name because test names must be unique within the suite and both sets
// could use the same file name. The last four characters are the ".png" that loadManifest has
// verified.
std::string rowName(const testing::TestParamInfo<ManifestRow>& info) {
  return plainName(info.param.set + "_" + info.param.file.substr(0, info.param.file.size() - 4));
}

INSTANTIATE_TEST_SUITE_P(Conformance, ManifestTest, testing::ValuesIn(manifest()), rowName);

// Every PNG and every reference file of the test data is covered by a manifest row.
TEST(ManifestCoverage, EveryFileHasARow) {
  std::set<std::string> listed, refs;
  for (const ManifestRow& row : manifest()) {
    listed.insert(row.set + "/" + row.file);
    if (!row.ref.empty()) refs.insert(row.ref);
  }
  for (std::string set : {"pngsuite", "png-gen"}) {
    std::size_t pngs = 0;
    for (const auto& entry : fs::directory_iterator(kTestdata / set)) {
      if (entry.path().extension() != ".png") continue;
      ++pngs;
      EXPECT_TRUE(listed.count(set + "/" + entry.path().filename().string()))
          << entry.path() << " has no manifest row";
    }
    // Without this check an empty directory would pass, since the loop above would have nothing to
    // compare.
    EXPECT_GT(pngs, 0u) << set;
    // The opposite direction for references: a PAM file that no row names is never compared with
    // anything, so it is reported here.
    for (const auto& entry : fs::directory_iterator(kTestdata / "ref" / set)) {
      EXPECT_TRUE(refs.count("ref/" + set + "/" + entry.path().filename().string()))
          << entry.path() << " is compared by no row";
    }
  }
}

// ---- Generated files.

Bytes zlibCompress(const Bytes& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // The buffer starts at the worst case size, so compression cannot run out of room; the second
  // resize cuts it to the number of bytes written.
  Bytes out(libdeflate_zlib_compress_bound(c, raw.size()));
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Writes the high byte first, as PNG stores its integers: 0x01020304 becomes 1, 2, 3, 4.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// Builds a PNG by appending chunks in the order of the calls, starting with the signature. It does
// not check order, count or content, which lets the refusal tests write invalid files with correct
// checksums. Each method returns the writer so that calls can be chained.
struct PngWriter {
  Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

  // The length counts the body alone, while the CRC covers type and body, so start is taken after
  // the length is written. A nonzero crcXor flips bits of the CRC and gives a chunk that is
  // damaged in nothing but its checksum.
  PngWriter& chunk(const std::string& type, const Bytes& body, std::uint32_t crcXor = 0) {
    put32(bytes, std::uint32_t(body.size()));
    std::size_t start = bytes.size();
    bytes.insert(bytes.end(), type.begin(), type.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    put32(bytes, libdeflate_crc32(0, &bytes[start], bytes.size() - start) ^ crcXor);
    return *this;
  }
  // The argument order differs from the byte order: interlace comes first among the optional
  // arguments because it is used most, but is the last of the 13 bytes written.
  PngWriter& ihdr(std::uint32_t w, std::uint32_t h, int depth, int colourType, int interlace = 0,
                  int compression = 0, int filter = 0) {
    Bytes b;
    put32(b, w);
    put32(b, h);
    b.insert(b.end(), {std::uint8_t(depth), std::uint8_t(colourType), std::uint8_t(compression),
                       std::uint8_t(filter), std::uint8_t(interlace)});
    return chunk("IHDR", b);
  }
  // Expects rows that already start with their filter bytes and puts the complete zlib stream into
  // one chunk. Tests that split or damage the stream call chunk directly.
  PngWriter& idat(const Bytes& raw) { return chunk("IDAT", zlibCompress(raw)); }
  PngWriter& iend() { return chunk("IEND", {}); }
};

// A 4x2 8-bit grey image's data: two unfiltered rows.
const Bytes kGrey4x2Rows = {0, 1, 2, 3, 4, 0, 5, 6, 7, 8};

// The order of the comparisons settles ties in favour of a, then b. For a=1, b=7, c=5 the estimate
// is 3 with distances 2, 4 and 2, so the result is 1; letting c win the tie would give 5 and break
// the match with the decoder.
int paethPredictor(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Filters a pass's rows with the given filter types (one per row) and appends them to out.
void appendFiltered(const std::vector<Bytes>& rows, const std::vector<int>& types, int bpp,
                    Bytes& out) {
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const Bytes& cur = rows[j];
    Bytes zero(cur.size(), 0);
    // The first row of each pass is predicted from a row of zeros. Later rows use the raw previous
    // row, not its filtered bytes, because that is what a decoder has restored by then.
    const Bytes& prev = j ? rows[j - 1] : zero;
    out.push_back(std::uint8_t(types[j]));
    for (std::size_t i = 0; i < cur.size(); ++i) {
      // The left neighbour is bpp bytes back, the same channel of the previous pixel, and counts
      // as 0 within the first pixel. For depths below 8, bpp is 1 and the neighbour is the
      // previous byte.
      int a = i >= std::size_t(bpp) ? cur[i - bpp] : 0;
      int b = prev[i];
      int c = i >= std::size_t(bpp) ? prev[i - bpp] : 0;
      // Average is computed in int, so 200 and 100 give 150 without losing the carry of the sum.
      int pred = types[j] == 1   ? a
                 : types[j] == 2 ? b
                 : types[j] == 3 ? (a + b) / 2
                 : types[j] == 4 ? paethPredictor(a, b, c)
                                 : 0;
      // The difference is kept modulo 256: 10 - 20 is stored as 246, and adding 20 in the decoder
      // brings back 10.
      out.push_back(std::uint8_t(cur[i] - pred));
    }
  }
}

// libpng as the oracle: straight 16-bit RGBA through its expand transformations
// (libpng_reference.hpp).

struct Kind {
  int colourType, depth;
  bool transparency;
  Format format;
};

// Every colour type and bit depth, with and without tRNS, and the format each must give.
const Kind kKinds[] = {
    {0, 1, false, Format::kGray8},         {0, 2, false, Format::kGray8},
    {0, 4, false, Format::kGray8},         {0, 8, false, Format::kGray8},
    {0, 16, false, Format::kGray16},       {0, 1, true, Format::kRGBA8Straight},
    {0, 2, true, Format::kRGBA8Straight},  {0, 4, true, Format::kRGBA8Straight},
    {0, 8, true, Format::kRGBA8Straight},  {0, 16, true, Format::kRGBA16Straight},
    {2, 8, false, Format::kRGBA8Pre},      {2, 16, false, Format::kRGBA16Pre},
    {2, 8, true, Format::kRGBA8Straight},  {2, 16, true, Format::kRGBA16Straight},
    {3, 1, false, Format::kPaletted},      {3, 2, false, Format::kPaletted},
    {3, 4, false, Format::kPaletted},      {3, 8, false, Format::kPaletted},
    {3, 2, true, Format::kPaletted},       {3, 8, true, Format::kPaletted},
    {4, 8, false, Format::kRGBA8Straight}, {4, 16, false, Format::kRGBA16Straight},
    {6, 8, false, Format::kRGBA8Straight}, {6, 16, false, Format::kRGBA16Straight},
};

// A random image of the kind with a random filter type on every row of every pass.
Bytes randomPng(const Kind& k, int w, int h, bool interlaced, std::mt19937& rng) {
  int channels = k.colourType == 2 ? 3 : k.colourType == 4 ? 2 : k.colourType == 6 ? 4 : 1;
  int bits = channels * k.depth;
  // The filters step by whole bytes, so pixels smaller than a byte still use a distance of 1.
  int bpp = std::max(1, bits / 8);
  std::uniform_int_distribution<int> byte(0, 255), filter(0, 4);
  PngWriter png;
  png.ihdr(w, h, k.depth, k.colourType, interlaced ? 1 : 0);
  Bytes firstPixel;
  Bytes data;
  // Each entry holds the first column, the first row, the column step and the row step of an Adam7
  // pass.
  const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
    int x0 = interlaced ? passes[p][0] : 0, y0 = interlaced ? passes[p][1] : 0;
    int dx = interlaced ? passes[p][2] : 1, dy = interlaced ? passes[p][3] : 1;
    // Rounds up the number of steps that fit and gives 0 when the image ends before the pass
    // begins. For a width of 3, the pass starting at column 1 with step 2 has (3 - 1 + 1) / 2 = 1
    // column.
    int cols = w > x0 ? (w - x0 + dx - 1) / dx : 0, rows = h > y0 ? (h - y0 + dy - 1) / dy : 0;
    // An empty pass adds nothing to the stream, not even filter bytes; writing them would shift
    // the passes that follow.
    if (cols == 0 || rows == 0) continue;
    // Rows are padded to whole bytes: three 2-bit pixels take 6 bits and one byte. The padding
    // bits are random as well, so a decoder that reads them as pixels is noticed.
    std::vector<Bytes> raw(rows, Bytes((cols * bits + 7) / 8));
    std::vector<int> types(rows);
    for (int j = 0; j < rows; ++j) {
      for (auto& v : raw[j]) v = std::uint8_t(byte(rng));
      // Smooth rows too, so that Paeth and Average meet small differences as well.
      if (j % 3 == 1) {
        for (std::size_t i = 0; i < raw[j].size(); ++i) raw[j][i] = std::uint8_t(i * 3 + j);
      }
      types[j] = filter(rng);
    }
    // Taken from the first pass, which is never empty since it starts at pixel (0, 0). The
    // transparency key below is made from it.
    if (firstPixel.empty())
      firstPixel.assign(raw[0].begin(), raw[0].begin() + std::max(1, bits / 8));
    appendFiltered(raw, types, bpp, data);
  }
  if (k.colourType == 3) {
    Bytes plte, trns;
    // The palette has an entry for every index the depth can express, so random pixels stay in
    // range. tRNS covers the first half of the entries and leaves the rest opaque: at depth 8 that
    // is 256 colours and 128 alpha values.
    for (int i = 0; i < (1 << k.depth) * 3; ++i) plte.push_back(std::uint8_t(byte(rng)));
    for (int i = 0; i < (1 << k.depth) / 2; ++i) trns.push_back(std::uint8_t(byte(rng)));
    png.chunk("PLTE", plte);
    if (k.transparency) png.chunk("tRNS", trns);
  } else if (k.transparency) {
    // The key is the first pixel's value, so that some pixels are transparent.
    Bytes key;
    if (k.depth < 8) {
      // The first pixel sits in the top bits of its byte: at depth 2, 0xb4 shifted right by 6
      // gives 2. Just grey gets here with a depth below 8, so one two-byte key is enough.
      key = {0, std::uint8_t(firstPixel[0] >> (8 - k.depth))};
    } else {
      // A key has two bytes for each channel. Samples of 16 bits are copied as they are, samples
      // of 8 bits get a zero high byte, so an 8-bit RGB key has 6 bytes.
      for (int c = 0; c < channels; ++c) {
        if (k.depth == 16)
          key.insert(key.end(), {firstPixel[2 * c], firstPixel[2 * c + 1]});
        else
          key.insert(key.end(), {0, firstPixel[c]});
      }
    }
    png.chunk("tRNS", key);
  }
  // A skipped ancillary chunk between the header chunks and the data.
  png.chunk("tEXt", Bytes{'k', 0, 'v'});
  Bytes z = zlibCompress(data);
  std::size_t half = z.size() / 2;
  // The compressed stream is cut in the middle without regard to its structure, so a decoder must
  // join the chunks before or while it inflates them.
  png.chunk("IDAT", Bytes(z.begin(), z.begin() + half));
  png.chunk("IDAT", Bytes(z.begin() + half, z.end()));
  png.iend();
  return png.bytes;
}

// Compares 24 kinds, with and without interlacing, in 5 sizes, which makes 240 files. The small
// sizes leave some Adam7 passes empty, and the wider ones have rows long enough for repeated
// filter steps.
TEST(PngDecoder, EveryKindAndFilterMatchesLibpng) {
  // One generator runs through all cases, so adding or moving a kind or size changes the content
  // of the files after it.
  std::mt19937 rng(12345);
  const int sizes[][2] = {{1, 1}, {3, 2}, {37, 23}, {64, 9}, {9, 64}};
  for (const Kind& k : kKinds) {
    for (bool interlaced : {false, true}) {
      for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << "colour type " << k.colourType << " depth " << k.depth
                                        << (k.transparency ? " tRNS" : "")
                                        << (interlaced ? " Adam7 " : " ") << w << "x" << h);
        Bytes file = randomPng(k, w, h, interlaced, rng);
        Rgba16 want;
        // libpng has to accept the file first; a failure here points to the generator and not to
        // the decoder under test.
        ASSERT_TRUE(libpngDecode(file, want));
        img::Decoded d = decode(file);
        ASSERT_FALSE(d.error) << d.error->text;
        ASSERT_TRUE(d.value);
        EXPECT_EQ(formatOf(*d.value), k.format);
        expectSamePixels(toStraight16(*d.value), want);
      }
    }
  }
}

// The samples of a decoded image and what its format says about them, byte for byte.
Bytes sampleBytes(const img::Image& image) {
  return std::visit(
      [](const auto& v) {
        Bytes b;
        if constexpr (requires { v.pix; }) {
          const auto* p = reinterpret_cast<const std::uint8_t*>(v.pix.data());
          b.assign(p, p + v.pix.size() * sizeof(v.pix[0]));
        }
        if constexpr (requires { v.premultiplied; }) b.push_back(v.premultiplied);
        if constexpr (requires { v.palette; }) {
          for (const img::PaletteColor& c : v.palette) b.insert(b.end(), {c.r, c.g, c.b, c.a});
        }
        return b;
      },
      image);
}

// Decodes on an idle pool until its trace shows the parallel path that `taken` looks for,
// trying again up to 20 times: whether a step spreads depends on the workers idle when it
// starts, and those of the step before it may not be back yet on a loaded machine. A decode
// that fails is tried again as well: the tests of errors want the error of the parallel path.
// The last decode and its trace.
img::Decoded decodeTaking(const Bytes& file, ComputePool& pool, img::PngDecodeTrace& trace,
                          const std::function<bool(const img::PngDecodeTrace&)>& taken) {
  img::Decoded d = img::decodePng(file, pool, &trace);
  for (int attempt = 1; attempt < 20 && !taken(trace) && settleIdle(pool); ++attempt) {
    trace = {};
    d = img::decodePng(file, pool, &trace);
  }
  return d;
}

// The same until the rows are unfiltered on several threads.
img::Decoded decodeTryingToShare(const Bytes& file, ComputePool& pool, img::PngDecodeTrace& trace) {
  return decodeTaking(file, pool, trace,
                      [](const img::PngDecodeTrace& t) { return t.rowThreads > 1; });
}

// What decodeTaking looks for in the tests of the inflate: the pieces, or the speculation.
bool piecesInflated(const img::PngDecodeTrace& t) { return t.piecesInflated; }
bool speculated(const img::PngDecodeTrace& t) { return t.speculativelyInflated; }

// Decodes on the pool as it is, or with every worker held busy for the whole decode.
img::Decoded decodeIdleOrBusy(const Bytes& file, ComputePool& pool, bool busy,
                              img::PngDecodeTrace& trace) {
  if (!busy) return img::decodePng(file, pool, &trace);
  BusyPool held(pool);
  return img::decodePng(file, pool, &trace);
}

// Whether a decode of the kind may unfilter on several threads: packed palette indices stay on
// one.
bool sharesRows(const Kind& k) { return !(k.colourType == 3 && k.depth < 8); }

// Rows wide enough for a strip on each of 15 threads, with a random filter type each: on pools
// of 1 to 15 idle workers, and on one whose workers are all busy, every kind decodes to the
// serial decode's samples.
TEST(PngDecoder, RowsSharedOutAmongThreadsAreTheSerialRows) {
  std::mt19937 rng(777);
  for (const Kind& k : kKinds) {
    const int channels = k.colourType == 2 ? 3 : k.colourType == 4 ? 2 : k.colourType == 6 ? 4 : 1;
    const int bits = channels * k.depth;
    // 15 strips of 256 bytes and an odd pixel more; rows enough for every thread a step takes.
    const int w = (15 * 256 * 8 + bits - 1) / bits + 1;
    const int rowBytes = (w * bits + 7) / 8;
    const int h = static_cast<int>(16 * img::png::kWavefrontBytesPerThread / rowBytes) + 2;
    SCOPED_TRACE(testing::Message() << "colour type " << k.colourType << " depth " << k.depth
                                    << (k.transparency ? " tRNS " : " ") << w << "x" << h);
    Bytes file = randomPng(k, w, h, false, rng);
    img::PngDecodeTrace serialTrace;
    img::Decoded serial = img::decodePng(file, poolOf(1), &serialTrace);
    ASSERT_FALSE(serial.error) << serial.error->text;
    EXPECT_EQ(serialTrace.rowThreads, 1u);
    const Bytes want = sampleBytes(*serial.value);
    for (unsigned workers : {1u, 2u, 7u, 15u}) {
      ComputePool& pool = poolOf(workers);
      for (bool busy : {false, true}) {
        SCOPED_TRACE(testing::Message() << workers << " workers" << (busy ? ", all busy" : ""));
        // A pool of one worker, a busy pool and packed indices never share a step out.
        const bool mayShare = sharesRows(k) && !busy && workers > 1;
        ASSERT_TRUE(settleIdle(pool));
        img::PngDecodeTrace trace;
        img::Decoded d = mayShare ? decodeTryingToShare(file, pool, trace)
                                  : decodeIdleOrBusy(file, pool, busy, trace);
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_EQ(d.value->index(), serial.value->index());
        EXPECT_TRUE(sampleBytes(*d.value) == want);
        const bool shared = trace.rowThreads > 1;
        EXPECT_EQ(shared, mayShare);
      }
    }
  }
}

// Rows are shared out only where they are worth it: two strips of 256 bytes, 128 KiB of data
// per thread; never for Adam7. The serial loop's rows either way.
TEST(PngDecoder, SharesRowsOnlyWhereTheyAreWorthIt) {
  struct Case {
    std::uint32_t w, h;
    int interlace;
    bool shared;
  };
  const Case cases[] = {
      {64, 4000, 0, false},   // RGBA rows of 256 bytes: one strip
      {128, 2000, 0, true},   // two strips
      {2000, 30, 0, false},   // 240 KB
      {2000, 40, 0, true},    // 320 KB
      {2000, 400, 1, false},  // Adam7
  };
  std::mt19937 rng(5);
  ComputePool& pool = poolOf(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.interlace ? " Adam7" : ""));
    Bytes file =
        randomPng({6, 8, false, Format::kRGBA8Straight}, int(c.w), int(c.h), c.interlace != 0, rng);
    ASSERT_TRUE(settleIdle(pool));
    img::PngDecodeTrace trace;
    img::Decoded d =
        c.shared ? decodeTryingToShare(file, pool, trace) : img::decodePng(file, pool, &trace);
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_EQ(trace.rowThreads > 1, c.shared) << trace.rowThreads;
    img::Decoded serial = img::decodePng(file, poolOf(1));
    EXPECT_TRUE(sampleBytes(*d.value) == sampleBytes(*serial.value));
  }
}

// A filter type beyond the five in one of the last rows fails the decode with the serial
// decode's error, whether the rows are shared out or not, and for rows that are the pixels as
// for rows that are converted.
TEST(PngDecoder, BadFilterTypeInALateRowIsTheSerialError) {
  std::mt19937 rng(31);
  for (int colourType : {6, 2, 0}) {
    const std::uint32_t w = 1500, h = 400;
    const std::size_t rowBytes = w * (colourType == 6 ? 4 : colourType == 2 ? 3 : 1);
    for (std::uint32_t badRow : {h - 1, h - 3}) {
      Bytes data;
      for (std::uint32_t y = 0; y < h; ++y) {
        data.push_back(std::uint8_t(y == badRow ? 5 + rng() % 251 : rng() % 5));
        for (std::size_t i = 0; i < rowBytes; ++i) data.push_back(std::uint8_t(rng()));
      }
      Bytes file = PngWriter().ihdr(w, h, 8, colourType).idat(data).iend().bytes;
      SCOPED_TRACE(testing::Message() << "colour type " << colourType << " row " << badRow);
      img::Decoded serial = img::decodePng(file, poolOf(1));
      ASSERT_TRUE(serial.error);
      EXPECT_EQ(serial.error->text, std::string(kInvalid) + "bad filter type");
      ComputePool& pool = poolOf(7);
      img::PngDecodeTrace trace;
      img::Decoded shared = decodeTryingToShare(file, pool, trace);
      EXPECT_GT(trace.rowThreads, 1u);
      ASSERT_TRUE(shared.error);
      EXPECT_EQ(shared.error->text, serial.error->text);
      EXPECT_EQ(shared.error->kind, serial.error->kind);
    }
  }
}

Bytes wholeImage(const std::string& set, const std::string& file) {
  return readFile(kTestdata / set / file);
}

TEST(PngDecoder, EmptyInputIsUnexpectedEof) {
  img::Decoded d = decode({});
  EXPECT_FALSE(d.value);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->text, kEof);
}

TEST(PngDecoder, JpegBytesAreNotAPng) {
  Bytes jpeg = readFile(kTestdata / "jpeg" / "testorig.jpg");
  // Makes sure the file was found: an empty input would be refused too, but with the end of data
  // text instead of the one expected below.
  ASSERT_GT(jpeg.size(), 100u);
  img::Decoded d = decode(jpeg);
  EXPECT_FALSE(d.value);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->text, "png: invalid format: not a PNG file");
}

TEST(PngDecoder, BytesAfterIendAreIgnored) {
  for (std::string file : {"basn2c08.png", "basi3p04.png", "basn0g16.png"}) {
    Bytes plain = wholeImage("pngsuite", file);
    Bytes padded = plain;
    for (int i = 0; i < 300; ++i) padded.push_back(std::uint8_t(i * 7));
    img::Decoded a = decode(plain), b = decode(padded);
    ASSERT_TRUE(a.value && b.value) << file;
    EXPECT_EQ(toStraight16(*a.value).pix, toStraight16(*b.value).pix) << file;
  }
}

TEST(PngDecoder, EveryTruncationIsUnexpectedEof) {
  for (std::string file :
       {"basn0g01.png", "basi6a16.png", "tbbn3p08.png", "oi9n2c16.png", "s01i3p01.png"}) {
    Bytes whole = wholeImage("pngsuite", file);
    ASSERT_TRUE(decode(whole).value) << file;
    // Covers each length from nothing to one byte short. Even a file that lacks just the last byte
    // of the final checksum must be refused, although all its pixels are there.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      img::Decoded d = decode(Bytes(whole.begin(), whole.begin() + n));
      ASSERT_FALSE(d.value) << file << " cut to " << n;
      ASSERT_TRUE(d.error);
      ASSERT_EQ(d.error->text, kEof) << file << " cut to " << n;
    }
  }
}

// One refusal: the file and the error text, exact or (ending in "...") its beginning.
struct Refusal {
  const char* name;
  Bytes file;
  std::string text;
};

// Builds a 4x2 grey file and lets middle add chunks between the header and the data. With an empty
// middle and the default rows the file is valid, so a refusal comes from what the caller changed.
Bytes greyFile(std::function<void(PngWriter&)> middle, Bytes rows = kGrey4x2Rows) {
  PngWriter w;
  w.ihdr(4, 2, 8, 0);
  middle(w);
  w.idat(rows).iend();
  return w.bytes;
}

// Two entries, red and green. That is fewer than the four a 2-bit image can address, which some
// tests rely on.
const Bytes kPalette2 = {255, 0, 0, 0, 255, 0};

std::vector<Refusal> refusals() {
  Bytes z = zlibCompress(kGrey4x2Rows);
  Bytes badFilter = kGrey4x2Rows;
  // Each row takes 5 bytes, so offset 5 is the filter byte of the second row. The filter types end
  // at 4, which makes 5 the first invalid one.
  badFilter[5] = 5;
  Bytes tooMuch = kGrey4x2Rows;
  // Adds one more complete row, so the stream inflates without error but holds more than the
  // header calls for.
  tooMuch.insert(tooMuch.end(), {0, 1, 2, 3, 4});
  Bytes corrupt = z;
  // Offset 3 lies behind the two header bytes of the zlib stream, so the damage is in the
  // compressed data while the chunk's CRC is correct.
  corrupt[3] ^= 0x55;
  Bytes signature(PngWriter().bytes);
  auto indexed = [](std::function<void(PngWriter&)> middle) {
    PngWriter w;
    w.ihdr(4, 2, 2, 3);
    middle(w);
    // 0x1b holds the four 2-bit indices 0, 1, 2 and 3, so each row is one filter byte and one data
    // byte.
    w.idat({0, 0x1b, 0, 0x1b}).iend();
    return w.bytes;
  };
  // Most rows break a single rule. The limits are tested close to the edge: 10001 x 10000 is
  // 100,010,000 pixels and 100000001 x 1 is one more than the 100,000,000 allowed. Five palette
  // entries are one too many for depth 2. Data that ends early expects the bare end of data text,
  // not an invalid format.
  return {
      // Chunk order.
      {"IdatBeforeIhdr", PngWriter().idat(kGrey4x2Rows).ihdr(4, 2, 8, 0).iend().bytes, kOutOfOrder},
      {"AncillaryBeforeIhdr",
       PngWriter().chunk("tEXt", {'a', 0}).ihdr(4, 2, 8, 0).idat(kGrey4x2Rows).iend().bytes,
       kOutOfOrder},
      {"TwoIhdr", greyFile([](PngWriter& w) { w.ihdr(4, 2, 8, 0); }), kOutOfOrder},
      {"SplitIdat",
       PngWriter()
           .ihdr(4, 2, 8, 0)
           .chunk("IDAT", Bytes(z.begin(), z.begin() + 5))
           .chunk("tEXt", {'a', 0})
           .chunk("IDAT", Bytes(z.begin() + 5, z.end()))
           .iend()
           .bytes,
       kOutOfOrder},
      {"PlteAfterIdat",
       PngWriter().ihdr(1, 1, 8, 2).idat({0, 1, 2, 3}).chunk("PLTE", kPalette2).iend().bytes,
       kOutOfOrder},
      {"TrnsAfterIdat",
       PngWriter()
           .ihdr(1, 1, 8, 2)
           .idat({0, 1, 2, 3})
           .chunk("tRNS", {0, 1, 0, 2, 0, 3})
           .iend()
           .bytes,
       kOutOfOrder},
      {"TrnsBeforePlte",
       indexed([](PngWriter& w) { w.chunk("tRNS", {0}).chunk("PLTE", kPalette2); }), kOutOfOrder},
      {"IdatWithoutPlte", indexed([](PngWriter&) {}), kOutOfOrder},
      {"TwoPlte",
       indexed([](PngWriter& w) { w.chunk("PLTE", kPalette2).chunk("PLTE", kPalette2); }),
       kOutOfOrder},
      {"NoIdat", PngWriter().ihdr(4, 2, 8, 0).iend().bytes, "png: invalid format: ..."},
      // Palette and transparency.
      {"PlteTooLongForDepth", indexed([](PngWriter& w) { w.chunk("PLTE", Bytes(15, 9)); }),
       "png: invalid format: ..."},
      {"PlteNotTriples", indexed([](PngWriter& w) { w.chunk("PLTE", Bytes(7, 9)); }),
       "png: invalid format: ..."},
      {"PlteEmpty", indexed([](PngWriter& w) { w.chunk("PLTE", {}); }), "png: invalid format: ..."},
      {"TrnsLongerThanPalette", indexed([](PngWriter& w) {
         // Three alpha values for a palette of two entries; fewer values than entries would be
         // allowed.
         w.chunk("PLTE", kPalette2).chunk("tRNS", {1, 2, 3});
       }),
       "png: invalid format: ..."},
      {"PlteInGrey", greyFile([](PngWriter& w) { w.chunk("PLTE", kPalette2); }),
       "png: invalid format: ..."},
      {"GreyTrnsWrongLength", greyFile([](PngWriter& w) {
         // A grey key is one sample of two bytes, so a body of three bytes is refused.
         w.chunk("tRNS", {0, 1, 2});
       }),
       "png: invalid format: ..."},
      {"TrnsWithAlphaChannel",
       PngWriter().ihdr(1, 1, 8, 4).chunk("tRNS", {0, 1}).idat({0, 1, 2}).iend().bytes,
       "png: invalid format: ..."},
      // Header.
      {"ZeroWidth", PngWriter().ihdr(0, 2, 8, 0).idat({0, 0}).iend().bytes,
       "png: invalid format: non-positive dimension"},
      {"ZeroHeight", PngWriter().ihdr(4, 0, 8, 0).idat({}).iend().bytes,
       "png: invalid format: non-positive dimension"},
      {"WidthOver31Bits", PngWriter().ihdr(0x80000000u, 1, 1, 0).idat({0}).iend().bytes,
       "png: invalid format: ..."},
      {"TooManyPixels", PngWriter().ihdr(10001, 10000, 1, 0).idat({0}).iend().bytes,
       "png: unsupported feature: ..."},
      {"TooManyPixelsOneRow", PngWriter().ihdr(100000001, 1, 1, 0).idat({0}).iend().bytes,
       "png: unsupported feature: ..."},
      {"IhdrShort",
       PngWriter()
           .chunk("IHDR", {0, 0, 0, 4, 0, 0, 0, 2, 8, 0, 0, 0})
           .idat(kGrey4x2Rows)
           .iend()
           .bytes,
       "png: invalid format: ..."},
      {"TruecolourDepth4", PngWriter().ihdr(4, 2, 4, 2).idat(kGrey4x2Rows).iend().bytes,
       "png: ..."},
      {"IndexedDepth16", PngWriter().ihdr(4, 2, 16, 3).idat(kGrey4x2Rows).iend().bytes, "png: ..."},
      {"ColourType5", PngWriter().ihdr(4, 2, 8, 5).idat(kGrey4x2Rows).iend().bytes, "png: ..."},
      {"CompressionMethod1", PngWriter().ihdr(4, 2, 8, 0, 0, 1).idat(kGrey4x2Rows).iend().bytes,
       "png: ..."},
      {"FilterMethod1", PngWriter().ihdr(4, 2, 8, 0, 0, 0, 1).idat(kGrey4x2Rows).iend().bytes,
       "png: ..."},
      {"InterlaceMethod2", PngWriter().ihdr(4, 2, 8, 0, 2).idat(kGrey4x2Rows).iend().bytes,
       "png: ..."},
      // Chunks themselves.
      {"BadCrc", PngWriter().ihdr(4, 2, 8, 0).chunk("IDAT", z, 0x100).iend().bytes,
       "png: invalid format: invalid checksum"},
      {"BadCrcSkippedChunk", greyFile([](PngWriter& w) {
         // The decoder would skip this chunk for its unknown type, but its checksum still counts.
         w.chunk("zzZz", {1, 2}, 1);
       }),
       "png: invalid format: invalid checksum"},
      {"ChunkLengthOver31Bits",
       [&] {
         Bytes b = greyFile([](PngWriter&) {});
         // Keeps the signature's 8 bytes and the 25 bytes of the IHDR chunk, so the invalid length
         // is the next thing read.
         Bytes out(b.begin(), b.begin() + 33);
         out.insert(out.end(), {0x80, 0, 0, 0, 'I', 'D', 'A', 'T'});
         // Some bytes follow the oversized length. The expected text is still an invalid format:
         // the length itself is refused, not the missing data.
         out.resize(out.size() + 64);
         return out;
       }(),
       "png: invalid format: ..."},
      {"IendWithBody", PngWriter().ihdr(4, 2, 8, 0).idat(kGrey4x2Rows).chunk("IEND", {1}).bytes,
       "png: invalid format: ..."},
      {"OnlySignature", signature, kEof},
      // Image data.
      {"BadFilterType", greyFile([](PngWriter&) {}, badFilter),
       "png: invalid format: bad filter type"},
      {"TooMuchData", greyFile([](PngWriter&) {}, tooMuch), "png: invalid format: ..."},
      {"CorruptStream", PngWriter().ihdr(4, 2, 8, 0).chunk("IDAT", corrupt).iend().bytes,
       "png: invalid format: ..."},
      {"TooLittleData",
       greyFile([](PngWriter&) {}, Bytes(kGrey4x2Rows.begin(), kGrey4x2Rows.end() - 1)), kEof},
      {"EmptyIdat", PngWriter().ihdr(4, 2, 8, 0).chunk("IDAT", {}).iend().bytes, kEof},
      // Claims far more data than its few bytes could inflate to: refused before allocating.
      {"HugeClaimTinyData", PngWriter().ihdr(10000, 10000, 16, 6).idat({0}).iend().bytes, kEof},
  };
}

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, IsRefused) {
  const Refusal& r = GetParam();
  img::Decoded d = decode(r.file);
  EXPECT_FALSE(d.value);
  ASSERT_TRUE(d.error);
  // A text ending in three dots fixes just its beginning. The shortest form, "png: ...", leaves
  // open whether the decoder calls the file invalid or unsupported.
  if (r.text.size() > 3 && r.text.substr(r.text.size() - 3) == "...") {
    std::string prefix = r.text.substr(0, r.text.size() - 3);
    if (prefix == "png: ") {
      EXPECT_TRUE(startsWith(d.error->text, kInvalid) || startsWith(d.error->text, kUnsupported))
          << d.error->text;
    } else {
      EXPECT_TRUE(startsWith(d.error->text, prefix)) << d.error->text;
    }
  } else {
    EXPECT_EQ(d.error->text, r.text);
  }
  // The kind follows the text's prefix.
  const std::string& t = d.error->text;
  // The expected kind is derived from the text actually returned, so this checks that both agree
  // even where the row accepts more than one text.
  ErrorKind want = t == kEof                     ? ErrorKind::kEndOfData
                   : startsWith(t, kUnsupported) ? ErrorKind::kUnsupported
                                                 : ErrorKind::kInvalidInput;
  EXPECT_EQ(d.error->kind, want) << t;
}

INSTANTIATE_TEST_SUITE_P(Generated, RefusalTest, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

TEST(PngDecoder, UnknownChunksAnywhereAreSkipped) {
  PngWriter w;
  Bytes z = zlibCompress(kGrey4x2Rows);
  // The upper case first letter of CRIt marks a chunk as critical by the PNG naming rule, yet the
  // decoder is expected to skip it like the others.
  w.ihdr(4, 2, 8, 0).chunk("CRIt", {1, 2, 3}).chunk("gAMA", {0, 0, 0, 1});
  // An unknown chunk, here with an empty body, may also stand between the image data and IEND.
  // What is not allowed is a chunk between two IDATs, which the SplitIdat refusal covers.
  w.chunk("IDAT", z).chunk("zzzz", {}).iend();
  img::Decoded d = decode(w.bytes);
  ASSERT_FALSE(d.error) << d.error->text;
  // std::get throws if the image has another format, so this line also checks that the result is
  // 8-bit grey.
  auto& g = std::get<img::Gray8>(*d.value);
  EXPECT_EQ(g.pix, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A tRNS key is compared on the bits the depth has, as libpng compares it: a key whose higher
// bits are set still makes the pixels with its low bits transparent.
struct KeyCase {
  const char* name;
  int width, depth, colourType;
  Bytes rows;  // one unfiltered row
  // Two bytes for each channel, high byte first, so {1, 0xff} is the key 0x01ff.
  Bytes key;
  // The expected alpha of each pixel; it needs at least width entries because the test reads one
  // for every pixel.
  Bytes alphas;
};

const KeyCase kKeyCases[] = {
    // 4-bit grey 5, 6, 15, 5: the raw sample is compared, not its scaled 85; 0x55 has 5 as its
    // low four bits, 0x10 has 0.
    {"Grey4Key5", 4, 4, 0, {0, 0x56, 0xf5}, {0, 5}, {0, 255, 255, 0}},
    {"Grey4Key0x55", 4, 4, 0, {0, 0x56, 0xf5}, {0, 0x55}, {0, 255, 255, 0}},
    {"Grey4Key0x10", 4, 4, 0, {0, 0x56, 0xf5}, {0, 0x10}, {255, 255, 255, 255}},
    // 2-bit grey 1, 2, 3, 1 with the key 5, whose two bits are 1.
    {"Grey2Key5", 4, 2, 0, {0, 0x6d}, {0, 5}, {0, 255, 255, 0}},
    // 1-bit grey 1, 0, 1, 0 with the key 0x0102.
    {"Grey1Key0x0102", 4, 1, 0, {0, 0xa0}, {1, 2}, {255, 0, 255, 0}},
    {"Grey8Key0x01ff", 2, 8, 0, {0, 0xff, 0xfe}, {1, 0xff}, {0, 255}},
    // 8-bit truecolour white and magenta with the key 0x01ff on every channel.
    {"Rgb8Key0x01ff",
     2,
     8,
     2,
     {0, 255, 255, 255, 255, 0, 255},
     {1, 0xff, 1, 0xff, 1, 0xff},
     {0, 255}},
    {"Rgb8KeyOneChannelOff",
     2,
     8,
     2,
     {0, 255, 255, 255, 255, 0, 255},
     {1, 0xff, 0, 0, 1, 0xff},
     {255, 0}},
};

void PrintTo(const KeyCase& k, std::ostream* os) { *os << k.name; }

class KeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyTest, ComparesTheBitsOfTheDepthLikeLibpng) {
  const KeyCase& k = GetParam();
  PngWriter w;
  w.ihdr(k.width, 1, k.depth, k.colourType).chunk("tRNS", k.key).idat(k.rows).iend();
  img::Decoded d = decode(w.bytes);
  ASSERT_FALSE(d.error) << d.error->text;
  auto& c = std::get<img::RGBA8>(*d.value);
  EXPECT_FALSE(c.premultiplied);
  // Alpha is the fourth byte of a pixel, so pixel 2 is checked at offset 11. These values are
  // written by hand and hold independently of libpng, which is compared afterwards.
  for (int i = 0; i < k.width; ++i) EXPECT_EQ(c.pix[4 * i + 3], k.alphas[i]) << "pixel " << i;
  Rgba16 want;
  ASSERT_TRUE(libpngDecode(w.bytes, want));
  expectSamePixels(toStraight16(*d.value), want);  // colour kept where transparent, too
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTest, testing::ValuesIn(kKeyCases),
                         [](const testing::TestParamInfo<KeyCase>& info) {
                           return std::string(info.param.name);
                         });

// Rows shorter than one pixel step of the vector filters (2-pixel-wide RGB, up to 7-pixel-wide
// grey), written by our encoder and read back by both decoders; the sanitizer build checks that
// no neighbour index wraps below the row's start on the way.
TEST(PngDecoder, ShortRowsRoundTripThroughTheEncoder) {
  std::mt19937 rng(3);
  auto noise = [&](std::size_t n) {
    std::vector<std::uint16_t> v(n);
    for (auto& x : v) x = std::uint16_t(rng());
    return v;
  };
  // Keeps the low byte of each value, so the 8-bit images use the same kind of noise as the 16-bit
  // ones.
  auto bytes = [](const std::vector<std::uint16_t>& v) {
    Bytes b(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) b[i] = std::uint8_t(v[i]);
    return b;
  };
  for (int w = 1; w <= 9; ++w) {
    // A height of 1 has just the first row, without a row above; 3 adds rows that are predicted
    // from real neighbours.
    for (int h : {1, 3}) {
      std::size_t n = std::size_t(w) * h;
      const img::Image images[] = {
          img::Gray8{w, h, bytes(noise(n))},
          img::Gray16{w, h, noise(n)},
          img::RGBA8{w, h, false, bytes(noise(4 * n))},
          img::RGBA16{w, h, false, noise(4 * n)},
      };
      for (const img::Image& image : images) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " format " << image.index());
        img::Encoded png = img::encodePng(image);
        ASSERT_FALSE(png.error) << png.error->text;
        img::Decoded d = decode(png.value);
        ASSERT_FALSE(d.error) << d.error->text;
        Rgba16 want;
        ASSERT_TRUE(libpngDecode(png.value, want));
        // The two comparisons tell errors apart. If the decoder differs from libpng, the fault
        // lies in reading; if both agree but differ from the source image, it lies in writing.
        expectSamePixels(toStraight16(*d.value), want);
        expectSamePixels(toStraight16(*d.value), toStraight16(image));
      }
    }
  }
}

// The chunk types of a PNG file in order.
std::vector<std::string> chunkTypes(const Bytes& png) {
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t len = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                        std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    types.emplace_back(png.begin() + at + 4, png.begin() + at + 8);
    at += 12 + std::size_t{len};
  }
  return types;
}

// Files our encoder writes in several pieces carry only IHDR, IDAT and IEND, inflate in pieces
// when threads are idle, and decode as libpng reads them and as the serial inflate does.
TEST(PngDecoder, OurPiecedFilesDecodeInPiecesAsLibpngReadsThem) {
  std::mt19937 rng(8);
  constexpr int w = 1200, h = 800;
  auto smooth = [&](std::size_t channels, int max) {
    std::vector<std::uint16_t> v(std::size_t{w} * h * channels);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = std::uint16_t((i / channels % w + i / channels / w * 3 + rng() % 9) % (max + 1));
    return v;
  };
  auto bytes = [](const std::vector<std::uint16_t>& v) { return Bytes(v.begin(), v.end()); };
  std::vector<std::uint16_t> opaque8 = smooth(4, 255), opaque16 = smooth(4, 65535);
  for (std::size_t i = 3; i < opaque8.size(); i += 4) opaque8[i] = 255, opaque16[i] = 65535;
  const img::Image images[] = {
      img::RGBA8{w, h, false, bytes(opaque8)},  // stored as 3-byte RGB
      img::RGBA8{w, h, false, bytes(smooth(4, 255))},
      img::RGBA16{w, h, false, opaque16},  // 6-byte RGB
      img::Gray8{w, h, bytes(smooth(1, 255))},
  };
  ComputePool idle(6), alone(1);
  for (const img::Image& image : images) {
    SCOPED_TRACE(testing::Message() << "format " << image.index());
    img::Encoded png = img::encodePng(image);
    ASSERT_FALSE(png.error);
    std::vector<std::string> types = chunkTypes(png.value);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    for (std::size_t k = 1; k + 1 < types.size(); ++k) EXPECT_EQ(types[k], "IDAT") << k;

    ASSERT_TRUE(settleIdle(idle));
    img::PngDecodeTrace trace;
    img::Decoded d = decodeTaking(png.value, idle, trace, piecesInflated);
    ASSERT_FALSE(d.error) << d.error->text;
    EXPECT_TRUE(trace.piecesInflated);
    Rgba16 want;
    ASSERT_TRUE(libpngDecode(png.value, want));
    expectSamePixels(toStraight16(*d.value), want);

    img::PngDecodeTrace serialTrace;
    img::Decoded serial = img::decodePng(png.value, alone, &serialTrace);
    ASSERT_FALSE(serial.error) << serial.error->text;
    EXPECT_FALSE(serialTrace.piecesInflated);
    EXPECT_EQ(toStraight16(*serial.value).pix, toStraight16(*d.value).pix);
  }
}

// A stored-block stream whose contents hold the bytes of an empty stored block at every cut the
// decoder would try: the pieces go on to the true joins and give the true rows; broken data
// gives the serial inflate's error.
TEST(PngDecoder, FalseCutsAndBrokenPiecesDecodeAsTheSerialInflate) {
  constexpr std::uint32_t w = 1000, h = 600;
  Bytes rows;
  std::mt19937 rng(9);
  for (std::uint32_t y = 0; y < h; ++y) {
    rows.push_back(0);
    for (std::uint32_t x = 0; x < w; ++x) rows.push_back(std::uint8_t(rng()));
    std::fill_n(rows.end() - 4 - (y % 300), 4, std::uint8_t{0xff});
    std::fill_n(rows.end() - 6 - (y % 300), 2, std::uint8_t{0});
  }
  // Stored blocks, a sync flush (an empty stored block) every 64 KiB.
  Bytes z = {0x78, 0x01};
  {
    z_stream zs{};
    deflateInit2(&zs, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&zs, rows.size()) + rows.size() / 1000 + 64);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    for (std::size_t at = 0; at < rows.size(); at += 65536) {
      std::size_t n = std::min<std::size_t>(65536, rows.size() - at);
      zs.next_in = rows.data() + at;
      zs.avail_in = static_cast<uInt>(n);
      deflate(&zs, at + n == rows.size() ? Z_FINISH : Z_SYNC_FLUSH);
    }
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    z.insert(z.end(), out.begin(), out.end());
    put32(z, static_cast<std::uint32_t>(adler32(1, rows.data(), static_cast<uInt>(rows.size()))));
  }
  auto file = [&](const Bytes& data) {
    return PngWriter().ihdr(w, h, 8, 0).chunk("IDAT", data).iend().bytes;
  };
  ComputePool idle(6), alone(1);
  ASSERT_TRUE(settleIdle(idle));
  img::PngDecodeTrace trace;
  img::Decoded d = decodeTaking(file(z), idle, trace, piecesInflated);
  ASSERT_FALSE(d.error) << d.error->text;
  EXPECT_TRUE(trace.piecesInflated);
  const auto& gray = std::get<img::Gray8>(*d.value);
  for (std::uint32_t y = 0; y < h; ++y)
    ASSERT_TRUE(std::equal(gray.pix.begin() + y * w, gray.pix.begin() + (y + 1) * w,
                           rows.begin() + y * (w + 1) + 1))
        << "row " << y;

  // A byte changed in the middle of the stream, and the Adler-32 changed.
  Bytes flipped = z, badAdler = z;
  flipped[z.size() / 2 + 2] ^= 0x40;
  badAdler.back() ^= 1;
  for (const Bytes& bad : {flipped, badAdler}) {
    ASSERT_TRUE(settleIdle(idle));
    img::Decoded e = img::decodePng(file(bad), idle), f = img::decodePng(file(bad), alone);
    ASSERT_EQ(e.error.has_value(), f.error.has_value());
    if (e.error) {
      EXPECT_EQ(e.error->text, f.error->text);
    }
  }
}

// A large file of one plain zlib stream, as other encoders write it, inflates by speculation
// while threads are idle and decodes as libpng and the serial inflate read it; broken data
// gives the serial inflate's error.
TEST(PngDecoder, OtherEncodersStreamsInflateBySpeculationAsTheSerialInflate) {
  constexpr std::uint32_t w = 1200, h = 800;
  Bytes rows;
  std::mt19937 rng(10);
  for (std::uint32_t y = 0; y < h; ++y) {
    rows.push_back(y % 5 == 0 ? 0 : 2);  // None, or Up: matches that reach a row back
    for (std::uint32_t x = 0; x < w * 3; ++x)
      rows.push_back(std::uint8_t((x / 3 + y) % 200 + rng() % 6));
  }
  uLongf zBytes = compressBound(static_cast<uLong>(rows.size()));
  Bytes z(zBytes);
  ASSERT_EQ(compress2(z.data(), &zBytes, rows.data(), static_cast<uLong>(rows.size()), 6), Z_OK);
  z.resize(zBytes);
  auto file = [&](const Bytes& data) {
    PngWriter png;
    png.ihdr(w, h, 8, 2);
    for (std::size_t at = 0; at < data.size(); at += 65536)
      png.chunk("IDAT", Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                              data.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(data.size(), at + 65536))));
    return png.iend().bytes;
  };
  ComputePool idle(6), alone(1);
  ASSERT_TRUE(settleIdle(idle));
  img::PngDecodeTrace trace;
  img::Decoded d = decodeTaking(file(z), idle, trace, speculated);
  ASSERT_FALSE(d.error) << d.error->text;
  EXPECT_FALSE(trace.piecesInflated);
  EXPECT_TRUE(trace.speculativelyInflated);
  Rgba16 want;
  ASSERT_TRUE(libpngDecode(file(z), want));
  expectSamePixels(toStraight16(*d.value), want);
  img::PngDecodeTrace serialTrace;
  img::Decoded serial = img::decodePng(file(z), alone, &serialTrace);
  ASSERT_FALSE(serial.error) << serial.error->text;
  EXPECT_FALSE(serialTrace.speculativelyInflated);
  EXPECT_EQ(toStraight16(*serial.value).pix, toStraight16(*d.value).pix);

  // A byte changed in the middle of the stream, the Adler-32 changed, the stream cut short.
  Bytes flipped = z, badAdler = z, cut(z.begin(), z.end() - 1000);
  flipped[z.size() / 2] ^= 0x08;
  badAdler.back() ^= 1;
  for (const Bytes& bad : {flipped, badAdler, cut}) {
    ASSERT_TRUE(settleIdle(idle));
    img::Decoded e = img::decodePng(file(bad), idle), f = img::decodePng(file(bad), alone);
    ASSERT_EQ(e.error.has_value(), f.error.has_value());
    if (e.error) {
      EXPECT_EQ(e.error->text, f.error->text);
    } else {
      EXPECT_EQ(toStraight16(*e.value).pix, toStraight16(*f.value).pix);
    }
  }
}

// A file whose stream is cut into many IDATs: enough of them for the CRCs to be checked, and
// the bodies joined, on several threads.
struct ManyIdats {
  static constexpr std::uint32_t kWidth = 700, kHeight = 700;
  Bytes rows, z;
  ManyIdats() {
    std::mt19937 rng(41);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      rows.push_back(std::uint8_t(rng() % 5));
      for (std::uint32_t x = 0; x < kWidth * 3; ++x) rows.push_back(std::uint8_t(rng() % 128));
    }
    z = zlibCompress(rows);
  }
  // The file with IDATs of `bytes` each; crcXor changes the CRC of IDAT badIdat (counted
  // from the first; from the last when negative), and `tail` stands for what follows the
  // image data.
  Bytes file(std::size_t bytes, int badIdat = 0, std::uint32_t crcXor = 0,
             const std::function<void(PngWriter&)>& tail = {}) const {
    PngWriter png;
    png.ihdr(kWidth, kHeight, 8, 2);
    const int count = static_cast<int>((z.size() + bytes - 1) / bytes);
    const int bad = badIdat < 0 ? count + badIdat : badIdat;
    for (int i = 0; i < count; ++i) {
      const std::size_t at = std::size_t(i) * bytes;
      png.chunk("IDAT",
                Bytes(z.begin() + static_cast<std::ptrdiff_t>(at),
                      z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), at + bytes))),
                i == bad ? crcXor : 0);
    }
    if (tail) {
      tail(png);
      return png.bytes;
    }
    return png.iend().bytes;
  }
};

// Many IDATs decode on pools of 1, 2, 7 and 15 idle workers, and on a busy one, to the serial
// decode's samples, with their CRCs checked on the threads that were free.
TEST(PngDecoder, ManyIdatsCheckedAndJoinedOnIdleThreadsAreTheSerialDecode) {
  const ManyIdats m;
  ASSERT_GT(m.z.size(), 1u << 20);  // runs of 512 KiB for two threads at the least
  const Bytes file = m.file(16 * 1024);
  img::PngDecodeTrace serialTrace;
  img::Decoded serial = img::decodePng(file, poolOf(1), &serialTrace);
  ASSERT_FALSE(serial.error) << serial.error->text;
  EXPECT_EQ(serialTrace.idatThreads, 1u);
  const Bytes want = sampleBytes(*serial.value);
  for (unsigned workers : {1u, 2u, 7u, 15u}) {
    ComputePool& pool = poolOf(workers);
    for (bool busy : {false, true}) {
      SCOPED_TRACE(testing::Message() << workers << " workers" << (busy ? ", all busy" : ""));
      ASSERT_TRUE(settleIdle(pool));
      img::PngDecodeTrace trace;
      img::Decoded d = decodeIdleOrBusy(file, pool, busy, trace);
      EXPECT_GE(trace.idatThreads, 1u);
      EXPECT_LE(trace.idatThreads, busy ? 1u : workers + 1);
      ASSERT_FALSE(d.error) << d.error->text;
      EXPECT_TRUE(sampleBytes(*d.value) == want);
    }
  }
  // An idle pool of 7 shares the step out (its workers may be slow to come back from the last
  // decode on a loaded machine: a few tries).
  unsigned most = 1;
  for (int attempt = 0; attempt < 20 && most < 2; ++attempt) {
    ASSERT_TRUE(settleIdle(poolOf(7)));
    img::PngDecodeTrace trace;
    ASSERT_FALSE(img::decodePng(file, poolOf(7), &trace).error);
    most = std::max(most, trace.idatThreads);
  }
  EXPECT_GE(most, 2u);
}

// A CRC that fails in any IDAT, the last ones too, is the checksum error on every pool, and it
// wins over any error the walk meets after that IDAT, as in a walk that checks each chunk in
// turn; an error before the bad IDAT stays that error.
TEST(PngDecoder, BadCrcInALateIdatIsTheSerialError) {
  const ManyIdats m;
  const std::string checksum = std::string(kInvalid) + "invalid checksum";
  struct Case {
    const char* name;
    Bytes file;
    std::string text;
  };
  const Case cases[] = {
      {"first", m.file(16 * 1024, 0, 1), checksum},
      {"middle", m.file(16 * 1024, 40, 0x80000000u), checksum},
      {"last", m.file(16 * 1024, -1, 0x100), checksum},
      {"second last", m.file(16 * 1024, -2, 2), checksum},
      {"then no IEND", m.file(16 * 1024, -3, 4, [](PngWriter&) {}), checksum},
      {"then PLTE",
       m.file(16 * 1024, -2, 4,
              [](PngWriter& w) {
                w.chunk("PLTE", {1, 2, 3}).iend();
              }),
       checksum},
      {"then IDAT after data ended",
       m.file(16 * 1024, 5, 4,
              [](PngWriter& w) {
                w.chunk("tEXt", {'a', 0, 'b'}).chunk("IDAT", {1, 2, 3}).iend();
              }),
       checksum},
      {"then a bad CRC elsewhere",
       m.file(16 * 1024, 3, 4,
              [](PngWriter& w) {
                w.chunk("tEXt", {'a', 0, 'b'}, 1).iend();
              }),
       checksum},
      {"all good, then PLTE",
       m.file(16 * 1024, 0, 0,
              [](PngWriter& w) {
                w.chunk("PLTE", {1, 2, 3}).iend();
              }),
       kOutOfOrder},
      {"all good, no IEND", m.file(16 * 1024, 0, 0, [](PngWriter&) {}), kEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned workers : {1u, 2u, 7u, 15u}) {
      SCOPED_TRACE(testing::Message() << workers << " workers");
      ASSERT_TRUE(settleIdle(poolOf(workers)));
      img::Decoded d = img::decodePng(c.file, poolOf(workers));
      EXPECT_FALSE(d.value);
      ASSERT_TRUE(d.error);
      EXPECT_EQ(d.error->text, c.text);
    }
  }
}

TEST(PngDecoder, IndicesBeyondThePaletteReadAsOpaqueBlack) {
  for (int interlace : {0, 1}) {
    PngWriter w;
    // 2-bit indices 0, 1, 2, 3 with a palette of two entries, the first half transparent.
    w.ihdr(4, 1, 2, 3, interlace).chunk("PLTE", kPalette2).chunk("tRNS", {128});
    // In a 4x1 image three Adam7 passes hold pixels: the first has pixel 0, the next pixel 2 and
    // the last pixels 1 and 3. Packed from the top bits, index 2 is 0x80 and the indices 1 and 3
    // are 0x70, each behind its own filter byte.
    Bytes rows = interlace ? Bytes{0, 0x00, 0, 0x80, 0, 0x70} : Bytes{0, 0x1b};
    w.idat(rows).iend();
    img::Decoded d = decode(w.bytes);
    ASSERT_FALSE(d.error) << d.error->text;
    auto& p = std::get<img::Paletted>(*d.value);
    EXPECT_EQ(p.pix, (Bytes{0, 1, 2, 3}));
    // The palette is filled up to the 4 entries that 2 bits can address, so the stored indices
    // stay unchanged and each one has an entry to read.
    ASSERT_EQ(p.palette.size(), 4u);
    EXPECT_EQ(p.palette[0].r, 255);
    EXPECT_EQ(p.palette[0].a, 128);
    EXPECT_EQ(p.palette[1].g, 255);
    // The tRNS chunk gave a value for entry 0 alone; entries beyond its length are opaque.
    EXPECT_EQ(p.palette[1].a, 255);
    for (int i : {2, 3}) {
      EXPECT_EQ(p.palette[i].r + p.palette[i].g + p.palette[i].b, 0);
      EXPECT_EQ(p.palette[i].a, 255);
    }
  }
}

TEST(PngDecoder, LargestAllowedImageDecodes) {
  // Exactly kMaxPixels pixels: 10000 x 10000 at 1 bit, all white.
  Bytes rows;
  // A row is one filter byte and 10000 / 8 = 1250 data bytes, so the raw data takes 12,510,000
  // bytes.
  rows.reserve(10000 * 1251);
  for (int y = 0; y < 10000; ++y) {
    rows.push_back(y == 0 ? 0 : 2);  // None, then Up: every row repeats the first
    // With the Up filter a zero byte means no change from the row above, so the 0xff of the first
    // row carries through to the last one.
    for (int i = 0; i < 1250; ++i) rows.push_back(y == 0 ? 0xff : 0);
  }
  PngWriter w;
  w.ihdr(10000, 10000, 1, 0).idat(rows).iend();
  img::Decoded d = decode(w.bytes);
  ASSERT_FALSE(d.error) << d.error->text;
  auto& g = std::get<img::Gray8>(*d.value);
  EXPECT_EQ(g.pix.size(), img::kMaxPixels);
  EXPECT_TRUE(std::all_of(g.pix.begin(), g.pix.end(), [](std::uint8_t v) { return v == 255; }));
}

}  // namespace

namespace {

// Recomputes every chunk's CRC, so that damage inside a chunk reaches the parser behind it.
void fixCrcs(Bytes& b) {
  // Starts behind the signature and goes from chunk to chunk. The 12 bytes in the condition are
  // the length, type and CRC that a chunk has even without a body.
  std::size_t pos = 8;
  while (pos + 12 <= b.size()) {
    std::uint32_t len =
        std::uint32_t(b[pos]) << 24 | b[pos + 1] << 16 | b[pos + 2] << 8 | b[pos + 3];
    // A damaged length can point past the end of the file. The loop condition keeps the
    // subtraction from wrapping, and the walk stops here because the next chunk can no longer be
    // found; checksums further on stay as they are.
    if (len > b.size() - pos - 12) return;
    // The CRC covers the four type bytes and the body, so the length field is left out and 4 is
    // added to len.
    std::uint32_t crc = libdeflate_crc32(0, &b[pos + 4], len + 4);
    for (int k = 0; k < 4; ++k) b[pos + 8 + len + k] = std::uint8_t(crc >> (24 - 8 * k));
    pos += len + 12;
  }
}

TEST(PngDecoder, DamagedFilesGiveAnImageOrAnError) {
  std::mt19937 rng(7);
  for (std::string file : {"basn0g01.png", "basi0g16.png", "basi2c08.png", "basn3p04.png",
                           "tbrn2c08.png", "basi6a16.png", "tbwn0g16.png", "s09i3p02.png"}) {
    Bytes whole = readFile(kTestdata / "pngsuite" / file);
    ASSERT_FALSE(whole.empty()) << file;
    // Damage starts at offset 8. A changed signature would be refused at once and test nothing
    // behind it.
    std::uniform_int_distribution<std::size_t> where(8, whole.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255), count(1, 4);
    for (int round = 0; round < 300; ++round) {
      Bytes damaged = whole;
      // Positions may repeat and a new byte may equal the old one, so a round can leave the file
      // intact; decoding it successfully is then the right result.
      for (int k = count(rng); k > 0; --k) damaged[where(rng)] = std::uint8_t(byte(rng));
      // Without new checksums nearly every round would end at the CRC check, and the header,
      // palette and inflate code would hardly see the damage.
      fixCrcs(damaged);
      img::Decoded d = decode(damaged);
      // Exactly one of image and error must be set; both together or neither counts as a failure.
      ASSERT_NE(d.value.has_value(), d.error.has_value()) << file << " round " << round;
      if (d.error) {
        const std::string& t = d.error->text;
        EXPECT_TRUE(startsWith(t, kInvalid) || startsWith(t, kUnsupported) || t == kEof) << t;
      } else if (auto* p = std::get_if<img::Paletted>(&*d.value)) {
        // Users of a paletted image look up colours by index, so even a damaged file must not
        // yield an index outside the palette.
        for (std::uint8_t v : p->pix) ASSERT_LT(v, p->palette.size());
      }
    }
  }
}

}  // namespace
