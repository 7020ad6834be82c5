// Path cleaning, Location escaping, request-path decoding and HTML escaping.
#include "http/path.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

#include <string>

namespace {

// An input and its exact expected output, shared by the cleaning, escaping, decoding and HTML
// suites.
struct TextRow {
  std::string in;
  std::string out;
};

class CleanPathTest : public testing::TestWithParam<TextRow> {};

TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(http::cleanPath(GetParam().in), GetParam().out); }

// A trailing slash survives just when the input ends in one: "/a/." gives "/a" but "/a/./" gives
// "/a/". Each ".." removes the element before it, so "/a/b/c/../../d" loses c and then b and
// becomes "/a/d"; at the root it has nothing to remove and disappears.
INSTANTIATE_TEST_SUITE_P(Rows, CleanPathTest,
                         testing::Values(
                             // Rooting and the empty path.
                             TextRow{"", "/"}, TextRow{"a", "/a"}, TextRow{"a/b/", "/a/b/"},
                             TextRow{".", "/"}, TextRow{"..", "/"}, TextRow{"../a/", "/a/"},
                             // Already clean.
                             TextRow{"/", "/"}, TextRow{"/image", "/image"},
                             TextRow{"/images/a.png", "/images/a.png"},
                             // Runs of slashes.
                             TextRow{"//", "/"}, TextRow{"///a///b///", "/a/b/"},
                             TextRow{"/images//a.png", "/images/a.png"},
                             // "." elements.
                             TextRow{"/./", "/"}, TextRow{"/.", "/"}, TextRow{"/a/./b", "/a/b"},
                             TextRow{"/a/.", "/a"}, TextRow{"/a/./", "/a/"},
                             // ".." elements, also at the root.
                             TextRow{"/..", "/"}, TextRow{"/a/..", "/"}, TextRow{"/a/../", "/"},
                             TextRow{"/a/../..", "/"}, TextRow{"/../a", "/a"},
                             TextRow{"/a/b/../c", "/a/c"}, TextRow{"/a/b/c/../../d", "/a/d"},
                             TextRow{"/a/b/..", "/a"}, TextRow{"/images/../image", "/image"},
                             // Dots inside names are ordinary characters.
                             TextRow{"/..a/b..", "/..a/b.."}, TextRow{"/.a/...", "/.a/..."},
                             // A trailing slash is kept.
                             TextRow{"/image/", "/image/"}, TextRow{"/images/", "/images/"},
                             TextRow{"/a//", "/a/"},
                             TextRow{"/images/a(b).png//x", "/images/a(b).png/x"}),
                         [](const auto& info) { return caseName(info.param.in); });

class EscapePathTest : public testing::TestWithParam<TextRow> {};

TEST_P(EscapePathTest, Escapes) { EXPECT_EQ(http::escapePath(GetParam().in), GetParam().out); }

// Escaping works on single bytes with upper case hex digits, so the two bytes of a UTF-8 letter
// become two escapes. A percent sign is escaped as well, which means escaping a path twice changes
// it again. The control byte row passes its length of 4, because a string built from the literal
// alone would stop at the leading NUL.
INSTANTIATE_TEST_SUITE_P(
    Rows, EscapePathTest,
    testing::Values(TextRow{"", ""}, TextRow{"/images/a(b).png/x", "/images/a%28b%29.png/x"},
                    TextRow{"/a b.png", "/a%20b.png"}, TextRow{"/\xC3\xA9", "/%C3%A9"},
                    TextRow{"/AZaz09", "/AZaz09"}, TextRow{"/-._~$&+,/:;=@", "/-._~$&+,/:;=@"},
                    TextRow{"?#%\"<>", "%3F%23%25%22%3C%3E"},
                    TextRow{"[]{}|\\^`", "%5B%5D%7B%7D%7C%5C%5E%60"},
                    TextRow{"!*'()", "%21%2A%27%28%29"},
                    TextRow{std::string("\x00\x1F\x7F\xFF", 4), "%00%1F%7F%FF"}),
    [](const auto& info) { return caseName(info.param.in); });

class PercentDecodeTest : public testing::TestWithParam<TextRow> {};

// The result is an optional, and the fatal check keeps the comparison from reading an empty one.
TEST_P(PercentDecodeTest, Decodes) {
  const auto decoded = http::percentDecode(GetParam().in);
  ASSERT_TRUE(decoded.has_value()) << GetParam().in;
  EXPECT_EQ(*decoded, GetParam().out);
}

// Hex digits are accepted in both cases, and a plus sign stays a plus instead of turning into a
// blank. An encoded slash becomes an ordinary one, so after decoding it can no longer be told from
// a separator. %00 yields a real NUL byte, which is why that expectation is built with a length.
INSTANTIATE_TEST_SUITE_P(Rows, PercentDecodeTest,
                         testing::Values(TextRow{"", ""}, TextRow{"/images/a.png", "/images/a.png"},
                                         TextRow{"/a%20b.png", "/a b.png"},
                                         TextRow{"/a%2Fb", "/a/b"}, TextRow{"/a%2fb", "/a/b"},
                                         TextRow{"a+b", "a+b"}, TextRow{"%41%42", "AB"},
                                         TextRow{"%25", "%"}, TextRow{"%C3%A9", "\xC3\xA9"},
                                         TextRow{"%00", std::string(1, '\0')}),
                         [](const auto& info) { return caseName(info.param.in); });

// Takes plain strings, since a refusal has no output to compare.
class PercentDecodeBadTest : public testing::TestWithParam<std::string> {};

TEST_P(PercentDecodeBadTest, Refuses) {
  EXPECT_FALSE(http::percentDecode(GetParam()).has_value()) << GetParam();
}

// Both characters after a percent sign must be hex digits: "%%41" fails because the first percent
// is followed by another. One bad escape refuses the whole input, even after valid text as in
// "ok%20then%".
INSTANTIATE_TEST_SUITE_P(Rows, PercentDecodeBadTest,
                         testing::Values("%zz", "%4", "%", "a%", "/x%2", "%g0", "%0g", "%%41",
                                         "ok%20then%"),
                         [](const auto& info) { return caseName(info.param); });

class HtmlEscapeTest : public testing::TestWithParam<TextRow> {};

TEST_P(HtmlEscapeTest, Escapes) { EXPECT_EQ(http::htmlEscape(GetParam().in), GetParam().out); }

// Each input character is replaced once, so the ampersand that begins an entity is not escaped
// again: "&&" gives two entities and nothing more. Both kinds of quote are replaced, and percent
// escapes pass through unchanged.
INSTANTIATE_TEST_SUITE_P(Rows, HtmlEscapeTest,
                         testing::Values(TextRow{"", ""}, TextRow{"/images/a.png", "/images/a.png"},
                                         TextRow{"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
                                         TextRow{"&&", "&amp;&amp;"},
                                         TextRow{"/a%20b?x=1", "/a%20b?x=1"}),
                         [](const auto& info) { return caseName(info.param.in); });

}  // namespace
