// Signature table and the text/binary test behind sniffContentType.
#include "http/sniff.hpp"

#include <cstddef>

#include "http/limits.hpp"

namespace http {

namespace {

// Guesses a media type from the first bytes of a body by trying rules in order, where the first
// match wins: HTML tags, an XML declaration, binary signatures, then a scan for control bytes.
// Markup is looked for after leading white space, signatures at the very first byte. Text is the
// fallback, so an empty body comes out as text/plain.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// Upper-case tag starts; a letter in the body matches either case.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

struct ExactSignature {
  std::string_view prefix;
  std::string_view type;
};

constexpr ExactSignature kExact[] = {
    {"%PDF-", "application/pdf"},       {"GIF87a", "image/gif"},        {"GIF89a", "image/gif"},
    {"\x89PNG\r\n\x1A\n", "image/png"}, {"\xFF\xD8\xFF", "image/jpeg"},
};

bool isWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Tab, line feed, form feed, carriage return and escape (0x1B) fall outside these ranges, and
// bytes from 0x80 up pass, so UTF-8 counts as text.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// The tag must be followed by a space or ">" within the sniffed bytes.
bool startsWithTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). This is done only where the tag has a
    // letter, so '<', '!' and digits must match exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != tag[i]) return false;
  }
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  const std::string_view data = body.substr(0, kSniffLength);
  std::size_t firstNonWhite = 0;
  while (firstNonWhite < data.size() && isWhiteSpace(data[firstNonWhite])) ++firstNonWhite;
  const std::string_view afterWhite = data.substr(firstNonWhite);

  for (std::string_view tag : kHtmlTags) {
    if (startsWithTag(afterWhite, tag)) return kHtml;
  }
  if (afterWhite.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const ExactSignature& sig : kExact) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  for (char c : afterWhite) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return kText;
}

}  // namespace http
