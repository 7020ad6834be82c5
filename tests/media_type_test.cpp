// Tests of media type and disposition parsing: tokens, quoted strings, RFC 2231 values, bad input.
#include "http/media_type.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

#include <map>
#include <string>

namespace {

using Params = std::map<std::string, std::string>;

// One accepted input with what the parse must return. Params is a map, so the comparison covers
// names and values but not the order in which the parser met them.
struct Good {
  std::string text;
  std::string type;
  Params params;
};

class MediaTypeGood : public testing::TestWithParam<Good> {};

// The error check is fatal, so type and params are compared for successful parses alone. The
// streamed got.error->text is evaluated just when that check fails, that is, when there is an
// error to read.
TEST_P(MediaTypeGood, Parses) {
  const Good& row = GetParam();
  Result<http::MediaType> got = http::parseMediaType(row.text);
  ASSERT_FALSE(got.error) << got.error->text;
  EXPECT_EQ(got.value.type, row.type);
  // Comparing the whole maps also catches a parameter that should have been dropped. For
  // "form-data; a*2=skipped; a*0=x" the map must hold a=x and nothing of piece 2, because piece 1
  // is absent and ends the sequence.
  EXPECT_EQ(got.value.params, row.params);
}

// Extended pieces are decoded and then joined: title*0* carries the charset and language before
// its text, title*1* carries text alone, so "This%20is" and "%20it" give "This is it". A repeated
// parameter is accepted when both values agree, as in name=x; name=x, and a single trailing
// semicolon is allowed. The type and the parameter names come back in lower case, while values
// keep their case.
INSTANTIATE_TEST_SUITE_P(
    Rows, MediaTypeGood,
    testing::Values(
        // Plain types, letter case and blanks.
        Good{"text/html", "text/html", {}},
        Good{"  Multipart/Form-Data  ", "multipart/form-data", {}},
        Good{"form-data", "form-data", {}},
        Good{"multipart/form-data; boundary=abc123",
             "multipart/form-data",
             {{"boundary", "abc123"}}},
        Good{"multipart/form-data;BOUNDARY=AbC", "multipart/form-data", {{"boundary", "AbC"}}},
        Good{
            "text/plain ; charset = utf-8 ; x=y", "text/plain", {{"charset", "utf-8"}, {"x", "y"}}},
        Good{"text/plain; a=1;", "text/plain", {{"a", "1"}}},
        // Quoted strings: specials escaped, other backslashes literal (Windows paths).
        Good{R"(form-data; name="file"; filename="photo.jpg")",
             "form-data",
             {{"name", "file"}, {"filename", "photo.jpg"}}},
        Good{R"(form-data; name="a;b=c")", "form-data", {{"name", "a;b=c"}}},
        Good{R"(form-data; filename="say \"hi\".jpg")",
             "form-data",
             {{"filename", "say \"hi\".jpg"}}},
        Good{R"(form-data; filename="C:\dir\photo.jpg")",
             "form-data",
             {{"filename", R"(C:\dir\photo.jpg)"}}},
        Good{R"(form-data; filename="a\\b")", "form-data", {{"filename", R"(a\b)"}}},
        Good{R"(form-data; name=""; filename="albums/2017/photo.jpg")",
             "form-data",
             {{"name", ""}, {"filename", "albums/2017/photo.jpg"}}},
        Good{"form-data; filename=\"caf\xc3\xa9.jpg\"",
             "form-data",
             {{"filename", "caf\xc3\xa9.jpg"}}},
        Good{"form-data; name=x; name=x", "form-data", {{"name", "x"}}},
        // RFC 2231: extended values win over plain ones; bad encodings are dropped.
        Good{"form-data; filename*=UTF-8''%e2%82%ac%20rates.jpg",
             "form-data",
             {{"filename", "\xe2\x82\xac rates.jpg"}}},
        Good{"form-data; filename=\"plain.jpg\"; filename*=utf-8'en'fancy.jpg",
             "form-data",
             {{"filename", "fancy.jpg"}}},
        Good{"form-data; filename=\"plain.jpg\"; filename*=latin1''x.jpg",
             "form-data",
             {{"filename", "plain.jpg"}}},
        Good{"form-data; filename=\"plain.jpg\"; filename*=UTF-8''bad%zz",
             "form-data",
             {{"filename", "plain.jpg"}}},
        Good{"message/external-body; url*0=\"ftp://\"; url*1=\"example.org/a\"",
             "message/external-body",
             {{"url", "ftp://example.org/a"}}},
        Good{"form-data; title*0*=us-ascii'en'This%20is; title*1*=%20it",
             "form-data",
             {{"title", "This is it"}}},
        Good{"form-data; a*2=skipped; a*0=x", "form-data", {{"a", "x"}}}),
    [](const auto& info) { return caseName(info.param.text); });

// One refused input with its complete error text, which is compared exactly and not by prefix.
struct Bad {
  std::string text;
  std::string error;
};

class MediaTypeBad : public testing::TestWithParam<Bad> {};

TEST_P(MediaTypeBad, Fails) {
  const Bad& row = GetParam();
  Result<http::MediaType> got = http::parseMediaType(row.text);
  // A parse that wrongly succeeds has no error to print, so the message shows the type it produced
  // instead.
  ASSERT_TRUE(got.error) << "parsed as " << got.value.type;
  EXPECT_EQ(got.error->text, row.error);
  EXPECT_EQ(got.error->kind, ErrorKind::kInvalidInput);
  // Parameters read before the failure must not leak out. In "form-data; name=a; name=b" the first
  // name is valid by itself, yet the result has to be empty.
  EXPECT_TRUE(got.value.params.empty());
}

// Several rows are the counterparts of accepted ones: "name=a;;" fails where one closing semicolon
// passes, and two names with different values fail where equal values pass. A quoted value may not
// contain a line feed or stay open.
INSTANTIATE_TEST_SUITE_P(
    Rows, MediaTypeBad,
    testing::Values(Bad{"", "mime: no media type"}, Bad{"   ", "mime: no media type"},
                    Bad{"; boundary=x", "mime: no media type"},
                    Bad{"/plain", "mime: no media type"},
                    Bad{"text plain", "mime: expected slash after first token"},
                    Bad{"text\\plain", "mime: expected slash after first token"},
                    Bad{"text/", "mime: expected token after slash"},
                    Bad{"text/plain/x", "mime: unexpected content after media subtype"},
                    Bad{"text/plain x", "mime: unexpected content after media subtype"},
                    Bad{"multipart/form-data; boundary", "mime: invalid media parameter"},
                    Bad{"multipart/form-data; boundary=", "mime: invalid media parameter"},
                    Bad{"multipart/form-data; =x", "mime: invalid media parameter"},
                    Bad{"multipart/form-data; boundary=\"open", "mime: invalid media parameter"},
                    Bad{"form-data; name=\"a\nb\"", "mime: invalid media parameter"},
                    Bad{"form-data; name=a b", "mime: invalid media parameter"},
                    Bad{"form-data; name=a;;", "mime: invalid media parameter"},
                    Bad{"form-data; name=a; name=b", "mime: duplicate parameter name"}),
    [](const auto& info) { return caseName(info.param.text); });

// A parameter without an equals sign is an error, but value.type is filled in beside it and
// already in lower case. Code that reads the type after such a failure depends on this.
TEST(MediaType, InvalidParameterKeepsTheType) {
  // The type is still known, so a caller can tell which kind of body it was.
  Result<http::MediaType> got = http::parseMediaType("Application/X-WWW-Form-Urlencoded; x");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.value.type, "application/x-www-form-urlencoded");
}

}  // namespace
