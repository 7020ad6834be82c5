// Fuzzes the request-head checks: heads parsed from fuzzer bytes (whole and in two pieces, which
// must agree) and field lists built directly, each verdict checked against the rules restated.
#include "base/awaitable.hpp"

#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/fields.hpp"
#include "http/request_checks.hpp"
#include "http/request_parser.hpp"

namespace {

constexpr std::size_t kFuzzHeaderLimit = 64 * 1024;

// Aborts instead of using assert, so the check also holds in builds that define NDEBUG, and
// libFuzzer records the input as a crash.
void require(bool ok) {
  if (!ok) std::abort();
}

// ASCII only and independent of the locale; bytes above 0x7F pass through unchanged, where
// std::tolower would need a cast first.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::size_t count(const http::Fields& fields, std::string_view name) {
  std::size_t n = 0;
  for (const auto& f : fields) n += sameNoCase(f.first, name);
  return n;
}

// The verdict against the rules, from the facts alone.
void checkVerdict(const http::RequestHead& head) {
  http::HeadCheck check = http::checkRequestHead(head);
  const http::Fields& fields = *head.fields;
  std::size_t hosts = count(fields, "Host");
  bool versionOk = head.version == 10 || head.version == 11;
  bool codingOk = count(fields, "Transfer-Encoding") == 0 || head.chunked;
  // One Host suits either version, none is accepted only for HTTP/1.0 (version 10), and two are
  // refused even there.
  bool hostOk = hosts == 1 || (hosts == 0 && head.version == 10);
  require(check.refusal.has_value() == !(versionOk && codingOk && hostOk));
  if (check.refusal) return;
  // A length equal to kBodyLimit still passes, and a head without a length is never too large.
  require(check.bodyTooLarge == (head.contentLength && *head.contentLength > http::kBodyLimit));
  // Checked one way only: a set flag needs version 11 and a matching Expect, but an Expect that
  // leaves the flag unset is not reported.
  if (check.expectContinue) {
    require(head.version == 11);
    auto expect = http::findField(fields, "Expect");
    require(expect && sameNoCase(*expect, "100-continue"));
  }
}

// The other members mean something only when done is true; a failed or unfinished parse leaves
// them at their defaults.
struct Parsed {
  bool done = false;
  unsigned version = 0;
  bool chunked = false;
  std::optional<std::uint64_t> contentLength;
  http::Fields fields;
};

// Parses a head from bytes given in pieces split at cut.
Parsed parse(std::string_view bytes, std::size_t cut) {
  http::RequestParser parser;
  parser.header_limit(kFuzzHeaderLimit);
  // Lifts the parser's own body limit, so that a huge Content-Length reaches checkVerdict instead
  // of ending the parse with an error.
  parser.body_limit(UINT64_MAX);
  std::string buffer;
  Parsed out;
  for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    buffer.append(piece);
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
    // put may take only part of the buffer; what it leaves stays in front of the next piece.
    buffer.erase(0, used);
    if (ec && ec != boost::beast::http::error::need_more) return out;
    if (parser.is_header_done()) break;
  }
  if (!parser.is_header_done()) return out;
  out.done = true;
  out.version = parser.version();
  out.chunked = parser.chunked();
  if (auto length = parser.content_length()) out.contentLength = *length;
  out.fields = parser.fields();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] & 1) {
    // Fields straight from the bytes: "name:value" lines, beyond what the parser lets through.
    http::Fields fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t end = bytes.find('\n', at);
      if (end == std::string_view::npos) end = bytes.size();
      std::string_view line = bytes.substr(at, end - at);
      std::size_t colon = line.find(':');
      // A line without a colon becomes a name with an empty value, since substr up to npos takes
      // the whole line.
      fields.emplace_back(
          std::string(line.substr(0, colon)),
          colon == std::string_view::npos ? "" : std::string(line.substr(colon + 1)));
      at = end + 1;
    }
    // 0x4F gives 10, 0x2B gives 11, and 0x14 stays 20, a version that must be refused.
    unsigned version = data[1] & 0x40 ? 10 : data[1] & 0x20 ? 11 : data[1];
    std::optional<std::uint64_t> length;
    // The second byte lands in the top eight bits: 0 gives just size, 1 gives 2^56 + size.
    if (data[0] & 2) length = (static_cast<std::uint64_t>(data[1]) << 56) | size;
    checkVerdict({version, (data[0] & 4) != 0, length, &fields});
    return 0;
  }
  Parsed whole = parse(bytes, bytes.size());
  // The remainder keeps the cut within 0 to bytes.size(), as substr throws beyond that: 25 on 10
  // bytes cuts at 25 % 11 = 3.
  Parsed split = parse(bytes, data[1] % (bytes.size() + 1));
  require(whole.done == split.done);
  if (!whole.done) return 0;
  require(whole.version == split.version && whole.chunked == split.chunked &&
          whole.contentLength == split.contentLength && whole.fields == split.fields);
  checkVerdict({whole.version, whole.chunked, whole.contentLength, &whole.fields});
  return 0;
}
