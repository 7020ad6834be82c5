// The request parser fed whole and in pieces of every size: the same request line, fields and
// body, also when a chunked body's last chunk and trailers arrive a few bytes at a time.
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

namespace {

namespace bhttp = boost::beast::http;

// Feeds the message in pieces of `piece` bytes as a reader does: unconsumed bytes are offered
// again with the next piece. Returns "target|fields|body" or "!error".
std::string parse(const std::string& message, std::size_t piece) {
  http::RequestParser parser;
  parser.header_limit(8192);
  parser.body_limit(1 << 16);
  parser.eager(true);
  char buffer[64];
  std::string pending, body;
  std::size_t fed = 0;
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    if (pending.empty() || ec == bhttp::error::need_more) {
      if (fed == message.size()) return "!incomplete";
      pending.append(message, fed, piece);
      fed = std::min(message.size(), fed + piece);
    }
    ec = {};
    parser.setBodyBuffer(buffer, sizeof buffer);
    pending.erase(0, parser.put(boost::asio::buffer(pending), ec));
    body.append(buffer, sizeof buffer - parser.bodyRoom());
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && ec != bhttp::error::need_more) return "!" + ec.message();
  }
  std::string out = parser.target() + "|";
  for (const auto& [name, value] : parser.fields()) out += name + ":" + value + ";";
  return out + "|" + body;
}

struct Row {
  const char* name;
  std::string message;
  std::string parsed;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class PiecesTest : public testing::TestWithParam<Row> {};

TEST_P(PiecesTest, EveryPieceSizeParsesAlike) {
  const Row& row = GetParam();
  for (std::size_t piece = 1; piece <= row.message.size(); ++piece) {
    ASSERT_EQ(parse(row.message, piece), row.parsed) << "pieces of " << piece;
  }
}

const std::string kChunked =
    "POST /image HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, PiecesTest,
    testing::Values(
        Row{"ContentLength", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
            "/a|Host:a;Content-Length:5;|hello"},
        // The last chunk first, then after a data chunk, then with a trailer field.
        Row{"OnlyLastChunk", kChunked + "0\r\n\r\n", "/image|Host:a;Transfer-Encoding:chunked;|"},
        Row{"DataThenLastChunk", kChunked + "3\r\nabc\r\n0\r\n\r\n",
            "/image|Host:a;Transfer-Encoding:chunked;|abc"},
        Row{"LastChunkWithTrailer", kChunked + "2;x=y\r\nab\r\n0\r\nT: v\r\n\r\n",
            "/image|Host:a;Transfer-Encoding:chunked;T:v;|ab"}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
