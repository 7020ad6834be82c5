// JPEG decoding of arbitrary bytes: no sanitizer report, the library's own samples wherever it
// reads the file cleanly, and nothing accepted that the refusal rules refuse.
#include "jpeg_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::checkJpeg(fuzz::bytes(data, size));
  return 0;
}
