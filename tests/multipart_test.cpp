// Tests of the multipart push parser: every row fed whole, byte by byte, split in two and in random
// pieces.
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "part_trace.hpp"
#include "case_name.hpp"

namespace {

// The trace of a run; an empty data piece fails the test.
class TraceSink : public PartTrace {
 protected:
  // PartTrace::partData calls this hook when a piece has no bytes, and the base version ignores
  // it. The failure is not fatal, so the trace is still completed and compared.
  void emptyPiece() override { ADD_FAILURE() << "an empty data piece"; }
};

// Feeds the body in pieces that end at the given offsets and returns the sink's trace, with "!"
// and the error text added on failure. The cuts must ascend and lie within the body, because each
// piece is taken as cut - from bytes.
std::string run(const std::string& boundary, std::string_view body,
                const std::vector<std::size_t>& cuts) {
  TraceSink sink;
  http::MultipartParser parser(boundary, sink);
  std::size_t from = 0;
  MaybeError error;
  for (std::size_t cut : cuts) {
    // After an error the remaining pieces are skipped, so the trace shows the first failure. With
    // cuts 2 and 5 the loop feeds bytes 0-1 and 2-4, and the call after the loop feeds the rest
    // from 5 on.
    if (!error) error = parser.feed(body.substr(from, cut - from));
    from = cut;
  }
  // Without cuts this passes the whole body in a single call; for an empty body it feeds an empty
  // piece.
  if (!error) error = parser.feed(body.substr(from));
  // The parser learns that no more input follows only from finish, so bodies that stop too early
  // need this call to get their error.
  if (!error) error = parser.finish();
  if (error) sink.trace += "!" + error->text;
  return sink.trace;
}

// Every way of cutting the body this test tries; each must give the same trace.
std::vector<std::vector<std::size_t>> splits(std::size_t size) {
  std::vector<std::vector<std::size_t>> out;
  out.push_back({});
  // One cut after each byte but the last. For a body of at most one byte the list is empty and
  // repeats the uncut run.
  std::vector<std::size_t> bytewise;
  for (std::size_t i = 1; i < size; ++i) bytewise.push_back(i);
  out.push_back(bytewise);
  // A single cut at each inner offset puts the edge between pieces once inside every line end,
  // dash run and boundary. The bytes fed this way grow with the square of the body size, so table
  // rows should stay short.
  for (std::size_t i = 1; i < size; ++i) out.push_back({i});
  // The seed is fixed, so a failing split comes back on the next run with the same standard
  // library.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> cuts;
    // Steps reach from 1 to a third of the body plus one. With 30 bytes the largest step is 11,
    // which leaves at least two cuts; with an empty body the first step of 1 already ends the
    // loop.
    std::uniform_int_distribution<std::size_t> step(1, 1 + size / 3);
    for (std::size_t at = step(rng); at < size; at += step(rng)) cuts.push_back(at);
    out.push_back(cuts);
  }
  return out;
}

// One body with the trace expected from it, written as PartTrace builds it: "{Name=value}content|"
// for a finished part, and "!text" at the end for a failure.
struct Row {
  std::string name;
  std::string body;
  std::string trace;
};

// GoogleTest finds this overload through the argument's type and prints the row's name in messages
// instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string kB = "XyZ'()+_,-./:=?";  // every special a boundary may hold

class MultipartRows : public testing::TestWithParam<Row> {};

// The assertion is fatal, so the first split that changes the result ends the row and reports its
// number of cuts.
TEST_P(MultipartRows, SameResultInEverySplit) {
  const Row& row = GetParam();
  for (const auto& cuts : splits(row.body.size())) {
    ASSERT_EQ(run(kB, row.body, cuts), row.trace) << cuts.size() << " cuts";
  }
}

// Each header line in headers must bring its own line end, because the CRLF added after them is
// the blank line that closes the block. The CRLF after content belongs to the next delimiter, so
// part("", "a") is traced as "{}a|" once a boundary follows.
std::string part(const std::string& headers, const std::string& content) {
  return "--" + kB + "\r\n" + headers + "\r\n" + content + "\r\n";
}
// Built from kB while the file's globals are initialised, which happens in order of definition, so
// kB has to stay above it.
const std::string kEnd = "--" + kB + "--\r\n";
// The longest run of blanks accepted after a boundary; rows that add one more blank expect
// kTooLong. kTabs has the same length in tabs, which shows that both characters count alike.
const std::string kPad(http::kMaxBoundaryPadding, ' ');
const std::string kTabs(http::kMaxBoundaryPadding, '\t');
const std::string kTooLong = "multipart: NextPart: boundary line too long";

// Some rows differ in one detail that changes the outcome. Bare LF works when the first boundary
// line ends that way, but after a first line with CRLF a boundary line ending in LF is refused. A
// body ending directly on a boundary gives "EOF", while one ending after that boundary's line end
// gives "unexpected EOF". Parts delivered before a failure stay in the trace ahead of the "!".
INSTANTIATE_TEST_SUITE_P(
    Rows, MultipartRows,
    testing::Values(
        // Well formed bodies.
        Row{"one", part("A: 1\r\n", "hello") + kEnd, "{A=1}hello|"},
        Row{"two", part("A: 1\r\nB:2\r\n", "x") + part("C:  3  \r\n", "yy") + kEnd,
            "{A=1,B=2}x|{C=3}yy|"},
        Row{"no headers", part("", "x") + kEnd, "{}x|"},
        Row{"empty content", part("A: 1\r\n", "") + kEnd, "{A=1}|"},
        Row{"delimiter right after headers", "--" + kB + "\r\nA: 1\r\n\r\n--" + kB + "--",
            "{A=1}|"},
        Row{"preamble and epilogue",
            "junk\r\n--" + kB + "x not a boundary\r\nmore\r\n" + part("", "a") + kEnd +
                "trailing junk --" + kB + "\r\n",
            "{}a|"},
        Row{"no parts", "preamble\r\n" + kEnd, ""},
        Row{"close without line end", part("", "a") + "--" + kB + "--", "{}a|"},
        Row{"blanks after boundaries",
            "--" + kB + " \t\r\n\r\nA\r\n--" + kB + "\t\r\n\r\nB\r\n--" + kB + "-- \r\n",
            "{}A|{}B|"},
        Row{"content looking like a boundary",
            part("", "\r\n--" + kB + "x\r\n-" + kB + "\r\n--" + kB + "-x\r\n--" + kB.substr(0, 4)) +
                kEnd,
            "{}\r\n--" + kB + "x\r\n-" + kB + "\r\n--" + kB + "-x\r\n--" + kB.substr(0, 4) + "|"},
        Row{"content with bare CR and LF", part("", "a\rb\nc\r\r\n\n") + kEnd,
            "{}a\rb\nc\r\r\n\n|"},
        Row{"folded header", part("A: one\r\n two\r\n\tthree\r\n", "x") + kEnd,
            "{A=one two three}x|"},
        Row{"header with LF only", "--" + kB + "\r\nA: 1\nB: 2\n\nx\r\n" + kEnd, "{A=1,B=2}x|"},
        Row{"bare LF body", "--" + kB + "\nA: 1\n\nx\r\ny\n--" + kB + "\n\nz\n--" + kB + "--\n",
            "{A=1}x\r\ny|{}z|"},
        // Broken bodies.
        Row{"empty body", "", "!multipart: NextPart: EOF"},
        Row{"no boundary at all", "just text\r\n", "!multipart: NextPart: EOF"},
        Row{"wrong boundary", "--other\r\n\r\nx\r\n--other--\r\n", "!multipart: NextPart: EOF"},
        Row{"ends in headers", "--" + kB + "\r\nA: 1\r\n", "!multipart: NextPart: unexpected EOF"},
        Row{"ends after content", part("A: 1\r\n", "abc"),
            "{A=1}abc!multipart: NextPart: unexpected EOF"},
        Row{"ends mid content", "--" + kB + "\r\n\r\nabcdef",
            "{}abcdef!multipart: NextPart: unexpected EOF"},
        Row{"ends after a delimiter", part("", "a") + "--" + kB + "\r\n",
            "{}a|!multipart: NextPart: unexpected EOF"},
        Row{"ends on a boundary", part("", "a") + "--" + kB, "{}a|!multipart: NextPart: EOF"},
        Row{"junk after a boundary", part("", "a") + "--" + kB + " junk\r\n",
            "{}a|!multipart: NextPart: unexpected line after boundary"},
        Row{"LF after a CRLF body", part("", "a") + "--" + kB + "\n\r\nb\r\n" + kEnd,
            "{}a|!multipart: NextPart: unexpected line after boundary"},
        Row{"header without colon", "--" + kB + "\r\nNoColon\r\n\r\nx\r\n" + kEnd,
            "!multipart: NextPart: malformed MIME header line: NoColon"},
        Row{"header name with a space", "--" + kB + "\r\nA B: 1\r\n\r\nx\r\n" + kEnd,
            "!multipart: NextPart: malformed MIME header line: A B: 1"},
        Row{"fold before any header", "--" + kB + "\r\n folded\r\n\r\nx\r\n" + kEnd,
            "!multipart: NextPart: malformed MIME header line:  folded"},
        // The padding bound holds whether or not a boundary line's end came in the same piece.
        Row{"padding at the limit",
            "--" + kB + kPad + "\r\n\r\nA\r\n--" + kB + kTabs + "\r\n\r\nB\r\n--" + kB + "--" +
                kPad + "\r\n",
            "{}A|{}B|"},
        Row{"padding at the limit on a close the body ends in",
            part("", "a") + "--" + kB + "--" + kPad, "{}a|"},
        Row{"padding over the limit on the first line", "--" + kB + kPad + " \r\n\r\nA\r\n" + kEnd,
            "!" + kTooLong},
        Row{"padding over the limit after a part",
            part("", "a") + "--" + kB + kTabs + "\t\r\n\r\nb\r\n" + kEnd, "{}a|!" + kTooLong},
        Row{"padding over the limit on the close",
            part("", "a") + "--" + kB + "-- " + kPad + "\r\n", "{}a|!" + kTooLong},
        Row{"padding over the limit at the end", part("", "a") + "--" + kB + "--" + kPad + " ",
            "{}a|!" + kTooLong},
        Row{"padding over the limit before junk in the preamble",
            "--" + kB + kPad + " junk\r\n" + part("", "a") + kEnd, "!" + kTooLong},
        Row{"padding over the limit in bare LF", "--" + kB + "\n\nx\n--" + kB + kPad + " \n",
            "{}x|!" + kTooLong}),
    ByRowName());

TEST(Multipart, HeaderBlockIsBounded) {
  std::string big(http::kMaxPartHeaderBytes, 'a');
  // Just under the bound (name, ": ", CRLF and the closing blank line) passes; one more fails.
  std::string fits = "A: " + big.substr(0, http::kMaxPartHeaderBytes - 7) + "\r\n\r\n";
  // The block takes 3 bytes for "A: ", kMaxPartHeaderBytes - 7 for the value and 4 for the two
  // line ends, which adds up to exactly kMaxPartHeaderBytes. The block in over is one byte longer.
  std::string body = "--" + kB + "\r\n" + fits + "x\r\n" + kEnd;
  // Comparing the first three characters is enough, since a refused header block would leave a
  // trace that starts with "!".
  EXPECT_EQ(run(kB, body, {}).substr(0, 3), "{A=");
  std::string over =
      "--" + kB + "\r\nA: " + big.substr(0, http::kMaxPartHeaderBytes - 6) + "\r\n\r\nx\r\n" + kEnd;
  EXPECT_EQ(run(kB, over, {}), "!multipart: NextPart: message too large");
  // An endless header line fails as soon as it passes the bound, without a line end.
  TraceSink sink;
  http::MultipartParser parser(kB, sink);
  MaybeError error = parser.feed("--" + kB + "\r\nA: ");
  // The loop offers at most 100,000 bytes, so the header bound has to stay below that for an error
  // to appear.
  for (int i = 0; i < 100 && !error; ++i) error = parser.feed(std::string(1000, 'a'));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "multipart: NextPart: message too large");
}

// The body has no line end and finish is not called, so the error must come from feed as soon as
// the blanks exceed the limit by one.
TEST(Multipart, BoundaryLinePaddingIsBounded) {
  std::string body = "--" + kB + std::string(http::kMaxBoundaryPadding + 1, ' ');
  TraceSink sink;
  http::MultipartParser parser(kB, sink);
  MaybeError error = parser.feed(body);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "multipart: NextPart: boundary line too long");
}

// The limit is checked in three ways that must agree at 70 and 71 bytes: a whole run,
// checkBoundary alone, and a parser that has been constructed but not fed.
TEST(Multipart, BoundaryIsAtMostSeventyBytes) {
  for (std::size_t size : {std::size_t{1}, std::size_t{70}, std::size_t{71}, std::size_t{30000}}) {
    std::string boundary(size, 'b');
    std::string body = "--" + boundary + "\r\n\r\nx\r\n--" + boundary + "--\r\n";
    std::string expected = size <= 70 ? "{}x|" : "!multipart: boundary longer than 70 bytes";
    EXPECT_EQ(run(boundary, body, {}), expected) << size;
    EXPECT_EQ(http::checkBoundary(boundary).has_value(), size > 70) << size;
    TraceSink sink;
    http::MultipartParser parser(boundary, sink);
    EXPECT_EQ(parser.error().has_value(), size > 70) << "known before any byte";
  }
}

TEST(Multipart, ContentMadeOfBoundaryBytesAndNearMisses) {
  // A run of the boundary's own byte, and delimiters that each fail at their last byte: the
  // content comes out whole, in few pieces.
  const std::string boundary(70, 'a');
  // Each near miss is 74 bytes: CRLF, two dashes, 69 matching bytes and a wrong last one. The
  // search therefore has to give up a nearly complete match 20,000 times without losing a byte.
  std::string nearMiss = "\r\n--" + boundary.substr(0, 69) + "b";
  std::string content = std::string(3 << 20, 'a');
  for (int i = 0; i < 20000; ++i) content += nearMiss;
  std::string body = "--" + boundary + "\r\n\r\n" + content + "\r\n--" + boundary + "--";
  TraceSink sink;
  http::MultipartParser parser(boundary, sink);
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    ASSERT_FALSE(parser.feed(std::string_view(body).substr(at, 65536)));
  }
  ASSERT_FALSE(parser.finish());
  // The strings are compared as a bool because a failed EXPECT_EQ would print several megabytes of
  // content.
  EXPECT_TRUE(sink.trace == "{}" + content + "|");
  // Allows two data calls for each 65536 bytes of body, plus two. This body has 4,625,880 bytes,
  // so the limit is 143 calls for 71 pieces.
  EXPECT_LE(sink.dataCalls, 2 * body.size() / 65536 + 2);
}

TEST(Multipart, LongPreambleLinesAreSkippedWithoutLimit) {
  std::string body = std::string(100000, 'p') + "\r\n" + part("", "a") + kEnd;
  // The first two cuts fall inside the preamble line, and the third lies between its CR at offset
  // 100000 and its LF.
  EXPECT_EQ(run(kB, body, {40000, 99999, 100001}), "{}a|");
}

TEST(Multipart, LargeContentPassesInFewPieces) {
  // The search must not hand content out byte by byte, nor hold it back.
  std::string content(1 << 20, '\0');
  std::mt19937 rng(1);
  // Random bytes include stray CR, LF and dash characters, so the search also meets false starts
  // of a delimiter within the megabyte.
  for (char& c : content) c = static_cast<char>(rng());
  std::string body = part("", content) + kEnd;
  TraceSink sink;
  http::MultipartParser parser(kB, sink);
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    ASSERT_FALSE(parser.feed(std::string_view(body).substr(at, 65536)));
  }
  ASSERT_FALSE(parser.finish());
  EXPECT_EQ(sink.trace, "{}" + content + "|");
  EXPECT_LE(sink.dataCalls, 2 * body.size() / 65536 + 2);
  EXPECT_TRUE(parser.complete());
}

TEST(Multipart, FailureIsFinal) {
  TraceSink sink;
  http::MultipartParser parser(kB, sink);
  ASSERT_TRUE(parser.feed("--" + kB + "\r\nbad\r\n"));
  // A well formed body after the failure must not revive the parser: feed repeats the first error,
  // finish reports one too, and the sink receives nothing.
  MaybeError again = parser.feed(part("", "a") + kEnd);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "multipart: NextPart: malformed MIME header line: bad");
  EXPECT_TRUE(parser.finish());
  EXPECT_EQ(sink.trace, "");
}

// Records the piece through the base class before refusing it, so the trace shows exactly what
// arrived up to the stop.
class StopSink : public TraceSink {
 public:
  MaybeError partData(std::string_view bytes) override {
    TraceSink::partData(bytes);
    return makeError(ErrorKind::kRefused, "stop");
  }
};

TEST(Multipart, SinkErrorStopsParsing) {
  StopSink sink;
  http::MultipartParser parser(kB, sink);
  MaybeError error = parser.feed(part("", "abc") + part("", "def") + kEnd);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "stop");
  // There is no "|" after the content: once partData has failed, the parser calls neither partEnd
  // nor partBegin for the second part.
  EXPECT_EQ(sink.trace, "{}abc");
}

// The field occurs twice in different letter case, and the query uses a third spelling. The result
// must be the first entry, not the one spelled most alike.
TEST(Multipart, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  http::PartHeaders headers = {{"content-disposition", "one"}, {"Content-Disposition", "two"}};
  std::optional<std::string_view> found = http::findField(headers, "Content-DISPOSITION");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "one");
  EXPECT_FALSE(http::findField(headers, "Content-Type").has_value());
}

}  // namespace
