// The JPEG decoder's checks shared by the JPEG targets: every sample against libjpeg-turbo's own
// decode of the same bytes, and the refusal rules judged on what the library reads in the file.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include "fuzz_check.hpp"
#include "image/jpeg/jpeg_decoder.hpp"

namespace fuzz {

// Files up to this many pixels are also decoded by the library and compared.
inline constexpr std::uint64_t kComparedJpegPixels = 1 << 20;

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] inline void jpegLeave(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Warnings count as failures: the library would go on with grey in place of corrupt data. Its
// remarks on the colour markers are no reason to refuse a file (we choose the colour space).
inline void jpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  int code = cinfo->err->msg_code;
  if (code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR) return;
  jpegLeave(cinfo);
}

// What the library reads in a whole file (every marker up to EOI), and its samples.
struct LibraryView {
  bool clean = false;  // read to EOI with no error and no warning
  bool tooLarge = false;
  int width = 0, height = 0, components = 0, precision = 0, scans = 0;
  bool arithmetic = false, jfif = false, adobe = false;
  int transform = 0;
  int h[4] = {}, v[4] = {}, id[4] = {};
  std::size_t end = 0;  // just past the EOI where the library stopped reading
};

// The file's facts as the library sees them after reading every scan, in buffered mode.
inline LibraryView libraryView(std::span<const std::uint8_t> file) {
  LibraryView view;
  jpeg_decompress_struct cinfo{};
  JpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegLeave;
  err.pub.emit_message = jpegMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return view;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  view.width = static_cast<int>(cinfo.image_width);
  view.height = static_cast<int>(cinfo.image_height);
  view.components = cinfo.num_components;
  if (std::uint64_t(view.width) * view.height > kComparedJpegPixels) {
    view.tooLarge = true;
    jpeg_destroy_decompress(&cinfo);
    return view;
  }
  cinfo.buffered_image = TRUE;
  jpeg_start_decompress(&cinfo);
  while (jpeg_consume_input(&cinfo) != JPEG_REACHED_EOI) {
  }
  view.end = file.size() - cinfo.src->bytes_in_buffer;
  view.precision = cinfo.data_precision;
  view.arithmetic = cinfo.arith_code;
  view.jfif = cinfo.saw_JFIF_marker;
  view.adobe = cinfo.saw_Adobe_marker;
  view.transform = cinfo.Adobe_transform;
  view.scans = cinfo.input_scan_number;
  for (int i = 0; i < std::min(cinfo.num_components, 4); ++i) {
    view.h[i] = cinfo.comp_info[i].h_samp_factor;
    view.v[i] = cinfo.comp_info[i].v_samp_factor;
    view.id[i] = cinfo.comp_info[i].component_id;
  }
  view.clean = true;
  jpeg_destroy_decompress(&cinfo);
  return view;
}

enum class JpegKind { kRefused, kGray, kYCbCr, kRgb, kCmyk };

// The refusal rules and the colour rules, in their own words, on the library's facts.
inline JpegKind kindByTheRules(const LibraryView& v, img::Subsampling& ratio) {
  if (v.precision != 8 || v.arithmetic) return JpegKind::kRefused;
  switch (v.components) {
    case 1:
      return JpegKind::kGray;
    case 3: {
      if (v.h[1] != 1 || v.v[1] != 1 || v.h[2] != 1 || v.v[2] != 1) return JpegKind::kRefused;
      struct Row {
        int h, v;
        img::Subsampling ratio;
      };
      static constexpr Row kRatios[] = {
          {1, 1, img::Subsampling::k444}, {2, 1, img::Subsampling::k422},
          {2, 2, img::Subsampling::k420}, {1, 2, img::Subsampling::k440},
          {4, 1, img::Subsampling::k411}, {4, 2, img::Subsampling::k410}};
      const Row* row = std::find_if(std::begin(kRatios), std::end(kRatios),
                                    [&](const Row& r) { return r.h == v.h[0] && r.v == v.v[0]; });
      if (row == std::end(kRatios)) return JpegKind::kRefused;
      ratio = row->ratio;
      bool rgbIds = v.id[0] == 'R' && v.id[1] == 'G' && v.id[2] == 'B';
      return !v.jfif && ((v.adobe && v.transform == 0) || rgbIds) ? JpegKind::kRgb
                                                                  : JpegKind::kYCbCr;
    }
    case 4:
      return v.adobe && (v.transform == 0 || v.transform == 2) ? JpegKind::kCmyk
                                                               : JpegKind::kRefused;
    default:
      return JpegKind::kRefused;
  }
}

// The library's own samples of the file read as that kind, interleaved at full resolution
// (YCbCr with the chroma repeated over its block); empty when the library fails.
inline std::vector<std::uint8_t> librarySamples(std::span<const std::uint8_t> file, JpegKind kind,
                                                const LibraryView& view, int& channels) {
  std::vector<std::uint8_t> out;
  jpeg_decompress_struct cinfo{};
  JpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegLeave;
  err.pub.emit_message = jpegMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  switch (kind) {
    case JpegKind::kGray:
      cinfo.jpeg_color_space = cinfo.out_color_space = JCS_GRAYSCALE;
      channels = 1;
      break;
    case JpegKind::kYCbCr:
      cinfo.jpeg_color_space = cinfo.out_color_space = JCS_YCbCr;
      cinfo.do_fancy_upsampling = FALSE;  // repeats each chroma sample over its block
      channels = 3;
      break;
    case JpegKind::kRgb:
      cinfo.jpeg_color_space = cinfo.out_color_space = JCS_RGB;
      channels = 3;
      break;
    default:
      cinfo.jpeg_color_space = view.transform == 0 ? JCS_CMYK : JCS_YCCK;
      cinfo.out_color_space = JCS_CMYK;
      channels = 4;
      break;
  }
  jpeg_start_decompress(&cinfo);
  std::size_t stride = std::size_t{cinfo.output_width} * channels;
  out.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

inline bool isJpegError(const std::string& text) {
  return startsWith(text, "invalid JPEG format: ") ||
         startsWith(text, "unsupported JPEG feature: ") || text == "unexpected EOF";
}

inline const char* kindName(JpegKind k) {
  switch (k) {
    case JpegKind::kRefused:
      return "refused";
    case JpegKind::kGray:
      return "grey";
    case JpegKind::kYCbCr:
      return "YCbCr";
    case JpegKind::kRgb:
      return "RGB";
    case JpegKind::kCmyk:
      return "CMYK";
  }
  return "?";
}

inline JpegKind kindOf(const img::Image& image) {
  if (std::holds_alternative<img::Gray8>(image)) return JpegKind::kGray;
  if (std::holds_alternative<img::YCbCr>(image)) return JpegKind::kYCbCr;
  if (std::holds_alternative<img::RGBA8>(image)) return JpegKind::kRgb;
  if (std::holds_alternative<img::CMYK>(image)) return JpegKind::kCmyk;
  return JpegKind::kRefused;
}

// Our samples laid out as librarySamples lays out the library's.
inline std::vector<std::uint8_t> ourSamples(const img::Image& image) {
  int w = img::width(image), h = img::height(image);
  std::size_t n = std::size_t(w) * h;
  std::vector<std::uint8_t> out;
  if (auto* g = std::get_if<img::Gray8>(&image)) return g->pix;
  if (auto* y = std::get_if<img::YCbCr>(&image)) {
    img::BlockSize b = img::blockSize(y->ratio);
    int cw = y->chromaWidth();
    out.reserve(3 * n);
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        std::size_t k = std::size_t(r / b.h) * cw + c / b.w;
        out.insert(out.end(), {y->y[std::size_t(r) * w + c], y->cb[k], y->cr[k]});
      }
    }
  } else if (auto* rgb = std::get_if<img::RGBA8>(&image)) {
    for (std::size_t i = 0; i < n; ++i) {
      FUZZ_CHECK(rgb->pix[4 * i + 3] == 255 && rgb->premultiplied, "RGB from a JPEG with alpha");
      out.insert(out.end(), rgb->pix.begin() + 4 * i, rgb->pix.begin() + 4 * i + 3);
    }
  } else if (auto* cmyk = std::get_if<img::CMYK>(&image)) {
    // Ours holds ink amounts; the library gives Adobe's inverted samples.
    for (std::uint8_t v : cmyk->pix) out.push_back(static_cast<std::uint8_t>(255 - v));
  }
  return out;
}

// Decodes with our decoder and holds it to the library's view of the same bytes.
inline void checkJpeg(std::span<const std::uint8_t> file) {
  img::Decoded ours = img::decodeJpeg(file);
  FUZZ_CHECK(ours.value.has_value() != ours.error.has_value(), "an image or an error, not both");
  if (ours.error) FUZZ_CHECK(isJpegError(ours.error->text), ours.error->text);
  if (ours.value && (img::width(*ours.value) == 0 || img::height(*ours.value) == 0)) return;

  LibraryView view = libraryView(file);
  if (view.tooLarge) return;
  img::Subsampling ratio = img::Subsampling::k444;
  JpegKind kind = view.clean ? kindByTheRules(view, ratio) : JpegKind::kRefused;
  int channels = 0;
  std::vector<std::uint8_t> theirs;
  // The samples of the bytes up to the library's own EOI: with corrupt entropy data its
  // result can depend on bytes after it (its fast Huffman path, taken when many bytes are
  // left in the buffer, reads ahead and checks less), and those bytes belong to no image.
  if (kind != JpegKind::kRefused) {
    theirs = librarySamples(file.first(view.end), kind, view, channels);
  }
  bool libraryDecodes = kind != JpegKind::kRefused && !theirs.empty();

  if (!ours.value) {
    // What the library reads cleanly and the rules accept must decode, within our limits.
    FUZZ_CHECK(!libraryDecodes || view.scans > 1000,
               std::string("refused a ") + kindName(kind) +
                   " file the library decodes: " + ours.error->text);
    return;
  }
  const img::Image& image = *ours.value;
  FUZZ_CHECK(view.clean, "decoded a file the library cannot read cleanly");
  FUZZ_CHECK(kind != JpegKind::kRefused, "decoded a file the rules refuse");
  FUZZ_CHECK(kindOf(image) == kind, std::string("decoded as ") + kindName(kindOf(image)) +
                                        ", the rules say " + kindName(kind));
  if (auto* y = std::get_if<img::YCbCr>(&image)) FUZZ_CHECK(y->ratio == ratio);
  FUZZ_CHECK(img::width(image) == view.width && img::height(image) == view.height);
  FUZZ_CHECK(libraryDecodes, "the library's own decode failed");
  std::vector<std::uint8_t> mine = ourSamples(image);
  FUZZ_CHECK(mine.size() == theirs.size());
  auto diff = std::mismatch(mine.begin(), mine.end(), theirs.begin());
  if (diff.first != mine.end()) {
    std::size_t i = diff.first - mine.begin();
    std::size_t p = i / channels;
    FUZZ_CHECK(false, "sample " + std::to_string(i % channels) + " of pixel (" +
                          std::to_string(p % view.width) + ", " + std::to_string(p / view.width) +
                          "): " + std::to_string(*diff.first) + " instead of " +
                          std::to_string(*diff.second));
  }
}

}  // namespace fuzz
