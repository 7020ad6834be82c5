// Content-type inference from the first bytes of an answer.
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

#include <string>

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

struct SniffRow {
  std::string body;
  std::string type;
};

class SniffTest : public testing::TestWithParam<SniffRow> {};

TEST_P(SniffTest, Infers) { EXPECT_EQ(http::sniffContentType(GetParam().body), GetParam().type); }

// Builds the string from a byte range, so its length comes from the list and zero bytes stay in. A
// plain literal converted to std::string would end at the first zero.
std::string bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

// A signature must be complete. Three bytes are enough for JPEG; two fall through to text, as
// neither counts as binary. The PNG signature cut to seven bytes falls to binary instead, because
// it still holds 0x1A. Unlike markup, the PDF signature may not follow a space.
INSTANTIATE_TEST_SUITE_P(
    Images, SniffTest,
    testing::Values(SniffRow{bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}), "image/jpeg"},
                    SniffRow{bytes({0xFF, 0xD8, 0xFF}), "image/jpeg"},
                    SniffRow{bytes({0xFF, 0xD8}), kText},
                    SniffRow{bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}),
                             "image/png"},
                    SniffRow{bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}), kBinary},
                    SniffRow{"GIF87a....", "image/gif"}, SniffRow{"GIF89a", "image/gif"},
                    SniffRow{"GIF88a", kText}, SniffRow{"%PDF-1.4\n", "application/pdf"},
                    SniffRow{" %PDF-1.4", kText}),
    [](const auto& info) { return caseName(info.param.body); });

// Tag names match in either case, but <?xml only in lower case. Leading space, tab, line feed,
// form feed and carriage return are skipped; a vertical tab is not, and makes the body binary. The
// padded rows test the 512-byte window: 508 spaces plus <p> end at byte 511 and fit, while after
// 511 spaces only the "<" is still inside.
INSTANTIATE_TEST_SUITE_P(
    Markup, SniffTest,
    testing::Values(SniffRow{"<a href=\"/image\">Moved Permanently</a>.\n\n", kHtml},
                    SniffRow{"<A HREF=x>", kHtml}, SniffRow{"<!DOCTYPE html>", kHtml},
                    SniffRow{"<!doctype HTML >", kHtml}, SniffRow{"<html>", kHtml},
                    SniffRow{"<HeAd>", kHtml}, SniffRow{"<script>", kHtml},
                    SniffRow{"<iframe ", kHtml}, SniffRow{"<h1>", kHtml}, SniffRow{"<div>", kHtml},
                    SniffRow{"<font>", kHtml}, SniffRow{"<table>", kHtml},
                    SniffRow{"<style>", kHtml}, SniffRow{"<title>", kHtml}, SniffRow{"<b>", kHtml},
                    SniffRow{"<body>", kHtml}, SniffRow{"<br>", kHtml}, SniffRow{"<p>", kHtml},
                    SniffRow{"<!-- x -->", kHtml}, SniffRow{"<!-->", kHtml},
                    SniffRow{" \t\n\x0c\r<p>", kHtml}, SniffRow{"\v<p>", kBinary},
                    // The tag must end with a space or ">", within the sniffed bytes.
                    SniffRow{"<abbr>", kText}, SniffRow{"<p", kText}, SniffRow{"<h2>", kText},
                    SniffRow{"<p\t>", kText}, SniffRow{std::string(511, ' ') + "<p>", kText},
                    SniffRow{std::string(508, ' ') + "<p>", kHtml},
                    SniffRow{"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
                    SniffRow{"  <?xml", "text/xml; charset=utf-8"}, SniffRow{"<?XML", kText}),
    [](const auto& info) { return caseName(info.param.body); });

// Control bytes decide here: tab, form feed, carriage return and escape remain text, while the
// others listed, such as 0x08 and 0x1F, make the body binary. Bytes from 0x80 up do not, even when
// they are not valid UTF-8. The literal after \x0c is split because the c of "cr" would otherwise
// be read as another hex digit. In the last two rows the zero byte sits at index 512, just outside
// the window, and at index 511, its last place.
INSTANTIATE_TEST_SUITE_P(
    TextAndBinary, SniffTest,
    testing::Values(SniffRow{"", kText}, SniffRow{"Welcome! To send images, go to /image\n", kText},
                    SniffRow{"url: a.png\n", kText},
                    SniffRow{"tab\tff\x0c"
                             "cr\r esc\x1b end",
                             kText},
                    SniffRow{"caf\xC3\xA9", kText}, SniffRow{"\xFF\xFE", kText},
                    SniffRow{std::string("a\0b", 3), kBinary}, SniffRow{"a\x08", kBinary},
                    SniffRow{"a\x0B", kBinary}, SniffRow{"a\x0E", kBinary},
                    SniffRow{"a\x1A", kBinary}, SniffRow{"a\x1C", kBinary},
                    SniffRow{"a\x1F", kBinary},
                    // Only the first 512 bytes count.
                    SniffRow{std::string(512, 'a') + std::string(1, '\0'), kText},
                    SniffRow{std::string(511, 'a') + std::string(1, '\0'), kBinary}),
    [](const auto& info) { return caseName(info.param.body); });

}  // namespace
