// The decoder choice, the target size rules and what an upload is stored as.
#include "service/image_operations.hpp"

#include <gtest/gtest.h>

#include "base/compute_pool.hpp"
#include "case_name.hpp"
#include "image/jpeg/jpeg_decoder.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Reads the whole file as raw bytes. A file that can't be opened gives an empty vector and not a
// failure here, so a wrong path shows up later, as whatever the code under test makes of empty
// content.
std::vector<std::uint8_t> fixture(const std::string& relative) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/" + relative, std::ios::binary);
  // The stream buffer iterators pass on every byte, white space included, and the braces pick
  // vector's iterator-pair constructor because an iterator does not convert to a byte.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Read once, on first use, and then shared by reference among the tests, hence const.
const std::vector<std::uint8_t>& jpegBytes() {
  static const auto bytes = fixture("jpeg/testorig.jpg");
  return bytes;
}
const std::vector<std::uint8_t>& pngBytes() {
  static const auto bytes = fixture("pngsuite/basn2c08.png");
  return bytes;
}

// kNoImageNoError stands apart from kError: it is the result when the name selects no decoder, so
// the content is never judged.
enum class Outcome { kImage, kNoImageNoError, kError };

struct ChoiceCase {
  std::string name;
  // Chosen independently of the name, so a row can pair a name with the other format's bytes and
  // show that the name alone decides.
  bool jpegContent;
  Outcome outcome;
  // Compared only when the outcome is kError.
  std::string error;
};

class DecoderChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DecoderChoice, FollowsTheExtension) {
  const ChoiceCase& c = GetParam();
  img::Decoded d = dataToImage(c.jpegContent ? jpegBytes() : pngBytes(), c.name);
  switch (c.outcome) {
    case Outcome::kImage:
      EXPECT_TRUE(d.value.has_value());
      // The streamed text is evaluated only if the expectation fails, which is exactly when there
      // is an error to dereference.
      EXPECT_FALSE(d.error.has_value()) << d.error->text;
      break;
    case Outcome::kNoImageNoError:
      EXPECT_FALSE(d.value.has_value());
      EXPECT_FALSE(d.error.has_value());
      break;
    case Outcome::kError:
      EXPECT_FALSE(d.value.has_value());
      // ASSERT leaves the test here, so the next line never dereferences an absent error.
      ASSERT_TRUE(d.error.has_value());
      EXPECT_EQ(d.error->text, c.error);
      break;
  }
}

// Together the rows pin the extension to the piece between the first and second dot, matched
// case-sensitively: "photo.jpg.png" is decoded as JPEG, "a.b.png" selects "b" and "a..png" selects
// an empty piece, so neither gets a decoder, while ".png" does.
INSTANTIATE_TEST_SUITE_P(
    Examples, DecoderChoice,
    ::testing::Values(
        ChoiceCase{"photo.jpg", true, Outcome::kImage, ""},
        ChoiceCase{"photo.jpeg", true, Outcome::kImage, ""},
        ChoiceCase{"photo.png", false, Outcome::kImage, ""},
        ChoiceCase{"photo.jpg.png", true, Outcome::kImage, ""},
        ChoiceCase{".png", false, Outcome::kImage, ""},
        ChoiceCase{"a.b.png", false, Outcome::kNoImageNoError, ""},
        ChoiceCase{"photo.JPG", true, Outcome::kNoImageNoError, ""},
        ChoiceCase{"photo.", true, Outcome::kNoImageNoError, ""},
        ChoiceCase{"a..png", false, Outcome::kNoImageNoError, ""},
        ChoiceCase{"photo", true, Outcome::kNoImageNoError, ""},
        ChoiceCase{"", true, Outcome::kNoImageNoError, ""},
        ChoiceCase{"photo.jpg", false, Outcome::kError, "invalid JPEG format: missing SOI marker"},
        ChoiceCase{"photo.png", true, Outcome::kError, "png: invalid format: not a PNG file"}),
    [](const auto& info) {
      // "photo.jpg" and "photo.png" each occur with both contents, and test names must be unique,
      // so the content is part of the name.
      return caseName(info.param.name) + (info.param.jpegContent ? "_jpegBytes" : "_pngBytes");
    });

TEST(DecoderChoice, EmptyContentIsUnexpectedEof) {
  for (const char* name : {"a.jpg", "a.png"}) {
    img::Decoded d = dataToImage({}, name);
    EXPECT_FALSE(d.value);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->text, "unexpected EOF") << name;
  }
}

TEST(PeekSize, ReadsTheHeaderOfTheChosenFormat) {
  auto jpeg = peekSize(jpegBytes(), "a.jpg");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, 227u);
  EXPECT_EQ(jpeg->height, 149u);
  auto png = peekSize(pngBytes(), "a.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 32u);
  EXPECT_EQ(png->height, 32u);
  // The size is reported as the header states it, even far beyond what may be decoded; the
  // clamping happens in the byte estimates tested further down.
  auto huge = peekSize(fixture("png-gen/huge-100000x100000-short-idat.png"), "a.png");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->width, 100000u);
  // Only the header is read: a JPEG cut short after its frame header still has a size.
  auto hugeJpeg = peekSize(fixture("jpeg-gen/huge-65500x65500-truncated.jpg"), "a.jpg");
  ASSERT_TRUE(hugeJpeg);
  EXPECT_EQ(hugeJpeg->width, 65500u);
  EXPECT_EQ(hugeJpeg->height, 65500u);
  // These bytes end before any frame header, so there is no size to report.
  const std::uint8_t beforeFrame[] = {0xFF, 0xD8, 0xFF, 0xDB, 0x00};
  EXPECT_FALSE(peekSize(beforeFrame, "a.jpg"));
  EXPECT_FALSE(peekSize(jpegBytes(), "a.png"));
  EXPECT_FALSE(peekSize(pngBytes(), "a.jpg"));
  EXPECT_FALSE(peekSize(jpegBytes(), "a.JPG"));
  EXPECT_FALSE(peekSize({}, "a.png"));
}

// The memory budget's estimates: 16 bytes a pixel for the image and its converted copy, plus the
// resampler's result and rows-first intermediate for an upload (the empty configuration keeps
// the size); header sizes beyond the decoders' limit are clamped, unknown sizes cost nothing.
TEST(DecodeWork, CountsScansOfProgressiveJpegsOnly) {
  // Work is counted in pixels times scans: 227 x 149 is 33823 for the first file and 338230 for
  // the progressive one with its 10 scans. A name that selects no decoder, or content that doesn't
  // match it, counts as 0.
  struct Case {
    const char* fixture;
    const char* name;
    std::uint64_t work;
  };
  for (Case c : {Case{"jpeg/testorig.jpg", "a.jpg", 227u * 149u},
                 Case{"jpeg/testimgp.jpg", "a.jpg", 227u * 149u * 10u},  // 10 scans
                 Case{"pngsuite/basn2c08.png", "a.png", 32u * 32u},
                 Case{"jpeg/testorig.jpg", "a.txt", 0u},
                 Case{"pngsuite/basn2c08.png", "a.jpg", 0u}}) {
    EXPECT_EQ(decodeWork(fixture(c.fixture), c.name), c.work) << c.fixture << " as " << c.name;
  }
  EXPECT_FALSE(isCostlyDecode(fixture("jpeg/testimgp.jpg"), "a.jpg"));
}

TEST(DecodeWork, ADecodeOnAPoolWhoseWorkWasAbandonedFails) {
  ComputePool pool(2);
  for (const char* name : {"jpeg/testorig.jpg", "jpeg/testimgp.jpg"}) {
    img::Decoded before = img::decodeJpeg(fixture(name), pool);
    EXPECT_TRUE(before.value) << name;
  }
  // Abandoning is lasting: both later decodes on this pool fail with an error and no partial
  // image, though the same files decoded on it just before.
  pool.abandonWork();
  for (const char* name : {"jpeg/testorig.jpg", "jpeg/testimgp.jpg"}) {
    img::Decoded after = img::decodeJpeg(fixture(name), pool);
    EXPECT_FALSE(after.value) << name;
    ASSERT_TRUE(after.error) << name;
    EXPECT_EQ(after.error->text, "image work stopped");
  }
}

// The images carry no pixel data, so the answer has to come from the dimensions alone; the limit
// lies between 12 and 64 million pixels.
TEST(DecodeWork, LargeImagesAreCostlyToCode) {
  EXPECT_FALSE(isCostlyEncode(img::Gray8{4000, 3000, {}}));
  EXPECT_TRUE(isCostlyEncode(img::Gray8{8000, 8000, {}}));
}

TEST(WorkBytes, EstimatesFromTheHeaderSize) {
  EXPECT_EQ(displayWorkBytes(std::nullopt), 0u);
  EXPECT_EQ(uploadWorkBytes(std::nullopt), 0u);
  EXPECT_EQ(displayWorkBytes(PixelSize{227, 149}), 227u * 149 * 16);
  // Three times the display estimate: 1623504 bytes against 541168.
  EXPECT_EQ(uploadWorkBytes(PixelSize{227, 149}), 3u * 227 * 149 * 16);
  EXPECT_EQ(displayWorkBytes(PixelSize{100000, 100000}), img::kMaxPixels * 16);
  // At the widest 64-bit width the estimate still stops at the limit, and without the factor of
  // three seen at 227 x 149.
  EXPECT_EQ(uploadWorkBytes(PixelSize{UINT64_MAX, 1}), img::kMaxPixels * 16);
}

img::Image gray(int w, int h) {
  // The cast comes before the multiplication, so the product is computed in size_t and not in int.
  return img::Gray8{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, 77)};
}

struct SizeCase {
  int w, h;
  // The requested size; 0 on one side derives it from the other, and 0 on both keeps the source
  // size.
  std::int64_t imgWidth, imgHeigh;
  int expectW, expectH;
  bool same;
};

class ResizeSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ResizeSize, MatchesTheRule) {
  const SizeCase& c = GetParam();
  img::Image source = gray(c.w, c.h);
  // Taken before the move: moving a vector hands over its buffer, so an equal address afterwards
  // proves that nothing was copied.
  const std::uint8_t* pixels = std::get<img::Gray8>(source).pix.data();
  img::Image out = resizeTo(std::move(source), c.imgWidth, c.imgHeigh);
  EXPECT_EQ(img::width(out), c.expectW);
  EXPECT_EQ(img::height(out), c.expectH);
  const auto& g = std::get<img::Gray8>(out);
  if (c.same) {
    EXPECT_EQ(g.pix.data(), pixels) << "the very image comes back";
  } else {
    // A source without pixels may have a null data pointer, and so may the result, so comparing
    // them would prove nothing.
    if (pixels != nullptr) {
      EXPECT_NE(g.pix.data(), pixels);
    }
    EXPECT_EQ(g.pix.size(), static_cast<std::size_t>(c.expectW) * c.expectH);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ResizeSize,
    ::testing::Values(
        SizeCase{400, 300, 200, 0, 200, 150, false}, SizeCase{1920, 1080, 800, 0, 800, 450, false},
        SizeCase{640, 480, 0, 100, 134, 100, false}, SizeCase{10, 8, 3, 0, 3, 3, false},
        SizeCase{1000, 751, 100, 0, 100, 75, false}, SizeCase{1000, 10, 20, 0, 20, 0, false},
        SizeCase{1024, 768, 800, 800, 800, 800, false},
        SizeCase{1024, 768, 1024, 768, 1024, 768, true}, SizeCase{1024, 768, 0, 0, 1024, 768, true},
        SizeCase{1024, 768, 1024, 0, 1024, 768, true},
        // Sound forms where the size has no sound result.
        SizeCase{100, 100, -5, 0, 0, 0, false}, SizeCase{100, 100, 0, -1, 0, 0, false},
        SizeCase{100, 100, 200000, 200000, 0, 0, false}, SizeCase{0, 5, 10, 10, 0, 0, false}),
    [](const auto& info) {
      const SizeCase& c = info.param;
      return caseName(std::to_string(c.w) + " x " + std::to_string(c.h) + " to " +
                      std::to_string(c.imgWidth) + " x " + std::to_string(c.imgHeigh));
    });

TEST(ResizeSize, SourceWithoutPixelsGivesImageWithoutPixels) {
  img::Image out = resizeTo(img::Gray8{0, 5, {}}, 10, 10);
  EXPECT_TRUE(std::get<img::Gray8>(out).pix.empty());
  img::Encoded png = imageToPNG(out);
  EXPECT_TRUE(png.value.empty());
}

// Width 20 from 1000 x 10 derives a height of 0.2, which becomes 0. The resize passes that on
// without complaint, and it is the encoder that reports it, as invalid input.
TEST(ImageToPng, RefusesTwentyByZero) {
  img::Image out = resizeTo(gray(1000, 10), 20, 0);
  img::Encoded png = imageToPNG(out);
  EXPECT_TRUE(png.value.empty());
  ASSERT_TRUE(png.error);
  EXPECT_EQ(png.error->text, "png: invalid format: invalid image size: 20x0");
  EXPECT_EQ(png.error->kind, ErrorKind::kInvalidInput);
}

// What an upload is stored as: decode, resize (or not), encode, and read IHDR back.
struct StoredCase {
  std::string fixture;
  std::string name;
  std::int64_t imgWidth;
  int colourType;
  int bitDepth;
};

class StoredFormat : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredFormat, ColourTypeAndDepth) {
  const StoredCase& c = GetParam();
  img::Decoded d = dataToImage(fixture(c.fixture), c.name);
  // The decoder may return neither image nor error, so the message checks before it dereferences.
  ASSERT_TRUE(d.value) << (d.error ? d.error->text : "no image");
  img::Encoded png = imageToPNG(resizeTo(std::move(*d.value), c.imgWidth, 0));
  ASSERT_FALSE(png.error) << png.error->text;
  // A PNG begins with an 8-byte signature and a 25-byte IHDR chunk, 33 in all. Width and height
  // take bytes 16 to 23, which puts the bit depth at 24 and the colour type at 25.
  ASSERT_GE(png.value.size(), 33u);
  EXPECT_EQ(png.value[25], c.colourType) << c.fixture;
  EXPECT_EQ(png.value[24], c.bitDepth) << c.fixture;
}

// Colour types are PNG's own: 0 grey, 2 RGB, 3 palette, 6 RGBA. No row expects 4, grey with alpha:
// basn4a08.png is stored as 6. A palette survives only when the size is unchanged; resizing turns
// it into 16-bit colour.
INSTANTIATE_TEST_SUITE_P(
    UploadTable, StoredFormat,
    ::testing::Values(
        StoredCase{"jpeg-gen/ycc420.jpg", "a.jpg", 50, 2, 16},
        StoredCase{"jpeg-gen/ycc420.jpg", "a.jpg", 0, 2, 16},  // kept at its size, still 16-bit
        StoredCase{"jpeg-gen/rgb-adobe0.jpg", "a.jpg", 50, 2, 8},
        StoredCase{"jpeg-gen/cmyk-adobe0.jpg", "a.jpg", 50, 2, 16},
        StoredCase{"jpeg-gen/grey.jpg", "a.jpg", 50, 0, 8},
        StoredCase{"pngsuite/basn2c08.png", "a.png", 20, 2, 8},
        StoredCase{"pngsuite/basn6a08.png", "a.png", 20, 6, 8},
        StoredCase{"png-gen/rgba8-opaque.png", "a.png", 20, 2, 8},  // every alpha 255: no alpha
        StoredCase{"pngsuite/basn4a08.png", "a.png", 20, 6, 8},
        StoredCase{"pngsuite/tbbn0g04.png", "a.png", 20, 6, 8},
        StoredCase{"pngsuite/basn0g04.png", "a.png", 20, 0, 8},
        StoredCase{"pngsuite/basn0g16.png", "a.png", 20, 0, 16},
        StoredCase{"pngsuite/basn2c16.png", "a.png", 20, 2, 16},
        StoredCase{"pngsuite/basn6a16.png", "a.png", 20, 6, 16},
        StoredCase{"pngsuite/basn3p08.png", "a.png", 20, 2, 16},  // opaque palette, resized
        StoredCase{"pngsuite/tbbn3p08.png", "a.png", 20, 6, 16},
        StoredCase{"pngsuite/basn3p08.png", "a.png", 32, 3, 8},  // same size: kept paletted
        StoredCase{"pngsuite/tbbn3p08.png", "a.png", 0, 3, 8}),
    [](const auto& info) {
      // The width belongs in the name because some fixtures occur twice, once resized and once
      // kept at their size.
      return caseName(info.param.fixture + " as " + info.param.name + " " +
                      std::to_string(info.param.imgWidth) + " wide");
    });

}  // namespace
