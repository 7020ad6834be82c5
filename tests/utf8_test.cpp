// Tests of the strict UTF-8 sequence check: every class of well-formed and ill-formed sequence.
#include "base/utf8.hpp"
#include "case_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Row {
  std::string name;
  std::string bytes;
  std::size_t length;  // 0: not a well-formed sequence
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Utf8Rows : public testing::TestWithParam<Row> {};

TEST_P(Utf8Rows, LengthOfTheFirstSequence) {
  EXPECT_EQ(utf8Length(GetParam().bytes), GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Utf8Rows,
    testing::Values(
        // Well formed, at the edges of each length's range, with bytes after them.
        Row{"two bytes lowest", "\xc2\x80", 2}, Row{"two bytes highest", "\xdf\xbf", 2},
        Row{"euro sign then more", "\xe2\x82\xac.jpg", 3},
        Row{"three bytes lowest", "\xe0\xa0\x80", 3},
        Row{"below the surrogates", "\xed\x9f\xbf", 3},
        Row{"above the surrogates", "\xee\x80\x80", 3},
        Row{"four bytes lowest", "\xf0\x90\x80\x80", 4},
        Row{"highest code point", "\xf4\x8f\xbf\xbf", 4},
        // Ill formed.
        Row{"empty", "", 0}, Row{"continuation byte", "\x80", 0},
        Row{"overlong lead C0", "\xc0\xaf", 0}, Row{"overlong lead C1", "\xc1\xbf", 0},
        Row{"overlong three bytes", "\xe0\x9f\xbf", 0},
        Row{"overlong four bytes", "\xf0\x8f\xbf\xbf", 0}, Row{"surrogate", "\xed\xa0\x80", 0},
        Row{"above U+10FFFF", "\xf4\x90\x80\x80", 0}, Row{"lead F5", "\xf5\x80\x80\x80", 0},
        Row{"lead FF", "\xff", 0}, Row{"cut short", "\xe2\x82", 0},
        Row{"ASCII in place of a continuation", "\xc3(", 0}),
    ByRowName());

}  // namespace
