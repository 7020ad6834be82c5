// Streaming JPEG encoding: libjpeg's own coder on the calling thread, or bands on a pool; both
// through the one-DQT/one-DHT header filter.
#include "image/jpeg/jpeg_encoder.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/jpeg/jpeg_compressor.hpp"
#include "image/jpeg/jpeg_encode_bands.hpp"
#include "image/jpeg/jpeg_segment_merger.hpp"
#include "image/jpeg/jpeg_source.hpp"
#include "image/limits.hpp"

namespace img {

namespace {

// Below this many pixels the bands' set-up costs more than the threads save.
constexpr long long kParallelMinPixels = 512 * 512;

constexpr char kTooLarge[] = "jpeg: image is too large to encode";
constexpr char kEmpty[] = "jpeg: image has no pixels";
constexpr char kIncomplete[] = "jpeg: image data is incomplete";
constexpr char kSinkFailed[] = "jpeg: output failed";

}  // namespace

// Holds one stream's state for both coding paths. prepare() either refuses the image or picks a
// path for the stream's whole life: `bands` is filled for the pool, `scratch` and `cinfo` serve
// the calling thread. The paths share `merger`, `error` and `done`.
struct JpegStream::Impl {
  Impl(const Image& image, ByteSink sink, JpegWorkers workers)
      : image(image), sink(std::move(sink)), workers(workers) {}
  ~Impl() {
    // A stream dropped halfway still owns libjpeg's memory; after a finish or a failure `created`
    // is already false, so nothing is destroyed here.
    if (created) jpeg_destroy_compress(&cinfo);
  }

  void prepare();
  JpegSegmentMerger::Options mergerOptions(const std::vector<std::uint8_t>& chromaDqt) const;
  void deliver(const std::uint8_t* data, std::size_t size);

  // libjpeg's own coder, on this thread.
  void setup();
  void advance(int rows);
  void fail();
  static Impl& owner(j_compress_ptr cinfo) { return *static_cast<Impl*>(cinfo->client_data); }
  static void initDestination(j_compress_ptr cinfo);
  static boolean emptyOutputBuffer(j_compress_ptr cinfo);
  static void termDestination(j_compress_ptr cinfo);

  // Bands on the pool.
  void advanceBands(int rows);

  const Image& image;
  ByteSink sink;
  JpegWorkers workers;
  MaybeError error;
  bool done = false, started = false, created = false, sinkFailed = false;
  jpeg::Source source;
  jpeg::Layout layout;
  std::vector<jpeg::PlaneScratch> scratch;
  std::optional<jpeg::BandCoder> bands;
  jpeg_compress_struct cinfo{};
  jpeg::ErrorManager errors{};
  jpeg_destination_mgr destination{};
  std::array<std::uint8_t, kJpegPieceBytes> buffer{};
  // Made late, because its options need the chrominance table, which neither path has before its
  // first step.
  std::optional<JpegSegmentMerger> merger;
};

void JpegStream::Impl::prepare() {
  int w = width(image), h = height(image);
  if (w <= 0 || h <= 0) {
    error = makeError(ErrorKind::kInvalidInput, kEmpty);
  } else if (w > kMaxJpegSide || h > kMaxJpegSide) {
    error = makeError(ErrorKind::kLimit, kTooLarge);
  } else {
    source = jpeg::makeSource(image);
    if (!source.ok) {
      error = makeError(ErrorKind::kInvalidInput, kIncomplete);
    } else if (!jpeg::chooseLayout(source, w, h, layout)) {
      error = makeError(ErrorKind::kLimit, kTooLarge);
    }
  }
  // A refused image counts as finished, so step() returns at once and the sink is never called.
  if (error) {
    done = true;
    return;
  }
  // A positive bandRows forces bands even for a tiny image or a one-thread pool. Otherwise 512 by
  // 512 (262144 pixels) qualifies and 512 by 511 (261632) does not. The product is widened first
  // because 65535 by 65535 overflows an int.
  bool parallel = workers.pool != nullptr &&
                  (workers.bandRows > 0 || (workers.pool->threadCount() > 1 &&
                                            static_cast<long long>(w) * h >= kParallelMinPixels));
  if (parallel) {
    // The coder keeps references to `source` and `layout`. Both are declared before `bands`, so
    // they are destroyed after it.
    bands.emplace(source, layout, *workers.pool, workers.bandRows);
  } else {
    scratch = jpeg::makeScratch(source, layout);
  }
}

JpegSegmentMerger::Options JpegStream::Impl::mergerOptions(
    const std::vector<std::uint8_t>& chromaDqt) const {
  JpegSegmentMerger::Options options;
  // The image's own size, which can differ from the coded size given to libjpeg when the layout is
  // folded.
  options.frameWidth = width(image);
  options.frameHeight = height(image);
  if (source.gray) options.extraDqt = chromaDqt;
  return options;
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
  cinfo->dest->next_output_byte = self.buffer.data();
  cinfo->dest->free_in_buffer = self.buffer.size();
  // TRUE means the buffer was emptied; FALSE would make libjpeg suspend.
  return TRUE;
}

void JpegStream::Impl::termDestination(j_compress_ptr cinfo) {
  Impl& self = owner(cinfo);
  // The last piece is just the filled part: with 4000 of 4096 bytes free, 96 are delivered.
  self.deliver(self.buffer.data(), self.buffer.size() - cinfo->dest->free_in_buffer);
}

void JpegStream::Impl::deliver(const std::uint8_t* data, std::size_t size) {
  // The flag carries the failure out of the handler, so the exception is destroyed before the
  // jump; jumping from inside the catch would skip that.
  bool ok = true;
  try {
    merger->write(data, size);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    // Exceptions must not unwind through libjpeg's C frames: fail the stream instead.
    sinkFailed = true;
    std::longjmp(errors.jump, 1);
  }
}

// Objects with destructors must not be alive across the libjpeg calls here: an error jumps
// straight back to step().
void JpegStream::Impl::setup() {
  // Comes first because creating the compressor can already report an error.
  jpeg::installErrors(cinfo, errors);
  created = true;  // destroying a zeroed or half-made struct is safe
  jpeg_create_compress(&cinfo);
  // The destination callbacks find this object through client_data, so it must be set before
  // jpeg_start_compress, which calls initDestination.
  cinfo.client_data = this;
  destination.init_destination = initDestination;
  destination.empty_output_buffer = emptyOutputBuffer;
  destination.term_destination = termDestination;
  cinfo.dest = &destination;
  jpeg::configure(cinfo, source, layout.codedWidth(), layout.codedHeight());
  jpeg::ChromaDqt chroma = jpeg::chromaDqtEntry(cinfo);
  // The merger must exist before libjpeg flushes its buffer. The temporary vector dies at the end
  // of this statement, before the next call that can jump.
  merger.emplace(std::move(sink), mergerOptions({chroma.begin(), chroma.end()}));
  jpeg_start_compress(&cinfo, TRUE);
}

void JpegStream::Impl::advance(int rows) {
  if (!started) {
    setup();
    started = true;
  }
  const int codedHeight = static_cast<int>(cinfo.image_height);
  // The budget counts pixels, since a coded row may be wider than an image row: 16 rows of width
  // 1000 give 16000, spent after 8 coded rows of 2000. A `rows` of zero or less counts as one, so
  // each step advances.
  long long budget = static_cast<long long>(std::max(rows, 1)) * width(image);
  while (static_cast<int>(cinfo.next_scanline) < codedHeight && budget > 0) {
    int y0 = static_cast<int>(cinfo.next_scanline);
    jpeg::writeBatch(cinfo, source, scratch, layout, y0, codedHeight);
    budget -=
        static_cast<long long>(static_cast<int>(cinfo.next_scanline) - y0) * layout.codedWidth();
  }
  if (static_cast<int>(cinfo.next_scanline) >= codedHeight) {
    // Finishing flushes through termDestination and can still fail, so `created` stays true until
    // the destroy below.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    created = false;
    done = true;
  }
}

void JpegStream::Impl::fail() {
  // Tested first because deliver() jumps without libjpeg raising an error, so there is no library
  // message to report.
  if (sinkFailed) {
    error = makeError(ErrorKind::kSystem, kSinkFailed);
  } else {
    error = makeError(ErrorKind::kUnsupported, "jpeg: " + jpeg::errorText(cinfo));
  }
  jpeg_destroy_compress(&cinfo);
  created = false;
  done = true;
}

void JpegStream::Impl::advanceBands(int rows) {
  // The step's rows as whole coded MCU rows: the coded layout may be folded.
  long long pixels = static_cast<long long>(std::max(rows, 1)) * width(image);
  // Pixels in one coded MCU row. The division below rounds up: 40000 pixels at 16128 per row give
  // 3 rows. The cap keeps the result within int.
  long long perRow = static_cast<long long>(layout.codedWidth()) * layout.unit;
  int mcuRows =
      static_cast<int>(std::min<long long>((pixels + perRow - 1) / perRow, layout.codedMcuRows()));
  ByteSink out = [this](const std::uint8_t* data, std::size_t size) {
    // The first bytes are the header, and chromaDqt() is set with it. Calls come one at a time, so
    // this needs no lock.
    if (!merger) merger.emplace(std::move(sink), mergerOptions(bands->chromaDqt()));
    merger->write(data, size);
  };
  try {
    done = bands->codeRows(mcuRows, out);
  } catch (...) {
    error = makeError(ErrorKind::kSystem, kSinkFailed);
    done = true;
    return;
  }
  // codeRows also returns true on failure, so the error has to be copied to tell that from a
  // finished scan.
  if (bands->error()) error = bands->error();
}

JpegStream::JpegStream(const Image& image, ByteSink sink, JpegWorkers workers)
    : impl_(std::make_unique<Impl>(image, std::move(sink), workers)) {
  impl_->prepare();
}

JpegStream::~JpegStream() = default;

const MaybeError& JpegStream::error() const { return impl_->error; }

// The jump target is set anew in each call, because it is valid only while this frame is live.
bool JpegStream::step(int rows) {
  Impl& self = *impl_;
  if (self.done) return true;
  if (self.bands) {
    self.advanceBands(rows);
    return self.done;
  }
  // Every libjpeg call happens below; its errors land here. advance() keeps no locals that
  // need destroying, so the jump skips nothing.
  if (setjmp(self.errors.jump) != 0) {
    self.fail();
    return true;
  }
  self.advance(rows);
  return self.done;
}

MaybeError encodeJpeg(const Image& image, const ByteSink& sink, JpegWorkers workers) {
  JpegStream stream(image, sink, workers);
  // 1 << 20 rows exceeds the tallest accepted image, so few steps are needed; a refused image ends
  // the loop on its first test.
  while (!stream.step(1 << 20)) {
  }
  return stream.error();
}

}  // namespace img
