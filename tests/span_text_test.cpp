// Elapsed-time text across units, cut decimals, signs and the 64-bit extremes.
#include "base/span_text.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace {

struct SpanRow {
  std::int64_t nanoseconds;
  std::string text;
};

class SpanTextTest : public testing::TestWithParam<SpanRow> {};

TEST_P(SpanTextTest, Formats) {
  EXPECT_EQ(spanText(std::chrono::nanoseconds(GetParam().nanoseconds)), GetParam().text);
}

constexpr std::int64_t kMs = 1'000'000, kS = 1'000'000'000;

// Named by the count, not the expected text, since gtest does not accept names with characters
// such as the dot or the micro sign.
std::string spanName(const testing::TestParamInfo<SpanRow>& info) {
  return caseName(std::to_string(info.param.nanoseconds) + "ns");
}

// Below a second one unit is used, and trailing zeros of the fraction are dropped: 41,200 ns gives
// 41.2. From a minute on, the smaller units appear even when zero, as in 1h0m0s. The minimum's
// magnitude is one more than the maximum, hence the final 8 instead of 7, and negating it in 64
// signed bits would overflow.
INSTANTIATE_TEST_SUITE_P(
    Rows, SpanTextTest,
    testing::Values(SpanRow{0, "0s"}, SpanRow{1, "1ns"}, SpanRow{850, "850ns"},
                    SpanRow{999, "999ns"}, SpanRow{1000, "1\u00B5s"}, SpanRow{1001, "1.001\u00B5s"},
                    SpanRow{41'200, "41.2\u00B5s"}, SpanRow{999'999, "999.999\u00B5s"},
                    SpanRow{kMs, "1ms"}, SpanRow{kMs + 1, "1.000001ms"},
                    SpanRow{3'520'000, "3.52ms"}, SpanRow{12 * kMs, "12ms"},
                    SpanRow{999'999'999, "999.999999ms"}, SpanRow{kS, "1s"},
                    SpanRow{kS + 1, "1.000000001s"}, SpanRow{1'500'000'000, "1.5s"},
                    SpanRow{2'500'000'000, "2.5s"}, SpanRow{59 * kS + 999'999'999, "59.999999999s"},
                    SpanRow{60 * kS, "1m0s"}, SpanRow{60 * kS + 250 * kMs, "1m0.25s"},
                    SpanRow{61 * kS + 500 * kMs, "1m1.5s"}, SpanRow{3599 * kS, "59m59s"},
                    SpanRow{3600 * kS, "1h0m0s"}, SpanRow{3661 * kS + kMs, "1h1m1.001s"},
                    SpanRow{100 * 3600 * kS, "100h0m0s"}, SpanRow{-1, "-1ns"},
                    SpanRow{-41'200, "-41.2\u00B5s"}, SpanRow{-12 * kMs, "-12ms"},
                    SpanRow{-(61 * kS + 500 * kMs), "-1m1.5s"},
                    SpanRow{std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
                    SpanRow{std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"}),
    spanName);

TEST(SpanText, MicroSignIsUtf8) { EXPECT_EQ(spanText(std::chrono::microseconds(2)), "2\xC2\xB5s"); }

}  // namespace
