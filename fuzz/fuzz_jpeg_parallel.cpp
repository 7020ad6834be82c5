// Fuzzes the banded JPEG decode against the serial one: for any input both give the same
// error or the same planes. Seed it with large sequential JPEGs (at least 512 x 512, with and
// without restart markers): smaller images are always decoded whole.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/compute_pool.hpp"
#include "image/jpeg/jpeg_decoder.hpp"

namespace {

struct Outcome {
  std::string error;
  std::vector<std::vector<std::uint8_t>> planes;
  bool operator==(const Outcome&) const = default;
};

Outcome decode(std::span<const std::uint8_t> data, ComputePool& pool) {
  img::Decoded d = img::decodeJpeg(data, pool);
  Outcome o;
  if (d.error) o.error = d.error->text;
  if (d.value) {
    if (auto* y = std::get_if<img::YCbCr>(&*d.value)) o.planes = {y->y, y->cb, y->cr};
    if (auto* g = std::get_if<img::Gray8>(&*d.value)) o.planes = {g->pix};
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ComputePool serial(0), parallel(3);
  std::span<const std::uint8_t> bytes(data, size);
  if (!(decode(bytes, serial) == decode(bytes, parallel))) std::abort();
  return 0;
}
