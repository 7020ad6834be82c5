// A libjpeg compressor set up as every stream of ours is coded, with errors that jump back.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "image/jpeg/jpeg_errors.hpp"
#include "image/jpeg/jpeg_source.hpp"

namespace img::jpeg {

inline constexpr int kQuality = 75;

// After jpeg_create_compress and before jpeg_start_compress: a frame of codedWidth x
// codedHeight, baseline, quality 75, standard Huffman tables, no restart interval, no JFIF or
// Adobe marker, Y at 2x2 and chroma at 1x1 (or grey alone), sources fed as `source` says.
void configure(jpeg_compress_struct& cinfo, const Source& source, int codedWidth, int codedHeight);

using ChromaDqt = std::array<std::uint8_t, 65>;

// The chrominance quantization table as a DQT entry (id byte, 64 entries in zig-zag order):
// libjpeg writes only the tables in use, and a grey stream carries this one all the same.
ChromaDqt chromaDqtEntry(const jpeg_compress_struct& cinfo);

// libjpeg's message for its last error.
std::string errorText(jpeg_compress_struct& cinfo);

}  // namespace img::jpeg
