// PNG decoding of arbitrary bytes: no sanitizer report, libpng's pixels wherever libpng also
// decodes the file, and the header pre-read's size for every decoded file.
#include "png_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::checkPng(fuzz::bytes(data, size));
  return 0;
}
