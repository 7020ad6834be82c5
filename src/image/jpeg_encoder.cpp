// Streaming JPEG encoding over libjpeg-turbo: source rows in, one-DQT/one-DHT stream out.
#include "image/jpeg_encoder.hpp"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace img {

namespace {

constexpr int kMaxSide = 65535;
// libjpeg refuses larger coded dimensions, so wider or taller images are coded as an
// equivalent MCU layout within this bound (see Layout).
constexpr int kCodedMaxSide = static_cast<int>(JPEG_MAX_DIMENSION);
constexpr int kQuality = 75;
// Rows handed to libjpeg per call: one MCU row at 4:2:0.
constexpr int kBatchRows = 16;

constexpr char kTooLarge[] = "jpeg: image is too large to encode";
constexpr char kEmpty[] = "jpeg: image has no pixels";
constexpr char kIncomplete[] = "jpeg: image data is incomplete";
constexpr char kSinkFailed[] = "jpeg: output failed";

// Natural-order index of each zig-zag position.
constexpr std::array<std::uint8_t, 64> kZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A 16-bit sample to 8 bits, rounded; exact for widened 8-bit samples (257 v -> v).
inline std::uint8_t to8(std::uint32_t v) {
  return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}

// One plane of source samples as libjpeg is to see it: rows padded to whole MCUs by
// repeating the last sample and the last row, as T.81 recommends.
struct Plane {
  int width = 0, height = 0;  // real samples
  int bytesPerSample = 1;
  int unitWidth = 0, unitHeight = 0;  // samples per MCU
  // Gives real row y: a pointer into the image, or `out` (width samples) after converting.
  std::function<const std::uint8_t*(int y, std::uint8_t* out)> row;
  std::vector<std::uint8_t> padded;  // kBatchRows rows of whole MCUs
  std::vector<std::uint8_t> joined;  // kBatchRows coded rows, when real rows are joined
};

// The MCU grid of the image and how it is laid out for libjpeg. MCUs are coded in raster
// order, so a grid may be coded as foldX times narrower (each MCU row split into foldX coded
// rows) or foldY times shorter (foldY MCU rows side by side) with identical scan data; the
// frame header then gets the real size.
struct Layout {
  int unit = 8;  // MCU side in pixels
  int mcuCols = 0, mcuRows = 0;
  int foldX = 1, foldY = 1;

  int codedWidth() const { return mcuCols * unit / foldX * foldY; }
  int codedHeight() const { return mcuRows * unit * foldX / foldY; }
};

bool fits(int w, int h) { return w <= kCodedMaxSide && h <= kCodedMaxSide; }

bool chooseFold(Layout& l) {
  int w = l.mcuCols * l.unit, h = l.mcuRows * l.unit;
  if (fits(w, h)) return true;
  if (w > kCodedMaxSide) {
    for (int k = 2; k <= l.mcuCols; ++k) {
      if (l.mcuCols % k == 0 && fits(w / k, h * k)) {
        l.foldX = k;
        return true;
      }
    }
    return false;
  }
  for (int k = 2; k <= l.mcuRows; ++k) {
    if (l.mcuRows % k == 0 && fits(w * k, h / k)) {
      l.foldY = k;
      return true;
    }
  }
  return false;
}

const std::uint8_t* paddedRow(Plane& p, int y, int slot, int paddedWidth) {
  std::size_t bps = static_cast<std::size_t>(p.bytesPerSample);
  std::uint8_t* scratch = p.padded.data() + static_cast<std::size_t>(slot) * paddedWidth * bps;
  const std::uint8_t* src = p.row(std::min(y, p.height - 1), scratch);
  if (p.width == paddedWidth) return src;
  if (src != scratch) std::memcpy(scratch, src, p.width * bps);
  const std::uint8_t* last = scratch + (p.width - 1) * bps;
  for (int x = p.width; x < paddedWidth; ++x) std::memcpy(scratch + x * bps, last, bps);
  return scratch;
}

// Row cy of the plane in the coded layout; valid until `slot` is used again.
const std::uint8_t* codedRow(Plane& p, const Layout& l, int cy, int slot) {
  int paddedWidth = l.mcuCols * p.unitWidth;
  int unitRow = cy / p.unitHeight, r = cy % p.unitHeight;
  std::size_t bps = static_cast<std::size_t>(p.bytesPerSample);
  if (l.foldX > 1) {
    int part = unitRow % l.foldX;
    const std::uint8_t* row =
        paddedRow(p, (unitRow / l.foldX) * p.unitHeight + r, slot, paddedWidth);
    return row + static_cast<std::size_t>(part) * (paddedWidth / l.foldX) * bps;
  }
  if (l.foldY > 1) {
    std::size_t rowBytes = static_cast<std::size_t>(paddedWidth) * bps;
    std::uint8_t* out = p.joined.data() + static_cast<std::size_t>(slot) * rowBytes * l.foldY;
    for (int t = 0; t < l.foldY; ++t) {
      int y = (unitRow * l.foldY + t) * p.unitHeight + r;
      std::memcpy(out + t * rowBytes, paddedRow(p, y, slot, paddedWidth), rowBytes);
    }
    return out;
  }
  return paddedRow(p, cy, slot, paddedWidth);
}

bool enough(std::size_t have, int w, int h, int channels) {
  return have >= static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * channels;
}

// What libjpeg is fed for one source format.
struct Source {
  bool ok = true;
  bool gray = false;
  bool raw = false;  // YCbCr planes through jpeg_write_raw_data
  J_COLOR_SPACE space = JCS_RGB;
  int components = 3;
  std::vector<Plane> planes;
};

Plane rgbPlane(int w, int h, int bps) {
  Plane p;
  p.width = w;
  p.height = h;
  p.bytesPerSample = bps;
  p.unitWidth = p.unitHeight = 16;
  return p;
}

// Chroma row cy resampled to 4:2:0 from any ratio: the mean of the source chroma under the
// 2x2 pixel block, edge pixels repeated.
void chromaRow420(const YCbCr& i, const std::vector<std::uint8_t>& plane, int cy,
                  std::uint8_t* out) {
  BlockSize b = blockSize(i.ratio);
  int sx = b.w == 4 ? 2 : b.w - 1, sy = b.h - 1;  // block sides are 1, 2 or 4
  int cw = i.chromaWidth();
  int y0 = 2 * cy, y1 = std::min(2 * cy + 1, i.height - 1);
  const std::uint8_t* r0 = plane.data() + static_cast<std::size_t>(y0 >> sy) * cw;
  const std::uint8_t* r1 = plane.data() + static_cast<std::size_t>(y1 >> sy) * cw;
  int outWidth = (i.width + 1) / 2;
  for (int cx = 0; cx < outWidth; ++cx) {
    int x0 = (2 * cx) >> sx, x1 = std::min(2 * cx + 1, i.width - 1) >> sx;
    out[cx] = static_cast<std::uint8_t>((r0[x0] + r0[x1] + r1[x0] + r1[x1] + 2) >> 2);
  }
}

struct SourceBuilder {
  Source operator()(const Gray8& i) const {
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 1);
    s.gray = true;
    s.space = JCS_GRAYSCALE;
    s.components = 1;
    Plane p = rgbPlane(i.width, i.height, 1);
    p.unitWidth = p.unitHeight = 8;
    p.row = [&i](int y, std::uint8_t*) {
      return i.pix.data() + static_cast<std::size_t>(y) * i.width;
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const Gray16& i) const {
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 1);
    Plane p = rgbPlane(i.width, i.height, 3);
    p.row = [&i](int y, std::uint8_t* out) {
      const std::uint16_t* in = i.pix.data() + static_cast<std::size_t>(y) * i.width;
      for (int x = 0; x < i.width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = to8(in[x]);
      return static_cast<const std::uint8_t*>(out);
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const RGBA8& i) const {
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 4);
    if (i.premultiplied) {
      // Already what is coded: libjpeg skips the fourth byte.
      s.space = JCS_EXT_RGBX;
      s.components = 4;
      Plane p = rgbPlane(i.width, i.height, 4);
      p.row = [&i](int y, std::uint8_t*) {
        return i.pix.data() + static_cast<std::size_t>(y) * i.width * 4;
      };
      s.planes.push_back(std::move(p));
      return s;
    }
    Plane p = rgbPlane(i.width, i.height, 3);
    p.row = [&i](int y, std::uint8_t* out) {
      const std::uint8_t* in = i.pix.data() + static_cast<std::size_t>(y) * i.width * 4;
      for (int x = 0; x < i.width; ++x, in += 4) {
        std::uint32_t a = in[3] * 257u;
        for (int c = 0; c < 3; ++c) out[3 * x + c] = to8(premultiply16(in[c] * 257u, a));
      }
      return static_cast<const std::uint8_t*>(out);
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const RGBA16& i) const {
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 4);
    Plane p = rgbPlane(i.width, i.height, 3);
    p.row = [&i](int y, std::uint8_t* out) {
      const std::uint16_t* in = i.pix.data() + static_cast<std::size_t>(y) * i.width * 4;
      for (int x = 0; x < i.width; ++x, in += 4) {
        for (int c = 0; c < 3; ++c)
          out[3 * x + c] = to8(i.premultiplied ? in[c] : premultiply16(in[c], in[3]));
      }
      return static_cast<const std::uint8_t*>(out);
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const YCbCr& i) const {
    Source s;
    s.ok = enough(i.y.size(), i.width, i.height, 1) &&
           enough(i.cb.size(), i.chromaWidth(), i.chromaHeight(), 1) &&
           enough(i.cr.size(), i.chromaWidth(), i.chromaHeight(), 1);
    s.raw = true;
    s.space = JCS_YCbCr;
    Plane luma = rgbPlane(i.width, i.height, 1);
    luma.row = [&i](int y, std::uint8_t*) {
      return i.y.data() + static_cast<std::size_t>(y) * i.width;
    };
    s.planes.push_back(std::move(luma));
    for (const std::vector<std::uint8_t>* plane : {&i.cb, &i.cr}) {
      Plane c = rgbPlane((i.width + 1) / 2, (i.height + 1) / 2, 1);
      c.unitWidth = c.unitHeight = 8;
      if (i.ratio == Subsampling::k420) {
        c.row = [&i, plane](int y, std::uint8_t*) {
          return plane->data() + static_cast<std::size_t>(y) * i.chromaWidth();
        };
      } else {
        c.row = [&i, plane](int y, std::uint8_t* out) {
          chromaRow420(i, *plane, y, out);
          return static_cast<const std::uint8_t*>(out);
        };
      }
      s.planes.push_back(std::move(c));
    }
    return s;
  }
  Source operator()(const CMYK& i) const {
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 4);
    Plane p = rgbPlane(i.width, i.height, 3);
    p.row = [&i](int y, std::uint8_t* out) {
      const std::uint8_t* in = i.pix.data() + static_cast<std::size_t>(y) * i.width * 4;
      for (int x = 0; x < i.width; ++x, in += 4) {
        Pixel16 v = cmykToPixel16(in[0], in[1], in[2], in[3]);
        out[3 * x] = to8(v.r);
        out[3 * x + 1] = to8(v.g);
        out[3 * x + 2] = to8(v.b);
      }
      return static_cast<const std::uint8_t*>(out);
    };
    s.planes.push_back(std::move(p));
    return s;
  }
  Source operator()(const Paletted& i) const {
    Source s;
    s.ok = enough(i.pix.size(), i.width, i.height, 1);
    // Indices past the palette read as opaque black, as everywhere in the image model.
    std::array<std::uint8_t, 256 * 3> lut{};
    for (std::size_t k = 0; k < i.palette.size() && k < 256; ++k) {
      const PaletteColor& c = i.palette[k];
      std::uint32_t a = c.a * 257u;
      lut[3 * k] = to8(premultiply16(c.r * 257u, a));
      lut[3 * k + 1] = to8(premultiply16(c.g * 257u, a));
      lut[3 * k + 2] = to8(premultiply16(c.b * 257u, a));
    }
    Plane p = rgbPlane(i.width, i.height, 3);
    p.row = [&i, lut](int y, std::uint8_t* out) {
      const std::uint8_t* in = i.pix.data() + static_cast<std::size_t>(y) * i.width;
      for (int x = 0; x < i.width; ++x) std::memcpy(out + 3 * x, &lut[3 * in[x]], 3);
      return static_cast<const std::uint8_t*>(out);
    };
    s.planes.push_back(std::move(p));
    return s;
  }
};

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void errorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings are not failures here and must not reach stderr.
void ignoreMessage(j_common_ptr) {}

}  // namespace

struct JpegStream::Impl {
  Impl(const Image& image, ByteSink sink) : image(image), sink(std::move(sink)) {}
  ~Impl() {
    if (created) jpeg_destroy_compress(&cinfo);
  }

  void prepare();
  void setup();
  JpegSegmentMerger::Options mergerOptions() const;
  void advance(int rows);
  void fail();
  void deliver(const std::uint8_t* data, std::size_t size);

  static Impl& owner(j_compress_ptr cinfo) { return *static_cast<Impl*>(cinfo->client_data); }
  static void initDestination(j_compress_ptr cinfo);
  static boolean emptyOutputBuffer(j_compress_ptr cinfo);
  static void termDestination(j_compress_ptr cinfo);

  const Image& image;
  ByteSink sink;
  MaybeError error;
  bool done = false, started = false, created = false, sinkFailed = false;
  Source source;
  Layout layout;
  jpeg_compress_struct cinfo{};
  ErrorManager errors{};
  jpeg_destination_mgr destination{};
  std::array<std::uint8_t, kJpegPieceBytes> buffer{};
  std::optional<JpegSegmentMerger> merger;
  std::array<std::array<JSAMPROW, kBatchRows>, 3> rowPointers{};
};

void JpegStream::Impl::prepare() {
  int w = width(image), h = height(image);
  if (w <= 0 || h <= 0) {
    error = makeError(kEmpty);
  } else if (w > kMaxSide || h > kMaxSide) {
    error = makeError(kTooLarge);
  } else {
    source = std::visit(SourceBuilder{}, image);
    layout.unit = source.gray ? 8 : 16;
    layout.mcuCols = (w + layout.unit - 1) / layout.unit;
    layout.mcuRows = (h + layout.unit - 1) / layout.unit;
    if (!source.ok) {
      error = makeError(kIncomplete);
    } else if (!chooseFold(layout)) {
      error = makeError(kTooLarge);
    }
  }
  if (error) {
    done = true;
    return;
  }
  for (Plane& p : source.planes) {
    std::size_t rowBytes =
        static_cast<std::size_t>(layout.mcuCols) * p.unitWidth * p.bytesPerSample;
    p.padded.resize(rowBytes * kBatchRows);
    if (layout.foldY > 1) p.joined.resize(rowBytes * layout.foldY * kBatchRows);
  }
}

void JpegStream::Impl::initDestination(j_compress_ptr cinfo) {
  Impl& self = owner(cinfo);
  cinfo->dest->next_output_byte = self.buffer.data();
  cinfo->dest->free_in_buffer = self.buffer.size();
}

boolean JpegStream::Impl::emptyOutputBuffer(j_compress_ptr cinfo) {
  Impl& self = owner(cinfo);
  // libjpeg asks for a flush only when the buffer is full, whatever free_in_buffer says.
  self.deliver(self.buffer.data(), self.buffer.size());
  // Both fields must be reset together, or libjpeg would go on writing past the end of the buffer.
  cinfo->dest->next_output_byte = self.buffer.data();
  cinfo->dest->free_in_buffer = self.buffer.size();
  // FALSE would tell libjpeg that the output is suspended; here the buffer has been emptied and
  // coding goes on.
  return TRUE;
}

void JpegStream::Impl::termDestination(j_compress_ptr cinfo) {
  Impl& self = owner(cinfo);
  // Sends only the filled part: with 4000 of the 4096 bytes still free, the last piece is 96
  // bytes.
  self.deliver(self.buffer.data(), self.buffer.size() - cinfo->dest->free_in_buffer);
}

void JpegStream::Impl::deliver(const std::uint8_t* data, std::size_t size) {
  bool ok = true;
  try {
    merger->write(data, size);
  } catch (...) {
    // Only noted here, so that the handler is left and the exception released before the longjmp
    // below.
    ok = false;
  }
  if (!ok) {
    // Exceptions must not unwind through libjpeg's C frames: fail the stream instead.
    sinkFailed = true;
    std::longjmp(errors.jump, 1);
  }
}

JpegSegmentMerger::Options JpegStream::Impl::mergerOptions() const {
  JpegSegmentMerger::Options options;
  options.frameWidth = width(image);
  options.frameHeight = height(image);
  if (source.gray) {
    // libjpeg writes only the tables in use; the chrominance table goes out all the same.
    const JQUANT_TBL* chroma = cinfo.quant_tbl_ptrs[1];
    options.extraDqt.push_back(0x01);
    for (std::uint8_t natural : kZigZag)
      options.extraDqt.push_back(static_cast<std::uint8_t>(chroma->quantval[natural]));
  }
  return options;
}

// Objects with destructors must not be alive across the libjpeg calls here: an error jumps
// straight back to step().
void JpegStream::Impl::setup() {
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = errorExit;
  errors.pub.output_message = ignoreMessage;
  created = true;  // destroying a zeroed or half-made struct is safe
  jpeg_create_compress(&cinfo);
  cinfo.client_data = this;
  destination.init_destination = initDestination;
  destination.empty_output_buffer = emptyOutputBuffer;
  destination.term_destination = termDestination;
  cinfo.dest = &destination;

  cinfo.image_width = static_cast<JDIMENSION>(layout.codedWidth());
  cinfo.image_height = static_cast<JDIMENSION>(layout.codedHeight());
  cinfo.input_components = source.components;
  cinfo.in_color_space = source.space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, source.gray ? JCS_GRAYSCALE : JCS_YCbCr);
  jpeg_set_quality(&cinfo, kQuality, TRUE);
  cinfo.optimize_coding = FALSE;
  cinfo.arith_code = FALSE;
  cinfo.restart_interval = 0;
  cinfo.restart_in_rows = 0;
  cinfo.smoothing_factor = 0;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.write_JFIF_header = FALSE;
  cinfo.write_Adobe_marker = FALSE;
  cinfo.raw_data_in = source.raw ? TRUE : FALSE;
  if (!source.gray) {
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c)
      cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  }

  merger.emplace(std::move(sink), mergerOptions());
  jpeg_start_compress(&cinfo, TRUE);
}

void JpegStream::Impl::advance(int rows) {
  if (!started) {
    setup();
    started = true;
  }
  const JDIMENSION codedHeight = cinfo.image_height;
  long long budget = static_cast<long long>(std::max(rows, 1)) * width(image);
  while (cinfo.next_scanline < codedHeight && budget > 0) {
    int y0 = static_cast<int>(cinfo.next_scanline);
    if (source.raw) {
      for (int i = 0; i < kBatchRows; ++i)
        rowPointers[0][i] = const_cast<JSAMPROW>(codedRow(source.planes[0], layout, y0 + i, i));
      for (int c = 1; c < 3; ++c) {
        for (int i = 0; i < kBatchRows / 2; ++i) {
          rowPointers[c][i] =
              const_cast<JSAMPROW>(codedRow(source.planes[c], layout, y0 / 2 + i, i));
        }
      }
      JSAMPARRAY planes[3] = {rowPointers[0].data(), rowPointers[1].data(), rowPointers[2].data()};
      jpeg_write_raw_data(&cinfo, planes, kBatchRows);
      budget -= static_cast<long long>(kBatchRows) * layout.codedWidth();
    } else {
      int n = std::min(kBatchRows, static_cast<int>(codedHeight) - y0);
      for (int i = 0; i < n; ++i)
        rowPointers[0][i] = const_cast<JSAMPROW>(codedRow(source.planes[0], layout, y0 + i, i));
      jpeg_write_scanlines(&cinfo, rowPointers[0].data(), static_cast<JDIMENSION>(n));
      budget -= static_cast<long long>(n) * layout.codedWidth();
    }
  }
  if (cinfo.next_scanline >= codedHeight) {
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    created = false;
    done = true;
  }
}

void JpegStream::Impl::fail() {
  if (sinkFailed) {
    error = makeError(kSinkFailed);
  } else {
    char message[JMSG_LENGTH_MAX] = {};
    (*cinfo.err->format_message)(reinterpret_cast<j_common_ptr>(&cinfo), message);
    error = makeError(std::string("jpeg: ") + message);
  }
  jpeg_destroy_compress(&cinfo);
  created = false;
  done = true;
}

JpegStream::JpegStream(const Image& image, ByteSink sink)
    : impl_(std::make_unique<Impl>(image, std::move(sink))) {
  impl_->prepare();
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
JpegStream::~JpegStream() = default;

const MaybeError& JpegStream::error() const { return impl_->error; }

bool JpegStream::step(int rows) {
  Impl& self = *impl_;
  if (self.done) return true;
  // Every libjpeg call happens below; its errors land here. advance() keeps no locals that
  // need destroying, so the jump skips nothing.
  if (setjmp(self.errors.jump) != 0) {
    self.fail();
    return true;
  }
  self.advance(rows);
  return self.done;
}

MaybeError encodeJpeg(const Image& image, const ByteSink& sink) {
  JpegStream stream(image, sink);
  while (!stream.step(1 << 20)) {
  }
  return stream.error();
}

}  // namespace img
