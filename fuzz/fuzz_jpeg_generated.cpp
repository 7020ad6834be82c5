// JPEG files written by libjpeg-turbo in-process with settings from the fuzzer's bytes (every
// sampling factor, odd and wide sizes, progressive mode, restarts, arithmetic coding, colour
// markers), then edited byte by byte; each goes through the same checks as fuzz_jpeg.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "jpeg_check.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Settings {
  int kind = 0;  // 0 grey, 1 YCbCr, 2 RGB, 3 CMYK, 4 YCCK
  int width = 1, height = 1;
  int h[4] = {1, 1, 1, 1}, v[4] = {1, 1, 1, 1};
  int quality = 75;
  bool progressive = false, optimize = false, arithmetic = false, jfif = true, adobe = false;
  bool rgbIds = false;
  int restartInterval = 0, restartRows = 0;
};

// Writes the file; empty when the library refuses the settings (too many blocks per MCU).
Bytes writeJpeg(const Settings& s, const Bytes& pixels) {
  jpeg_compress_struct cinfo{};
  fuzz::JpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = fuzz::jpegLeave;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &outSize);
  static constexpr J_COLOR_SPACE kInput[] = {JCS_GRAYSCALE, JCS_RGB, JCS_RGB, JCS_CMYK, JCS_CMYK};
  static constexpr J_COLOR_SPACE kFile[] = {JCS_GRAYSCALE, JCS_YCbCr, JCS_RGB, JCS_CMYK, JCS_YCCK};
  static constexpr int kChannels[] = {1, 3, 3, 4, 4};
  cinfo.image_width = static_cast<JDIMENSION>(s.width);
  cinfo.image_height = static_cast<JDIMENSION>(s.height);
  cinfo.input_components = kChannels[s.kind];
  cinfo.in_color_space = kInput[s.kind];
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, kFile[s.kind]);
  jpeg_set_quality(&cinfo, s.quality, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = s.h[c];
    cinfo.comp_info[c].v_samp_factor = s.v[c];
    if (s.rgbIds && cinfo.num_components == 3) cinfo.comp_info[c].component_id = "RGB"[c];
  }
  cinfo.write_JFIF_header = s.jfif;
  cinfo.write_Adobe_marker = s.adobe;
  cinfo.optimize_coding = s.optimize;
  cinfo.arith_code = s.arithmetic;
  cinfo.restart_interval = static_cast<unsigned>(s.restartInterval);
  cinfo.restart_in_rows = s.restartRows;
  cinfo.dct_method = JDCT_ISLOW;
  if (s.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::size_t stride = std::size_t(s.width) * kChannels[s.kind];
  Bytes row(stride);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (std::size_t i = 0; i < stride; ++i) {
      std::size_t at = std::size_t(cinfo.next_scanline) * stride + i;
      row[i] = pixels.empty() ? static_cast<std::uint8_t>(at * 5) : pixels[at % pixels.size()];
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  Bytes file(out, out + outSize);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Settings s;
  s.kind = in.ConsumeIntegralInRange<int>(0, 4);
  bool wide = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  s.width = wide ? in.ConsumeIntegralInRange<int>(1, 2500) : in.ConsumeIntegralInRange<int>(1, 70);
  s.height = wide ? in.ConsumeIntegralInRange<int>(1, 3) : in.ConsumeIntegralInRange<int>(1, 70);
  // The luma factors of the six ratios mostly, any factors now and then.
  static constexpr int kLuma[][2] = {{1, 1}, {2, 1}, {2, 2}, {1, 2}, {4, 1}, {4, 2}};
  int ratio = in.ConsumeIntegralInRange<int>(0, 5);
  s.h[0] = kLuma[ratio][0];
  s.v[0] = kLuma[ratio][1];
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    for (int c = 0; c < 4; ++c) {
      s.h[c] = in.ConsumeIntegralInRange<int>(1, 4);
      s.v[c] = in.ConsumeIntegralInRange<int>(1, 4);
    }
  }
  s.quality = in.ConsumeIntegralInRange<int>(1, 100);
  s.progressive = in.ConsumeBool();
  s.optimize = in.ConsumeBool();
  s.arithmetic = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  s.jfif = in.ConsumeBool();
  s.adobe = in.ConsumeBool();
  s.rgbIds = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  int restarts = in.ConsumeIntegralInRange<int>(0, 3);
  if (restarts == 1) s.restartInterval = in.ConsumeIntegralInRange<int>(1, 20);
  if (restarts == 2) s.restartRows = in.ConsumeIntegralInRange<int>(1, 3);

  // Byte edits after writing: offsets as fractions of the file, so they land in any part of it.
  struct Edit {
    std::uint16_t where;
    std::uint8_t value;
    int op;  // 0 replace, 1 insert, 2 delete, 3 cut the file there, 4 cut and close with EOI
  };
  std::vector<Edit> edits(in.ConsumeIntegralInRange<int>(0, 3));
  for (Edit& e : edits) {
    e.where = in.ConsumeIntegral<std::uint16_t>();
    e.value = in.ConsumeIntegral<std::uint8_t>();
    e.op = in.ConsumeIntegralInRange<int>(0, 4);
  }
  Bytes pixels = in.ConsumeRemainingBytes<std::uint8_t>();

  Bytes file = writeJpeg(s, pixels);
  if (file.empty()) return 0;
  for (const Edit& e : edits) {
    if (file.empty()) break;
    std::size_t at = std::size_t(e.where) * file.size() / 65536;
    switch (e.op) {
      case 0:
        file[at] = e.value;
        break;
      case 1:
        file.insert(file.begin() + at, e.value);
        break;
      case 2:
        file.erase(file.begin() + at);
        break;
      case 3:
        file.resize(at);
        break;
      default:
        file.resize(at);
        file.insert(file.end(), {0xFF, 0xD9});
        break;
    }
  }
  fuzz::checkJpeg(file);
  return 0;
}
