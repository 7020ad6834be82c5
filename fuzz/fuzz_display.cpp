// The display chain on small images: decode by name, encode as JPEG. The JPEG must decode
// through libjpeg-turbo at the image's size with one component for 8-bit grey and three for
// everything else, and through our decoder as the library reads it.
#include "chain_input.hpp"
#include "image/jpeg/jpeg_encoder.hpp"
#include "jpeg_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<fuzz::ChainInput> in = fuzz::chainInput(data, size);
  if (!in) return 0;
  img::Decoded decoded = dataToImage(in->file, in->name);
  if (!decoded.value) return 0;
  const img::Image& image = *decoded.value;
  int w = img::width(image), h = img::height(image);
  std::vector<std::uint8_t> jpeg;
  MaybeError error = img::encodeJpeg(
      image, [&](const std::uint8_t* p, std::size_t n) { jpeg.insert(jpeg.end(), p, p + n); });
  if (w == 0 || h == 0) {
    FUZZ_CHECK(error && jpeg.empty(), "an image without pixels must be refused");
    return 0;
  }
  FUZZ_CHECK(!error, error->text);

  jpeg_decompress_struct cinfo{};
  fuzz::JpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = fuzz::jpegLeave;
  err.pub.emit_message = fuzz::jpegMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    FUZZ_CHECK(false, "libjpeg-turbo cannot read our JPEG");
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  int components = std::holds_alternative<img::Gray8>(image) ? 1 : 3;
  FUZZ_CHECK(int(cinfo.image_width) == w && int(cinfo.image_height) == h);
  FUZZ_CHECK(cinfo.num_components == components);
  FUZZ_CHECK(!cinfo.progressive_mode && !cinfo.arith_code && cinfo.data_precision == 8);
  jpeg_start_decompress(&cinfo);
  std::vector<std::uint8_t> row(std::size_t(cinfo.output_width) * cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW p = row.data();
    jpeg_read_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);

  fuzz::checkJpeg(jpeg);
  img::Decoded back = img::decodeJpeg(jpeg);
  FUZZ_CHECK(back.value && img::width(*back.value) == w && img::height(*back.value) == h);
  return 0;
}
