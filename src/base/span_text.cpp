// Elapsed-time text: whole units and cut decimals from the nanosecond count.
#include "base/span_text.hpp"

#include <cstdint>

namespace {

// Appends the fraction of v below 10^places, cut to its significant digits, and returns
// the whole part.
std::uint64_t appendFraction(std::string& digitsReversed, std::uint64_t v, int places) {
  bool anyDigit = false;
  for (int i = 0; i < places; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    v /= 10;
    if (anyDigit || digit != '0') {
      digitsReversed.push_back(digit);
      anyDigit = true;
    }
  }
  if (anyDigit) digitsReversed.push_back('.');
  return v;
}

void appendWhole(std::string& digitsReversed, std::uint64_t v) {
  do {
    digitsReversed.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string spanText(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  const std::int64_t count = d.count();
  // Unsigned negation keeps the magnitude of the most negative count exact.
  const std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (magnitude == 0) return "0s";

  // Built back to front, then turned around; "µ" is pushed as its bytes reversed.
  std::string r;
  if (magnitude < kSecond) {
    int places = 0;
    if (magnitude < kMicro) {
      r = "sn";
    } else if (magnitude < kMilli) {
      r = "s\xB5\xC2";
      places = 3;
    } else {
      r = "sm";
      places = 6;
    }
    appendWhole(r, appendFraction(r, magnitude, places));
  } else {
    r = "s";
    std::uint64_t v = appendFraction(r, magnitude, 9);
    appendWhole(r, v % 60);
    v /= 60;
    if (v > 0) {
      r.push_back('m');
      appendWhole(r, v % 60);
      v /= 60;
      if (v > 0) {
        r.push_back('h');
        appendWhole(r, v);
      }
    }
  }
  if (count < 0) r.push_back('-');
  return std::string(r.rbegin(), r.rend());
}
