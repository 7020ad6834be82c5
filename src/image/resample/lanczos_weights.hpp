// The Lanczos-3 kernel and the per-axis weight tables the resampler's passes read.
#pragma once

#include <cstdint>
#include <vector>

namespace img {

// Fixed-point scale of the 8-bit weights: 14 bits keep a 255 sample times a weight sum in int32
// and every weight in int16.
inline constexpr int kWeightBits = 14;
inline constexpr int kWeightOne = 1 << kWeightBits;

// k(x) = sinc(x) sinc(x / 3) inside (-3, 3), 0 outside.
double lanczos3(double x);

// Weights of one axis: target sample i is the sum over t < taps of
// weight(i, t) * stored[start[i] + t]. Every row of weights holds exactly `taps` entries (zero
// padded), so the pixel loops run a fixed count.
struct WeightTable {
  int taps = 0;
  std::vector<int> start;           // one per target sample
  std::vector<float> weights;       // target * taps, normalised to sum 1
  std::vector<std::int16_t> fixed;  // the same in kWeightBits fixed point, summing to kWeightOne
};

// Builds the table for an axis of srcLen source pixels resampled to dstLen with `scale` source
// pixels per target pixel. Source pixel j is read from stored sample clamp(j) / blockDiv, which
// folds both the edge rule (positions outside take the edge pixel) and the repetition of
// subsampled chroma over its block into the weights. taps is rounded up to a multiple of
// tapAlign; when the stored axis has at least `taps` samples, start[i] + taps never passes its
// end.
WeightTable buildWeights(int srcLen, int dstLen, double scale, int blockDiv, int tapAlign);

}  // namespace img
