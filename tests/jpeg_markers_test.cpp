// Tests of the end of entropy-coded data: the vector walk against the plain one from every start
// on streams dense with what stops or does not stop it.
#include "image/jpeg/jpeg_markers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace img::jpeg {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

// Every start on the stream, and the stream cut after each of its bytes.
void expectSameEnds(const std::vector<std::uint8_t>& stream, const std::string& name) {
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::span<const std::uint8_t> data(stream.data(), cut);
    for (std::size_t pos = 0; pos <= cut; ++pos)
      ASSERT_EQ(entropyDataEnd(data, pos), entropyDataEndPlain(data, pos))
          << name << ": " << cut << " bytes from " << pos;
  }
}

TEST(EntropyDataEnd, KnownStreamsEndWhereTheyShould) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::size_t end;
  };
  std::vector<std::uint8_t> stuffed(40, 0x12);
  for (std::size_t i = 0; i + 1 < stuffed.size(); i += 5) stuffed[i] = 0xFF, stuffed[i + 1] = 0;
  std::vector<std::uint8_t> stuffedThenEoi = stuffed;
  stuffedThenEoi.insert(stuffedThenEoi.end(), {0xFF, 0xD9});
  std::vector<std::uint8_t> lateFill(33, 0x40);
  lateFill.insert(lateFill.end(), {0xFF, 0xFF, 0xFF, 0xD9, 1, 2});
  const Case cases[] = {
      {"no marker", bytes({1, 2, 3}), 3},
      {"a marker first", bytes({0xFF, 0xD9}), 0},
      {"stuffed zeros, then EOI past a vector step", stuffedThenEoi, 40},
      {"only stuffed zeros", stuffed, 40},
      {"a restart stays in the scan", bytes({1, 0xFF, 0xD3, 2, 0xFF, 0xC4}), 4},
      {"fill bytes count from the first", lateFill, 33},
      {"fill bytes before a stuffed zero", bytes({0xFF, 0xFF, 0x00, 5, 0xFF, 0xDA}), 4},
      {"a 0xFF last", bytes({1, 2, 0xFF}), 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entropyDataEnd(c.stream, 0), c.end) << c.name;
    EXPECT_EQ(entropyDataEndPlain(c.stream, 0), c.end) << c.name;
    expectSameEnds(c.stream, c.name);
  }
}

TEST(EntropyDataEnd, VectorWalkMatchesThePlainOneOnDenseStreams) {
  // Mostly 0xFF and what may follow one, so that stops fall at every place in a vector step.
  const std::uint8_t alphabet[] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xD0, 0xD7,
                                   0xD8, 0xD9, 0xC4, 0x01, 0x7F, 0xFE, 0x80};
  std::mt19937 rng(4);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::uint8_t> stream(static_cast<std::size_t>(1 + rng() % 70));
    for (auto& b : stream) b = alphabet[rng() % std::size(alphabet)];
    expectSameEnds(stream, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace img::jpeg
