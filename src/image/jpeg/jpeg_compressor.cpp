// The one set of libjpeg compression parameters.
#include "image/jpeg/jpeg_compressor.hpp"

#include <array>

#include "image/jpeg/jpeg_zigzag.hpp"

namespace img::jpeg {

// Parameters are set in the order libjpeg needs: the input format first, because jpeg_set_defaults
// reads in_color_space, then the defaults, then the overrides, which those calls would otherwise
// reset.
void configure(jpeg_compress_struct& cinfo, const Source& source, int codedWidth, int codedHeight) {
  cinfo.image_width = static_cast<JDIMENSION>(codedWidth);
  cinfo.image_height = static_cast<JDIMENSION>(codedHeight);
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
  // jpeg_set_colorspace turns this flag on for both grey and YCbCr, so it must be cleared after
  // that call.
  cinfo.write_JFIF_header = FALSE;
  cinfo.write_Adobe_marker = FALSE;
  cinfo.raw_data_in = source.raw ? TRUE : FALSE;
  if (!source.gray) {
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c)
      cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  }
}

ChromaDqt chromaDqtEntry(const jpeg_compress_struct& cinfo) {
  const JQUANT_TBL* chroma = cinfo.quant_tbl_ptrs[1];
  // High nibble 0 marks 8-bit entries, low nibble 1 is the table id.
  ChromaDqt entry{0x01};
  // quantval is in natural order, hence the kZigZag lookup; configure's TRUE for jpeg_set_quality
  // caps entries at 255, so they fit a byte.
  for (int k = 0; k < 64; ++k)
    entry[k + 1] = static_cast<std::uint8_t>(chroma->quantval[kZigZag[k]]);
  return entry;
}

std::string errorText(jpeg_compress_struct& cinfo) {
  char message[JMSG_LENGTH_MAX] = {};
  (*cinfo.err->format_message)(reinterpret_cast<j_common_ptr>(&cinfo), message);
  return message;
}

}  // namespace img::jpeg
