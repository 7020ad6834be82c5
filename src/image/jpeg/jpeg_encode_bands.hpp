// Parallel coding of a JPEG scan: bands of MCU rows on a pool, joined into the serial bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/compute_pool.hpp"
#include "base/error.hpp"
#include "image/jpeg/jpeg_encoder.hpp"
#include "image/jpeg/jpeg_source.hpp"

namespace img::jpeg {

struct Band;

// Codes a scan in windows of bands. libjpeg codes each band as a stream of its own, with a
// compressor of its own; a hook on its MCU coder keeps each band's first MCU for the join,
// where our coder codes it against the last DC of the band before. Each band's bit string is
// then stuffed from the bit where the one before ended, and passed on as soon as it and every
// band before it are coded. With the standard tables a block's codes depend only on the block
// and the DC before it, so the stream is byte for byte what libjpeg's serial coder writes.
class BandCoder {
 public:
  // `source` and `layout` must outlive the coder. bandRows is in coded MCU rows; 0 chooses.
  BandCoder(const Source& source, const Layout& layout, ComputePool& pool, int bandRows);
  ~BandCoder();
  BandCoder(const BandCoder&) = delete;
  BandCoder& operator=(const BandCoder&) = delete;

  // Codes the next `mcuRows` coded MCU rows (at least one) and passes their bytes to `out`:
  // first libjpeg's header (SOI to SOS, one table per segment), and after the last rows the
  // final byte and EOI. `out` is called on the pool's threads, one call at a time, in order.
  // Returns true when the scan is finished or failed; `out` may throw, and that is rethrown.
  bool codeRows(int mcuRows, const ByteSink& out);

  // libjpeg's failure in any band, as "jpeg: " and its message.
  const MaybeError& error() const { return error_; }

  // The chrominance DQT entry libjpeg left out of a grey header; set with the header.
  const std::vector<std::uint8_t>& chromaDqt() const { return chromaDqt_; }

 private:
  struct Tail {
    std::uint32_t bits = 0;  // the scan's bits since its last whole byte
    int count = 0;
  };
  // The tail after `count` more bits, read from bit `from` of `bits`.
  static Tail append(Tail t, const std::uint8_t* bits, std::uint64_t from, std::uint64_t count);
  static const std::uint8_t* scanOf(const Band& band);

  void prepare(std::size_t count, int size, int rows);
  void codeBand(Band& band);
  void join(Band& band);
  void stuff(Band& band, bool last);

  const Source& source_;
  const Layout& layout_;
  ComputePool& pool_;
  int bandRows_;
  int nextRow_ = 0;
  std::vector<std::unique_ptr<Band>> bands_;
  Tail tail_;
  std::array<int, 3> predictors_{};
  MaybeError error_;
  std::vector<std::uint8_t> chromaDqt_;
};

}  // namespace img::jpeg
