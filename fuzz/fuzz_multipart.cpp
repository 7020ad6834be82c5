// The multipart parser fed one body whole and in pieces the fuzzer chooses: the same parts and
// the same error either way, the same error again after a failure, and no empty data pieces.
// Input: 4 bytes that seed the piece sizes, the boundary up to the first "\n", then the body.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "http/multipart.hpp"
#include "part_trace.hpp"

namespace {

// The trace of a run; an empty data piece is a finding.
class TraceSink : public PartTrace {
 protected:
  void emptyPiece() override { FUZZ_CHECK(false, "an empty data piece"); }
};

// Feeds the body in pieces of the given sizes (repeated; 0 means the rest), then finishes.
std::string run(std::string_view boundary, std::string_view body,
                const std::vector<std::size_t>& sizes) {
  TraceSink sink;
  http::MultipartParser parser(boundary, sink);
  MaybeError error;
  std::size_t at = 0;
  for (std::size_t k = 0; !error && at < body.size(); ++k) {
    std::size_t n =
        sizes.empty() || sizes[k % sizes.size()] == 0 ? body.size() - at : sizes[k % sizes.size()];
    error = parser.feed(body.substr(at, n));
    at += std::min(n, body.size() - at);
  }
  if (!error) error = parser.finish();
  if (error) {
    // A failed parser keeps failing with the same text.
    MaybeError again = parser.feed("--");
    FUZZ_CHECK(again && again->text == error->text, "a different error after a failure");
    MaybeError atEnd = parser.finish();
    FUZZ_CHECK(atEnd && atEnd->text == error->text, "a different error after a failure");
    sink.trace += "!" + error->text;
  }
  return sink.trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t seed =
      std::uint32_t(data[0]) | data[1] << 8 | data[2] << 16 | std::uint32_t(data[3]) << 24;
  std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos || newline == 0 || newline > 70) return 0;
  std::string_view boundary = text.substr(0, newline);
  std::string_view body = text.substr(newline + 1);

  std::string whole = run(boundary, body, {});
  // Piece sizes from the seed: a small xorshift walk over 1..64, some pieces of one byte.
  std::vector<std::size_t> sizes;
  std::uint32_t x = seed | 1;
  for (int k = 0; k < 16; ++k) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sizes.push_back(x % 4 == 0 ? 1 : 1 + x % 64);
  }
  std::string pieces = run(boundary, body, sizes);
  FUZZ_CHECK(pieces == whole, "\nwhole:  " + whole + "\npieces: " + pieces);
  if (body.size() <= 512) {
    std::string bytewise = run(boundary, body, {1});
    FUZZ_CHECK(bytewise == whole, "\nwhole:    " + whole + "\nbytewise: " + bytewise);
  }
  return 0;
}
