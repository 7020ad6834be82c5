// JPEG decoding: policy checks on the marker layout, then libjpeg-turbo into our planes.
#include "image/jpeg/jpeg_decoder.hpp"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include "image/buffer_pool.hpp"
#include "image/jpeg/jpeg_bands.hpp"
#include "image/jpeg/jpeg_entropy.hpp"
#include "image/jpeg/jpeg_errors.hpp"
#include "image/jpeg/jpeg_markers.hpp"
#include "image/limits.hpp"

namespace img {

namespace {

constexpr char kEof[] = "unexpected EOF";
constexpr char kInvalid[] = "invalid JPEG format: ";
constexpr char kUnsupported[] = "unsupported JPEG feature: ";

Error unsupported(const std::string& what) {
  return makeError(ErrorKind::kUnsupported, kUnsupported + what);
}

// What the file becomes, decided from its markers before the library sees it.
enum class Kind { kGray, kYCbCr, kRgb, kCmyk };

struct Plan {
  Kind kind = Kind::kGray;
  Subsampling ratio = Subsampling::k444;
  J_COLOR_SPACE source = JCS_GRAYSCALE;  // how the library is told to read the samples
};

MaybeError chooseRatio(const std::vector<jpeg::FrameComponent>& c, Subsampling& ratio) {
  struct Row {
    int h, v;
    Subsampling ratio;
  };
  static constexpr std::array<Row, 6> kRatios{{{1, 1, Subsampling::k444},
                                               {2, 1, Subsampling::k422},
                                               {2, 2, Subsampling::k420},
                                               {1, 2, Subsampling::k440},
                                               {4, 1, Subsampling::k411},
                                               {4, 2, Subsampling::k410}}};
  if (c[1].h == 1 && c[1].v == 1 && c[2].h == 1 && c[2].v == 1) {
    for (const Row& r : kRatios) {
      if (c[0].h == r.h && c[0].v == r.v) {
        ratio = r.ratio;
        return std::nullopt;
      }
    }
  }
  return unsupported("sampling factors " + std::to_string(c[0].h) + "x" + std::to_string(c[0].v) +
                     "," + std::to_string(c[1].h) + "x" + std::to_string(c[1].v) + "," +
                     std::to_string(c[2].h) + "x" + std::to_string(c[2].v));
}

MaybeError choosePlan(const jpeg::MarkerLayout& m, Plan& plan) {
  std::uint8_t sof = m.sofMarker;
  bool hierarchical = (sof >= 0xC5 && sof <= 0xC7) || sof >= 0xCD || m.sawDhp;
  if (hierarchical) return unsupported("hierarchical mode");
  if (sof >= 0xC9) return unsupported("arithmetic coding");
  if (sof == 0xC3) return unsupported("lossless mode");
  if (m.precision != 8) return unsupported("sample precision " + std::to_string(m.precision));
  if (m.scanCount > kMaxScans) return unsupported("more than 1000 scans");

  const auto& c = m.components;
  switch (c.size()) {
    case 1:
      plan = {Kind::kGray, Subsampling::k444, JCS_GRAYSCALE};
      return std::nullopt;
    case 3: {
      if (MaybeError e = chooseRatio(c, plan.ratio)) return e;
      bool rgbIds = c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B';
      bool rgb = !m.sawJfif && ((m.sawAdobe && m.adobeTransform == 0) || rgbIds);
      plan.kind = rgb ? Kind::kRgb : Kind::kYCbCr;
      plan.source = rgb ? JCS_RGB : JCS_YCbCr;
      return std::nullopt;
    }
    case 4:
      if (!m.sawAdobe) return unsupported("four components without an Adobe marker");
      if (m.adobeTransform != 0 && m.adobeTransform != 2) {
        return unsupported("Adobe colour transform " + std::to_string(m.adobeTransform) +
                           " with four components");
      }
      plan = {Kind::kCmyk, Subsampling::k444, m.adobeTransform == 0 ? JCS_CMYK : JCS_YCCK};
      return std::nullopt;
    default:
      return unsupported(std::to_string(c.size()) + " components");
  }
}

// A frame of width or height 0 has no pixels to decode (and the library refuses it).
Image emptyImage(const Plan& plan, int width, int height) {
  switch (plan.kind) {
    case Kind::kGray:
      return Gray8{width, height, {}};
    case Kind::kYCbCr:
      return YCbCr{width, height, plan.ratio, {}, {}, {}};
    case Kind::kRgb:
      return RGBA8{width, height, true, {}};
    case Kind::kCmyk:
      return CMYK{width, height, {}};
  }
  return Gray8{width, height, {}};
}

// A library failure leaves by longjmp to the guarded call, its code and text kept.
using jpeg::ErrorManager;
using jpeg::leave;

// The code a decode leaves with when the pool's work is abandoned; none of the library's own.
constexpr int kAbandoned = -1;
constexpr char kAbandonedText[] = "image work stopped";

// Called by the library between pieces of work (every few MCU rows of each scan), so that a
// decode of very many scans can be abandoned for a stop instead of finishing.
struct Progress {
  jpeg_progress_mgr pub;  // first, so the library's pointer converts back
  const ComputePool* pool = nullptr;
};

void onProgress(j_common_ptr cinfo) {
  auto* progress = reinterpret_cast<Progress*>(cinfo->progress);
  if (progress->pool == nullptr || !progress->pool->abandoned()) return;
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  err->code = kAbandoned;
  std::longjmp(err->jump, 1);
}

// Every warning is fatal: the library would otherwise pad corrupt or missing data with grey
// and report success. Only its remarks on the colour markers (an unknown Adobe transform or
// JFIF version) are let pass: we choose the colour space ourselves.
void onMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  int code = cinfo->err->msg_code;
  if (code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR) return;
  leave(cinfo);
}

// Owns one jpeg_decompress_struct; run() calls into the library with the error jump armed.
class Decompressor {
 public:
  // With a pool, the decode fails once the pool's work is abandoned.
  explicit Decompressor(const ComputePool* pool = nullptr) {
    jpeg::installErrors(cinfo_, err_);
    err_.pub.emit_message = onMessage;
    progress_.pub.progress_monitor = onProgress;
    progress_.pool = pool;
  }

  // jpeg_create_decompress clears the progress hook: armed after it.
  void watchProgress() { cinfo_.progress = &progress_.pub; }
  ~Decompressor() { jpeg_destroy_decompress(&cinfo_); }  // safe on a zeroed struct
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // f must not own anything with a destructor: a library failure skips the rest of it.
  template <class F>
  bool run(F&& f) {
    if (setjmp(err_.jump) != 0) return false;
    f(&cinfo_);
    return true;
  }

  jpeg_decompress_struct& cinfo() { return cinfo_; }

  Error error() const {
    if (err_.code == kAbandoned) return makeError(ErrorKind::kUnsupported, kAbandonedText);
    if (err_.code == JWRN_JPEG_EOF || err_.code == JERR_INPUT_EOF)
      return makeError(ErrorKind::kEndOfData, kEof);
    return makeError(ErrorKind::kInvalidInput, std::string(kInvalid) + err_.message);
  }

 private:
  jpeg_decompress_struct cinfo_{};
  ErrorManager err_;
  Progress progress_;
};

Decoded failed(Error e) { return {std::nullopt, std::move(e)}; }

// Rows of one component's plane that a decode fills: a whole plane, or a band of one.
struct PlaneView {
  std::uint8_t* data = nullptr;
  int width = 0, height = 0;
};

// One component's destination and the row pointers handed to jpeg_read_raw_data.
struct PlaneTarget {
  PlaneView view;
  int rows = 0;    // rows per iMCU row
  int padded = 0;  // the library writes whole blocks, so rows can be wider than the plane
  std::vector<std::uint8_t> temp;
  std::vector<JSAMPROW> pointers;
  bool direct = false;
};

// Decodes the raw (not upsampled, not converted) planes straight into the given views; rows
// that the library would write past a view's edge go through a padded temporary.
MaybeError readRawPlanes(Decompressor& d, std::span<const PlaneView> planes) {
  jpeg_decompress_struct& cinfo = d.cinfo();
  std::array<PlaneTarget, 3> targets;
  std::array<JSAMPARRAY, 3> arrays{};
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const jpeg_component_info& comp = cinfo.comp_info[i];
    PlaneTarget& t = targets[i];
    t.view = planes[i];
    if (static_cast<int>(comp.downsampled_width) != t.view.width ||
        static_cast<int>(comp.downsampled_height) != t.view.height) {
      return makeError(ErrorKind::kInvalidInput,
                       std::string(kInvalid) + "unexpected component size");
    }
    t.rows = comp.v_samp_factor * DCTSIZE;
    t.padded = static_cast<int>(comp.width_in_blocks) * DCTSIZE;
    t.pointers.resize(t.rows);
    arrays[i] = t.pointers.data();
  }

  const int imcuRows = cinfo.max_v_samp_factor * DCTSIZE;
  while (cinfo.output_scanline < cinfo.output_height) {
    int imcu = static_cast<int>(cinfo.output_scanline) / imcuRows;
    for (std::size_t i = 0; i < planes.size(); ++i) {
      PlaneTarget& t = targets[i];
      int first = imcu * t.rows;
      t.direct = t.padded == t.view.width && first + t.rows <= t.view.height;
      if (!t.direct && t.temp.empty()) t.temp.resize(static_cast<std::size_t>(t.padded) * t.rows);
      for (int r = 0; r < t.rows; ++r) {
        t.pointers[r] = t.direct ? t.view.data + static_cast<std::size_t>(first + r) * t.view.width
                                 : t.temp.data() + static_cast<std::size_t>(r) * t.padded;
      }
    }
    JDIMENSION got = 0;
    if (!d.run([&](j_decompress_ptr c) { got = jpeg_read_raw_data(c, arrays.data(), imcuRows); })) {
      return d.error();
    }
    if (got == 0)
      return makeError(ErrorKind::kEndOfData,
                       kEof);  // a memory source never suspends; be safe anyway
    for (std::size_t i = 0; i < planes.size(); ++i) {
      PlaneTarget& t = targets[i];
      if (t.direct) continue;
      int first = imcu * t.rows;
      int count = std::min(t.rows, t.view.height - first);
      for (int r = 0; r < count; ++r) {
        std::memcpy(t.view.data + static_cast<std::size_t>(first + r) * t.view.width,
                    t.temp.data() + static_cast<std::size_t>(r) * t.padded, t.view.width);
      }
    }
  }
  return std::nullopt;
}

// Reads converted scanlines straight into an interleaved buffer of `channels` samples a pixel.
MaybeError readScanlines(Decompressor& d, std::vector<std::uint8_t>& pix, int channels) {
  jpeg_decompress_struct& cinfo = d.cinfo();
  std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * channels;
  std::vector<JSAMPROW> rows(cinfo.output_height);
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = pix.data() + r * stride;
  while (cinfo.output_scanline < cinfo.output_height) {
    JDIMENSION got = 0;
    if (!d.run([&](j_decompress_ptr c) {
          got = jpeg_read_scanlines(c, rows.data() + c->output_scanline,
                                    c->output_height - c->output_scanline);
        })) {
      return d.error();
    }
    if (got == 0) return makeError(ErrorKind::kEndOfData, kEof);
  }
  return std::nullopt;
}

// Sets the output the plan asks for, on a decompressor whose header has been read.
void configure(jpeg_decompress_struct& cinfo, const Plan& plan) {
  cinfo.jpeg_color_space = plan.source;
  cinfo.dct_method = JDCT_ISLOW;
  switch (plan.kind) {
    case Kind::kGray:
    case Kind::kYCbCr:
      cinfo.raw_data_out = TRUE;
      cinfo.out_color_space = plan.source;
      break;
    case Kind::kRgb:
      cinfo.out_color_space = JCS_EXT_RGBA;  // copies R, G, B and sets alpha to 255
      break;
    case Kind::kCmyk:
      cinfo.out_color_space = JCS_CMYK;
      break;
  }
}

// Decodes one band file into its rows of the planes. False on any failure: the caller then
// decodes the whole file serially, which also gives the right error.
bool decodeBand(const std::vector<std::uint8_t>& file, int firstUnit, const Plan& plan,
                const jpeg_decompress_struct& whole, std::span<const PlaneView> planes) {
  Decompressor d;
  bool started = d.run([&](j_decompress_ptr c) {
    jpeg_create_decompress(c);
    jpeg_mem_src(c, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(c, TRUE);
    configure(*c, plan);
    jpeg_start_decompress(c);
  });
  if (!started) return false;
  jpeg_decompress_struct& cinfo = d.cinfo();
  if (cinfo.image_width != whole.image_width || cinfo.num_components != whole.num_components ||
      cinfo.max_v_samp_factor != whole.max_v_samp_factor) {
    return false;
  }
  std::array<PlaneView, 3> views;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const jpeg_component_info& comp = whole.comp_info[i];
    std::size_t firstRow = static_cast<std::size_t>(firstUnit) * comp.v_samp_factor * DCTSIZE;
    int rows = static_cast<int>(cinfo.comp_info[i].downsampled_height);
    if (firstRow + rows > static_cast<std::size_t>(planes[i].height)) return false;
    views[i] = {planes[i].data + firstRow * planes[i].width, planes[i].width, rows};
  }
  if (readRawPlanes(d, std::span(views).first(planes.size()))) return false;
  return d.run([](j_decompress_ptr c) { jpeg_finish_decompress(c); });
}

// Below this many pixels splitting costs more than it saves.
constexpr std::uint64_t kMinBandedPixels = 1 << 18;
constexpr int kBandsPerWorker = 2;

// Decodes a single-scan sequential file in bands on the pool and gives their number; 0 when it
// does not split (see splitIntoBands) or a band fails, with the planes to be written in full.
int decodeInBands(std::span<const std::uint8_t> data, const jpeg::MarkerLayout& layout,
                  const Plan& plan, const jpeg_decompress_struct& cinfo,
                  std::span<const PlaneView> planes, ComputePool& pool) {
  // On one thread the bands' extra walk of the codes is only more work.
  if (pool.threadCount() < 2 || cinfo.progressive_mode || cinfo.arith_code) return 0;
  if (static_cast<std::uint64_t>(cinfo.image_width) * cinfo.image_height < kMinBandedPixels)
    return 0;
  // One scan of all components, then EOI: nothing after the data that the bands would miss.
  if (layout.scanCount != 1 || cinfo.comps_in_scan != cinfo.num_components ||
      layout.scanDataEnd + 2 != layout.end || cinfo.blocks_in_MCU > jpeg::kMaxBlocksInMcu) {
    return 0;
  }

  jpeg::ScanGeometry g;
  g.height = static_cast<int>(cinfo.image_height);
  g.unitRows = cinfo.max_v_samp_factor * DCTSIZE;
  g.units = static_cast<int>(cinfo.total_iMCU_rows);
  g.mcusPerUnit = cinfo.MCUs_per_row;
  if (cinfo.comps_in_scan == 1) g.mcusPerUnit *= cinfo.cur_comp_info[0]->v_samp_factor;
  g.totalMcus = static_cast<std::uint64_t>(cinfo.MCUs_per_row) * cinfo.MCU_rows_in_scan;
  g.shape.components = cinfo.comps_in_scan;
  g.shape.blocksInMcu = cinfo.blocks_in_MCU;
  for (int b = 0; b < cinfo.blocks_in_MCU; ++b) g.shape.blockComponent[b] = cinfo.MCU_membership[b];

  // The tables the scan uses, as libjpeg holds them (its standard ones where the file has none).
  std::array<std::optional<jpeg::HuffmanTable>, 2 * NUM_HUFF_TBLS> tables;
  auto table = [&](bool dc, int n) -> const jpeg::HuffmanTable* {
    if (n < 0 || n >= NUM_HUFF_TBLS) return nullptr;
    const JHUFF_TBL* t = dc ? cinfo.dc_huff_tbl_ptrs[n] : cinfo.ac_huff_tbl_ptrs[n];
    if (t == nullptr) return nullptr;
    std::optional<jpeg::HuffmanTable>& slot = tables[(dc ? 0 : NUM_HUFF_TBLS) + n];
    if (!slot) {
      jpeg::HuffmanCodes codes;
      int symbols = 0;
      for (int l = 1; l <= 16; ++l) symbols += codes.counts[l] = t->bits[l];
      if (symbols > 256) return nullptr;
      codes.symbols.assign(t->huffval, t->huffval + symbols);
      // A DC symbol is a magnitude category, at most 15.
      if (dc &&
          std::any_of(codes.symbols.begin(), codes.symbols.end(), [](int v) { return v > 15; }))
        return nullptr;
      slot = jpeg::HuffmanTable::make(codes);
    }
    return slot ? &*slot : nullptr;
  };
  for (int c = 0; c < cinfo.comps_in_scan; ++c) {
    g.shape.dc[c] = table(true, cinfo.cur_comp_info[c]->dc_tbl_no);
    g.shape.ac[c] = table(false, cinfo.cur_comp_info[c]->ac_tbl_no);
    if (g.shape.dc[c] == nullptr || g.shape.ac[c] == nullptr) return 0;
  }

  int workers = static_cast<int>(pool.parallelism());
  std::optional<jpeg::BandSplit> split =
      jpeg::splitIntoBands(data, layout, g, kBandsPerWorker * workers, pool);
  if (!split) return 0;
  std::vector<char> ok(split->count(), 0);
  pool.parallelFor(split->count(), [&](std::size_t b) {
    std::vector<std::uint8_t> file;
    ok[b] = split->write(b, file) && decodeBand(file, split->cuts[b], plan, cinfo, planes);
  });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return 0;
  return static_cast<int>(split->count());
}

Decoded decodeWithLibrary(std::span<const std::uint8_t> data, const jpeg::MarkerLayout& layout,
                          const Plan& plan, ComputePool& pool, int& bandsUsed) {
  if (pool.abandoned()) return failed(makeError(ErrorKind::kUnsupported, kAbandonedText));
  Decompressor d(&pool);
  bool headerRead = d.run([&](j_decompress_ptr c) {
    jpeg_create_decompress(c);
    d.watchProgress();
    jpeg_mem_src(c, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(c, TRUE);
  });
  if (!headerRead) return failed(d.error());

  jpeg_decompress_struct& cinfo = d.cinfo();
  if (static_cast<int>(cinfo.image_width) != layout.width ||
      static_cast<int>(cinfo.image_height) != layout.height ||
      cinfo.num_components != static_cast<int>(layout.components.size())) {
    return failed(makeError(ErrorKind::kInvalidInput,
                            std::string(kInvalid) + "frame header changed while reading"));
  }
  configure(cinfo, plan);
  if (!d.run([](j_decompress_ptr c) { jpeg_start_decompress(c); })) return failed(d.error());

  const int width = layout.width, height = layout.height;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  Image image;
  MaybeError error;
  // Every sample below is written by the decode, so reused buffers need no clearing.
  BufferPool& pool8 = BufferPool::shared();
  // Raw planes: in bands on the pool where the scan splits, else serially.
  auto readPlanes = [&](std::span<const PlaneView> planes) -> MaybeError {
    if ((bandsUsed = decodeInBands(data, layout, plan, cinfo, planes, pool)) > 0)
      return std::nullopt;
    return readRawPlanes(d, planes);
  };
  switch (plan.kind) {
    case Kind::kGray: {
      Gray8 g{width, height, pool8.take(pixels)};
      std::array<PlaneView, 1> planes{{{g.pix.data(), width, height}}};
      if ((error = readPlanes(planes))) return failed(*error);
      image = std::move(g);
      break;
    }
    case Kind::kYCbCr: {
      YCbCr y{width, height, plan.ratio, {}, {}, {}};
      int cw = y.chromaWidth(), ch = y.chromaHeight();
      std::size_t chroma = static_cast<std::size_t>(cw) * ch;
      y.y = pool8.take(pixels);
      y.cb = pool8.take(chroma);
      y.cr = pool8.take(chroma);
      std::array<PlaneView, 3> planes{
          {{y.y.data(), width, height}, {y.cb.data(), cw, ch}, {y.cr.data(), cw, ch}}};
      if ((error = readPlanes(planes))) return failed(*error);
      image = std::move(y);
      break;
    }
    case Kind::kRgb: {
      RGBA8 rgba{width, height, true, pool8.take(pixels * 4)};
      error = readScanlines(d, rgba.pix, 4);
      image = std::move(rgba);
      break;
    }
    case Kind::kCmyk: {
      CMYK cmyk{width, height, pool8.take(pixels * 4)};
      error = readScanlines(d, cmyk.pix, 4);
      // Adobe writers store 255 - ink; our CMYK holds ink amounts.
      if (!error) {
        for (std::uint8_t& v : cmyk.pix) v = static_cast<std::uint8_t>(255 - v);
      }
      image = std::move(cmyk);
      break;
    }
  }
  if (error) return failed(*error);
  // After a banded decode the whole-file decompressor read no data: finishing would only
  // look for the EOI that the marker walk already found.
  // (Raw reads count whole iMCU rows, so output_scanline may pass output_height.)
  if (bandsUsed == 0 && !d.run([](j_decompress_ptr c) { jpeg_finish_decompress(c); }))
    return failed(d.error());
  return {std::move(image), std::nullopt};
}

}  // namespace

Decoded decodeJpeg(std::span<const std::uint8_t> data) {
  return decodeJpeg(data, ComputePool::shared());
}

Decoded decodeJpeg(std::span<const std::uint8_t> data, ComputePool& pool, int* bands) {
  int unused = 0;
  int& bandsUsed = bands != nullptr ? *bands : unused;
  bandsUsed = 0;
  jpeg::MarkerLayout layout;
  if (MaybeError e = jpeg::scanMarkers(data, layout)) return failed(*e);
  Plan plan;
  if (MaybeError e = choosePlan(layout, plan)) return failed(*e);
  if (layout.width == 0 || layout.height == 0) {
    return {emptyImage(plan, layout.width, layout.height), std::nullopt};
  }
  if (static_cast<std::uint64_t>(layout.width) * layout.height > kMaxPixels) {
    return failed(unsupported("image of " + std::to_string(layout.width) + "x" +
                              std::to_string(layout.height) + " pixels is too large"));
  }
  return decodeWithLibrary(data.first(layout.end), layout, plan, pool, bandsUsed);
}

}  // namespace img
