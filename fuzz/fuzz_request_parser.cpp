// The request parser on arbitrary bytes, whole and in pieces the fuzzer chooses: the same
// request line, fields, body and error either way. A parsed target splits into a path that
// percent-encodes and decodes back to itself.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "http/path.hpp"
#include "http/request_parser.hpp"
#include "http/target.hpp"

namespace {

namespace bhttp = boost::beast::http;

// Everything one parse gives, in one comparable text.
std::string parse(std::string_view input, std::size_t piece) {
  http::RequestParser parser;
  parser.header_limit(8192);
  parser.body_limit(1 << 16);
  parser.eager(true);
  std::string body, pending;
  char buffer[97];
  parser.setBodyBuffer(buffer, sizeof buffer);
  boost::beast::error_code ec;
  std::size_t fed = 0;
  for (;;) {
    if (pending.empty() || ec == bhttp::error::need_more) {
      if (fed == input.size()) {
        // Beast takes the end of the input only after some bytes, as its readers do.
        if (parser.got_some()) parser.put_eof(ec);
        break;
      }
      std::size_t n = std::min(piece, input.size() - fed);
      pending.append(input.substr(fed, n));
      fed += n;
    }
    ec = {};
    std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    body.append(buffer, sizeof buffer - parser.bodyRoom());
    parser.setBodyBuffer(buffer, sizeof buffer);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && ec != bhttp::error::need_more) break;
    if (parser.is_done()) break;
  }
  std::string out = ec ? "error " + ec.message() + "\n" : "ok\n";
  if (!parser.is_header_done()) return out;
  out += parser.methodString() + " " + parser.target() + " " + std::to_string(parser.version()) +
         (parser.keep_alive() ? " keep-alive" : "") + (parser.chunked() ? " chunked" : "") + "\n";
  for (const auto& [name, value] : parser.fields()) out += name + ": " + value + "\n";
  out += "body " + body + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t piece = 1 + data[0] % 32;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole = parse(input, input.size() + 1);
  std::string pieces = parse(input, piece);
  // A malformed header that the input also cuts short may read as malformed or as cut short,
  // by where the pieces end; either way it is an error.
  bool cutShort = fuzz::startsWith(whole, "error partial message") ||
                  fuzz::startsWith(pieces, "error partial message");
  if (cutShort) {
    FUZZ_CHECK(fuzz::startsWith(whole, "error") && fuzz::startsWith(pieces, "error"),
               "\nwhole:\n" + whole + "pieces:\n" + pieces);
  } else {
    FUZZ_CHECK(whole == pieces, "\nwhole:\n" + whole + "pieces:\n" + pieces);
  }

  // The target of a request line, however it came.
  http::RequestParser parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (!parser.is_header_done()) return 0;
  std::optional<http::Target> target = http::parseTarget(parser.target());
  if (!target) return 0;
  std::optional<std::string> back = http::percentDecode(http::escapePath(target->path));
  FUZZ_CHECK(back && *back == target->path, "escaping does not decode back");
  return 0;
}
