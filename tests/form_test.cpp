// Tests of form parsing: content types, urlencoded bodies, limits, temporary files, the lookup.
// clang-format off
#include "base/awaitable.hpp"

// clang-format on
#include "http/form.hpp"

#include "case_name.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

// The largest single allocation while `watching`: what parsing takes in one piece; and how
// many allocations were at least countFrom bytes.
std::atomic<bool> watching{false};
// noteAllocation can raise this but not lower it, so a test sets it to 0 before each measured
// parse.
std::atomic<std::size_t> largestAllocation{0};
// SIZE_MAX switches the count off. A test that wants it sets its own threshold before raising
// `watching` and puts SIZE_MAX back afterwards.
std::atomic<std::size_t> countFrom{SIZE_MAX};
std::atomic<int> largeAllocations{0};

// Runs inside operator new or the sanitizer's malloc hook, so it must not allocate itself: that
// would recurse. Atomics are enough here, and they also hold when another thread allocates at the
// same moment.
void noteAllocation(std::size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    if (size >= countFrom.load(std::memory_order_relaxed)) largeAllocations.fetch_add(1);
    std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends either when this size is stored or when
    // another thread has stored one at least as large.
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FORM_TEST_TSAN 1
#endif
#endif

#ifdef FORM_TEST_TSAN
// ThreadSanitizer's runtime defines operator new itself; its allocator tells of each allocation
// through a hook instead.
#include <sanitizer/allocator_interface.h>
namespace {
void onMalloc(const volatile void*, std::size_t size) { noteAllocation(size); }
void onFree(const volatile void*) {}
// The hooks go in as a side effect of initialising this constant, before main runs the tests. The
// result itself is not used.
[[maybe_unused]] const int hooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}  // namespace
#else
// Replacing the global operator covers std::string and the containers, whose default allocator
// ends up here. malloc(0) may return null, which would look like exhausted memory, so a request
// for zero bytes asks for one.
[[gnu::noinline]] void* operator new(std::size_t size) {
  noteAllocation(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms of delete have to be replaced along with operator new: the memory comes from malloc,
// so it must go back through free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

constexpr std::size_t kMiB = 1 << 20;

// A request body handed out in pieces of the given sizes (cycled), optionally failing at an offset.
class FakeBody : public http::BodySource {
 public:
  // Without pieces a read fills as much of the buffer as the data allows. A failAt past the end of
  // the data is cut to its size, so the failure then comes where the end of the body would have
  // been.
  explicit FakeBody(std::string data, std::vector<std::size_t> pieces = {},
                    std::optional<std::size_t> failAt = std::nullopt)
      : data_(std::move(data)), pieces_(std::move(pieces)), failAt_(failAt) {}

  // Gives the end of the body as a read of 0 bytes without an error. With failAt the bytes before
  // that offset are still delivered: for "a=1&b=2" failing at 3, the first read gives "a=1" and
  // the second gives ECONNRESET.
  boost::asio::awaitable<http::BodyRead> readSome(std::span<char> buf) override {
    std::size_t end = failAt_ ? std::min(*failAt_, data_.size()) : data_.size();
    if (failAt_ && pos_ >= end)
      co_return http::BodyRead{0, systemError(ECONNRESET, "connection reset")};
    std::size_t n = std::min(buf.size(), end - pos_);
    // Pieces {7, 1, 300} give reads of at most 7, 1, 300, 7 and so on. A piece of 0 would look
    // like the end of the body, so the schedules have none.
    if (!pieces_.empty()) n = std::min(n, pieces_[reads_ % pieces_.size()]);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    ++reads_;
    co_return http::BodyRead{n, std::nullopt};
  }

  // Counts the bytes handed out, whether or not the parser made use of them. The tests use it to
  // tell how far a parse read.
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::vector<std::size_t> pieces_;
  std::optional<std::size_t> failAt_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
};

// Drives the coroutine to its end on a private io_context, so the tests can stay synchronous. The
// budgets come before the length hint here, the reverse of parseForm's order, because more tests
// set budgets than hints.
http::FormResult parse(const std::optional<std::string>& contentType, std::string_view query,
                       http::BodySource& body,
                       http::FormBudgets budgets = http::FormBudgets::process(),
                       std::uint64_t lengthHint = 0) {
  boost::asio::io_context io;
  http::FormResult out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out = co_await http::parseForm(contentType, query, body, lengthHint, budgets);
      },
      boost::asio::detached);
  // Returns once the coroutine has finished. The lambda refers to this function's locals and
  // parameters, so `out` may be read only after this call.
  io.run();
  return out;
}

// The strings below, and the rows of the failure suite, are built from this one during static
// initialisation. Within one source file that runs in order of definition, so this has to stay
// above them.
const std::string kBoundary = "----formboundary7MA4YWxkTrZu0gW";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

// The CRLF after the content belongs to the next delimiter, not to the part. Parts can therefore
// be joined end to end, but the last one needs kClose after it to be complete. An empty
// disposition leaves the header out altogether.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extraHeaders = "") {
  std::string out = "--" + kBoundary + "\r\n";
  if (!disposition.empty()) out += "Content-Disposition: " + disposition + "\r\n";
  return out + extraHeaders + "\r\n" + content + "\r\n";
}
// Field and file names go between the quotes unescaped, so a quote in a name would end the
// parameter early.
std::string filePart(const std::string& field, const std::string& fileName,
                     const std::string& content) {
  return part("form-data; name=\"" + field + "\"; filename=\"" + fileName + "\"", content,
              "Content-Type: application/octet-stream\r\n");
}
std::string valuePart(const std::string& field, const std::string& content) {
  return part("form-data; name=\"" + field + "\"", content);
}
const std::string kClose = "--" + kBoundary + "--\r\n";

// The same seed gives the same bytes on each run. Only whole groups of four are filled: a length
// that is not a multiple of four ends in one to three zero bytes, and randomBytes(1, 4) is a
// single zero byte.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::mt19937 rng(seed);
  // Written as i + 4 <= n because n - 4 would wrap around for lengths below four.
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    std::uint32_t v = rng();
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}

// Each test gets its own temporary directory, so counting multipart-* files sees only its own.
class FormTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/form_test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const char* old = getenv("TMPDIR");
    // Copied before setenv runs, since that call may invalidate the pointer getenv returned.
    if (old != nullptr) oldTmpdir_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  // Runs after the test body has ended, so its local forms are already destroyed and a file still
  // found here has outlived its form. Leftovers are unlinked after they are reported, because
  // rmdir removes only an empty directory.
  void TearDown() override {
    if (oldTmpdir_) {
      setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(tempFiles().size(), 0u) << "temporary files left behind";
    for (const std::string& name : tempFiles()) unlink(name.c_str());
    rmdir(dir_.c_str());
  }

  // Goes by the name prefix, which also skips "." and "..". A directory that cannot be opened
  // counts as having no files.
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      if (std::string_view(e->d_name).starts_with("multipart-")) {
        out.push_back(dir_ + "/" + e->d_name);
      }
    }
    closedir(d);
    return out;
  }

  std::string dir_;
  // Empty when TMPDIR was not set at all, which is different from being set to an empty string:
  // TearDown then removes the variable instead of restoring it.
  std::optional<std::string> oldTmpdir_;
};

// ---- Content-Type, query and urlencoded failures ----

struct FailRow {
  std::string name;
  std::optional<std::string> contentType;
  std::string query;
  std::string body;
  // The exact text expected twice: from the parse and from a file lookup on its failed result.
  std::string error;
  bool bodyRead;  // whether the body is (partly) consumed
};

// googletest finds this by argument-dependent lookup and shows the row's name in its messages
// instead of a dump of the object's bytes.
void PrintTo(const FailRow& row, std::ostream* os) { *os << row.name; }

class FormFailures : public FormTest, public testing::WithParamInterface<FailRow> {};

TEST_P(FormFailures, GiveTheirText) {
  const FailRow& row = GetParam();
  // Each row runs with the body unsplit, one byte at a time, and in alternating pieces of 2 and 5,
  // so that an error cannot depend on where a read happens to end.
  for (const std::vector<std::size_t>& pieces : {std::vector<std::size_t>{}, {1}, {2, 5}}) {
    FakeBody body(row.body, pieces);
    http::FormResult got = parse(row.contentType, row.query, body);
    EXPECT_EQ(got.value, nullptr);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->text, row.error);
    // The row "empty body" expects false here although its type is a proper multipart one: there
    // is not a single byte to hand out.
    EXPECT_EQ(body.consumed() > 0, row.bodyRead);
    // A lookup on a failed parse passes on the parse's own error, not "no such file", so a caller
    // can go straight to the lookup.
    Result<const http::FormFile*> lookup = http::lookupFile(got, "file");
    EXPECT_EQ(lookup.value, nullptr);
    ASSERT_TRUE(lookup.error);
    EXPECT_EQ(lookup.error->text, row.error);
  }
}

const std::string kGoodBody = filePart("file", "a.jpg", "x") + kClose;
const std::string kNotMultipart = "request Content-Type isn't multipart/form-data";

// The row names must stay distinct, since the case names come from them. Two rows depend on exact
// offsets: kClose has 37 bytes, so dropping 30 leaves 7 bytes of the closing delimiter, and the
// first delimiter line takes 35 bytes, so a cut at 60 falls inside the Content-Disposition header.
// The "beats" rows carry two faults at once and fix which one is reported.
INSTANTIATE_TEST_SUITE_P(
    Rows, FormFailures,
    testing::Values(
        // Not a multipart form.
        FailRow{"missing", std::nullopt, "", kGoodBody, kNotMultipart, false},
        FailRow{"empty", "", "", kGoodBody, kNotMultipart, false},
        FailRow{"text", "text/plain", "", kGoodBody, kNotMultipart, false},
        FailRow{"mixed", "multipart/mixed; boundary=" + kBoundary, "", kGoodBody, kNotMultipart,
                false},
        FailRow{"token only", "multipart", "", kGoodBody, kNotMultipart, false},
        FailRow{"urlencoded", "application/x-www-form-urlencoded", "", "a=1&b=two+words",
                kNotMultipart, true},
        // Multipart without a boundary.
        FailRow{"no boundary", "multipart/form-data", "", kGoodBody,
                "no multipart boundary param in Content-Type", false},
        FailRow{"other params only", "multipart/form-data; charset=utf-8", "", kGoodBody,
                "no multipart boundary param in Content-Type", false},
        FailRow{"empty boundary", "multipart/form-data; boundary=\"\"", "", kGoodBody,
                "no multipart boundary param in Content-Type", false},
        FailRow{"boundary over 70 bytes", "multipart/form-data; boundary=" + std::string(71, 'b'),
                "", kGoodBody, "multipart: boundary longer than 70 bytes", false},
        // Unreadable media types.
        FailRow{"blank", "  ", "", kGoodBody, "mime: no media type", false},
        FailRow{"no slash", "multipart form-data", "", kGoodBody,
                "mime: expected slash after first token", false},
        FailRow{"no subtype", "multipart/", "", kGoodBody, "mime: expected token after slash",
                false},
        FailRow{"bad param", kMultipart + "; junk", "", kGoodBody, "mime: invalid media parameter",
                false},
        FailRow{"bad param beats bad query", "multipart/form-data; boundary", "a=%zz", kGoodBody,
                "mime: invalid media parameter", false},
        // Undecodable urlencoded bodies and queries.
        FailRow{"urlencoded bad escape", "application/x-www-form-urlencoded", "", "a=1&b=%zz&c=%",
                "invalid URL escape \"%zz\"", true},
        FailRow{"urlencoded short escape", "application/x-www-form-urlencoded", "", "a=%4",
                "invalid URL escape \"%4\"", true},
        FailRow{"urlencoded bad key", "application/x-www-form-urlencoded; charset=utf-8", "",
                "%x1=1", "invalid URL escape \"%x1\"", true},
        FailRow{"urlencoded semicolon", "application/x-www-form-urlencoded", "", "a=1;b=2",
                "invalid semicolon separator in query", true},
        FailRow{"urlencoded body beats query", "application/x-www-form-urlencoded", "q=%zz", "a=%4",
                "invalid URL escape \"%4\"", true},
        FailRow{"query on multipart", kMultipart, "x=1&y=%g0", kGoodBody,
                "invalid URL escape \"%g0\"", false},
        FailRow{"query quoted", kMultipart, "x=%\x01\"", kGoodBody,
                "invalid URL escape \"%\\x01\\\"\"", false},
        FailRow{"query quoted with a character", kMultipart, "x=%\xc3\xa9", kGoodBody,
                "invalid URL escape \"%\xc3\xa9\"", false},
        FailRow{"query quoted with an overlong form", kMultipart, "x=%\xc0\xaf", kGoodBody,
                "invalid URL escape \"%\\xc0\\xaf\"", false},
        FailRow{"query on other type", "text/plain", "%", kGoodBody, "invalid URL escape \"%\"",
                false},
        // Broken multipart bodies.
        FailRow{"empty body", kMultipart, "", "", "multipart: NextPart: EOF", false},
        FailRow{"wrong boundary", "multipart/form-data; boundary=other", "", kGoodBody,
                "multipart: NextPart: EOF", true},
        FailRow{"truncated in content", kMultipart, "", kGoodBody.substr(0, kGoodBody.size() - 30),
                "multipart: NextPart: unexpected EOF", true},
        FailRow{"truncated in headers", kMultipart, "", kGoodBody.substr(0, 60),
                "multipart: NextPart: unexpected EOF", true},
        FailRow{"no close delimiter", kMultipart, "", filePart("file", "a.jpg", "x"),
                "multipart: NextPart: unexpected EOF", true}),
    ByRowName());

TEST_F(FormTest, UrlEncodedUpToTenMiBIsDecoded) {
  // "a=" plus 10 MiB - 2 bytes make exactly 10 MiB, the largest body accepted. Accepted still
  // means an error, since an urlencoded form is not multipart; what counts is that the error is
  // not the one for size.
  std::string body = "a=" + std::string(10 * kMiB - 2, 'x');
  FakeBody source(body);
  http::FormResult got = parse("application/x-www-form-urlencoded", "", source);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text, kNotMultipart);
  EXPECT_EQ(source.consumed(), body.size());
}

TEST_F(FormTest, UrlEncodedOverTenMiBIsTooLarge) {
  // Only one byte past the bound is read: enough to know, and no more held.
  FakeBody source("a=" + std::string(12 * kMiB, 'x'));
  http::FormResult got = parse("application/x-www-form-urlencoded", "", source);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text, "http: POST too large");
  EXPECT_EQ(source.consumed(), 10 * kMiB + 1);

  // Here the body ends with the very byte that passes the bound, so no further data is waiting
  // when the size is judged.
  FakeBody exact(std::string(10 * kMiB + 1, 'x'));
  got = parse("application/x-www-form-urlencoded", "", exact);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text, "http: POST too large");
}

TEST_F(FormTest, UrlEncodedReadFailureGivesItsText) {
  // The failure comes after "a=1". Unlike read failures in a multipart body, its text carries no
  // prefix.
  FakeBody source("a=1&b=2", {}, 3);
  http::FormResult got = parse("application/x-www-form-urlencoded", "", source);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text, "connection reset");
}

// ---- Parts ----

const std::vector<std::vector<std::size_t>> kPieceSchedules = {
    {}, {1}, {7, 1, 300}, {3, 65536}, {4096}};

// The parts cover what is kept and what is dropped. A part becomes a file when it is form-data
// with a non-empty name and a non-empty file name, and a value when only the file name is missing
// or empty. The attachment, the parts without a name or disposition, and the one with an
// unreadable disposition vanish without failing the form. A line that merely starts with two
// dashes stays content.
TEST_F(FormTest, PartsInBodyOrderInEverySplit) {
  std::string body =
      "This is the preamble.\r\n" + valuePart("title", "Holiday") +
      filePart("file", "albums/2017/photo.jpg", "first\r\n--not the boundary") +
      part("form-data; name=\"file\"", "a value named file") +
      filePart("file", "second.jpg", "second") + filePart("other", "C:\\dir\\x.png", "") +
      part("attachment; name=\"file\"; filename=\"att.jpg\"", "attachment") +
      part("form-data; filename=\"anon.jpg\"", "no name") +
      part("form-data; name=\"\"; filename=\"empty.jpg\"", "empty name") +
      part("", "no disposition", "Content-Type: image/jpeg\r\n") +
      part("form-data; name=\"file\"; filename=\"bad", "unreadable disposition") +
      part("form-data; name=\"fancy\"; filename=\"plain.jpg\"; filename*=UTF-8''%e2%82%ac.jpg",
           "extended") +
      part("form-data; name=\"note\"; filename=\"\"", "empty file name") +
      part("form-data; name=\"title\"", "Again", "Content-Type: text/html\r\n") + kClose +
      "epilogue, ignored\r\n";
  for (const auto& pieces : kPieceSchedules) {
    FakeBody source(body, pieces);
    // The query has to decode, but its pairs do not appear among the form's values below.
    http::FormResult got = parse(kMultipart, "page=1&x=a+b%20c", source);
    ASSERT_FALSE(got.error) << got.error->text;
    ASSERT_NE(got.value, nullptr);
    // The epilogue is ignored as content, yet it is read to its end.
    EXPECT_EQ(source.consumed(), body.size());
    const http::Form& form = *got.value;
    using Values = std::vector<std::pair<std::string, std::string>>;
    // A repeated name stays as separate entries in body order, and a value may share its name with
    // a file.
    EXPECT_EQ(form.values, (Values{{"title", "Holiday"},
                                   {"file", "a value named file"},
                                   {"note", "empty file name"},
                                   {"title", "Again"}}));
    ASSERT_EQ(form.files.size(), 4u);
    std::vector<std::string> fields, names, contents;
    for (const http::FormFile& f : form.files) {
      fields.push_back(f.fieldName);
      names.push_back(f.fileName);
      EXPECT_TRUE(f.inMemory());
      http::FileRead read = f.readAll();
      EXPECT_FALSE(read.error);
      EXPECT_EQ(static_cast<std::size_t>(f.size), read.value.size());
      contents.push_back(read.value);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"file", "file", "other", "fancy"}));
    // File names come through as sent, with directories and backslashes. In the last one the
    // extended parameter wins over the plain one, its percent escapes decoded to UTF-8.
    EXPECT_EQ(names, (std::vector<std::string>{"albums/2017/photo.jpg", "second.jpg",
                                               "C:\\dir\\x.png", "\xe2\x82\xac.jpg"}));
    EXPECT_EQ(contents,
              (std::vector<std::string>{"first\r\n--not the boundary", "second", "", "extended"}));
    // The part wrote the header as "Content-Type", so this also shows that the search ignores
    // case.
    std::optional<std::string_view> type = http::findField(form.files[0].headers, "content-type");
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(*type, "application/octet-stream");

    Result<const http::FormFile*> file = http::lookupFile(got, "file");
    ASSERT_FALSE(file.error);
    ASSERT_NE(file.value, nullptr);
    // Two files are named "file"; the lookup gives the first in body order and passes over the
    // value of that name.
    EXPECT_EQ(file.value->fileName, "albums/2017/photo.jpg");
    // Compares addresses: the lookup points into the form instead of copying, so the result is
    // usable only while the form lives.
    EXPECT_EQ(http::lookupFile(got, "other").value, &form.files[2]);
    // "title" and "note" exist only as values, the part with an empty name was dropped, and "FILE"
    // shows that field names, unlike header names, are matched with case.
    for (std::string_view missing : {"title", "note", "att", "", "FILE"}) {
      Result<const http::FormFile*> none = http::lookupFile(got, missing);
      EXPECT_EQ(none.value, nullptr);
      ASSERT_TRUE(none.error);
      EXPECT_EQ(none.error->text, "http: no such file");
      EXPECT_EQ(none.error->kind, ErrorKind::kNotFound);
    }
  }
}

TEST_F(FormTest, PartWithoutFileNameIsNoFile) {
  FakeBody source(part("form-data; name=\"file\"", "JPEG bytes") + kClose);
  http::FormResult got = parse(kMultipart, "", source);
  ASSERT_FALSE(got.error);
  Result<const http::FormFile*> file = http::lookupFile(got, "file");
  EXPECT_EQ(file.value, nullptr);
  ASSERT_TRUE(file.error);
  EXPECT_EQ(file.error->text, "http: no such file");
}

TEST_F(FormTest, ReadFailureIsANextPartFailure) {
  std::string body = filePart("file", "a.jpg", std::string(200000, 'j')) + kClose;
  // Offset 100000 lies inside the 200000 bytes of content, so the failure breaks off a part and
  // not its headers.
  FakeBody source(body, {}, 100000);
  http::FormResult got = parse(kMultipart, "", source);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text, "multipart: NextPart: connection reset");
  EXPECT_EQ(got.error->kind, ErrorKind::kSystem) << "the read's kind and errno are kept";
  EXPECT_EQ(got.error->sysErrno, ECONNRESET);
}

TEST_F(FormTest, ReadFailureInTheEpilogueKeepsTheForm) {
  std::string body = filePart("file", "a.jpg", "x") + kClose + std::string(100000, 'e');
  // Ten bytes before the end is deep in the epilogue. The closing delimiter has been seen by then,
  // so the form is complete and the failed read does not matter.
  FakeBody source(body, {}, body.size() - 10);
  http::FormResult got = parse(kMultipart, "", source);
  ASSERT_FALSE(got.error) << got.error->text;
  ASSERT_NE(http::lookupFile(got, "file").value, nullptr);
}

TEST_F(FormTest, TooManyFieldsAreTooLarge) {
  std::string body;
  // The <= makes one part more than kMaxFormFields. The values are empty, so it cannot be the
  // limit on their bytes that refuses the form.
  for (int i = 0; i <= http::kMaxFormFields; ++i) body += valuePart("v", "");
  FakeBody source(body + kClose);
  http::FormResult got = parse(kMultipart, "", source);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text, "multipart: message too large");
}

// ---- Limits of text values ----

struct ValueLimitRow {
  std::vector<std::size_t> sizes;  // of consecutive text values
  bool fits;
};

class ValueLimit : public FormTest, public testing::WithParamInterface<ValueLimitRow> {};

// The limit is on the sum, and the sum must stay below it: 5 MiB and 5 MiB - 1 fit, while 5 MiB
// twice reach 10 MiB exactly and fail.
TEST_P(ValueLimit, TextValuesStayBelowTenMiB) {
  std::string body;
  for (std::size_t size : GetParam().sizes) body += valuePart("v", std::string(size, 'v'));
  // A file part does not count against the text values.
  body += filePart("file", "a.jpg", std::string(2 * kMiB, 'f')) + kClose;
  FakeBody source(body);
  http::FormResult got = parse(kMultipart, "", source);
  if (GetParam().fits) {
    ASSERT_FALSE(got.error) << got.error->text;
    EXPECT_EQ(got.value->values.size(), GetParam().sizes.size());
  } else {
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->text, "multipart: message too large");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ValueLimit,
                         testing::Values(ValueLimitRow{{10 * kMiB - 1}, true},
                                         ValueLimitRow{{5 * kMiB, 5 * kMiB - 1}, true},
                                         ValueLimitRow{{10 * kMiB}, false},
                                         ValueLimitRow{{5 * kMiB, 5 * kMiB}, false},
                                         ValueLimitRow{{1, 10 * kMiB - 1, 1}, false},
                                         ValueLimitRow{{20 * kMiB}, false}),
                         [](const auto& info) {
                           // googletest wants a distinct name for each case, so the name lists the
                           // sizes in order.
                           std::string name;
                           for (std::size_t size : info.param.sizes)
                             name += std::to_string(size) + " ";
                           return caseName(name + (info.param.fits ? "fit" : "too much"));
                         });

// ---- Memory budget and temporary files ----

TEST_F(FormTest, TempFilesAreClosedOnExec) {
  http::TempFile file;
  // create() returns an error on failure, so an empty result is success.
  ASSERT_FALSE(file.create());
  // Stays -1 when no descriptor leads to the file, which the assertion below tells apart from a
  // descriptor without the flag.
  int flags = -1;
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* e = readdir(fds)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    // readlink does not end its result with a zero byte, so the returned length bounds the view.
    // "." and ".." are no links and fail with -1.
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == file.path())
      flags = fcntl(std::atoi(e->d_name), F_GETFD);
  }
  closedir(fds);
  ASSERT_GE(flags, 0) << "the file's descriptor is open";
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(FormTest, LargeFileGoesToATempFileRemovedWithTheForm) {
  // One MiB more than the 32 MiB a single form may hold in memory, so the part has to move to
  // disk.
  std::string content = randomBytes(33 * kMiB, 1);
  FakeBody source(valuePart("title", "big") + filePart("file", "big.jpg", content) + kClose);
  http::FormResult got = parse(kMultipart, "", source);
  ASSERT_FALSE(got.error) << got.error->text;
  Result<const http::FormFile*> file = http::lookupFile(got, "file");
  ASSERT_NE(file.value, nullptr);
  EXPECT_FALSE(file.value->inMemory());
  EXPECT_TRUE(file.value->content.empty());
  EXPECT_EQ(file.value->size, static_cast<std::int64_t>(content.size()));
  std::vector<std::string> temps = tempFiles();
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(temps[0], file.value->tempFile->path());
  http::FileRead read = file.value->readAll();
  ASSERT_FALSE(read.error) << read.error->text;
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 33 MiB strings on a mismatch.
  EXPECT_TRUE(read.value == content);

  // Dropping the result destroys the form and with it the temporary file. `file` points into that
  // form and must not be used after this.
  got = {};
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(FormTest, BudgetIsSharedByTheFileParts) {
  // 20 MiB fits; the next 20 MiB does not fit into the 12 MiB left and goes to disk without
  // using budget, so 12 MiB still fits in memory after it, and then nothing more does.
  std::vector<std::string> contents = {randomBytes(20 * kMiB, 1), randomBytes(20 * kMiB, 2),
                                       randomBytes(12 * kMiB, 3), randomBytes(1, 4)};
  std::string body;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    body += filePart("f" + std::to_string(i), "p.jpg", contents[i]);
  }
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{{}, {1000, 70001}}) {
    FakeBody source(body + kClose, pieces);
    http::FormResult got = parse(kMultipart, "", source);
    ASSERT_FALSE(got.error) << got.error->text;
    ASSERT_EQ(got.value->files.size(), 4u);
    std::vector<bool> inMemory;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const http::FormFile& f = got.value->files[i];
      inMemory.push_back(f.inMemory());
      http::FileRead read = f.readAll();
      ASSERT_FALSE(read.error);
      EXPECT_TRUE(read.value == contents[i]) << i;
    }
    // 20 + 12 MiB fill the 32 MiB exactly, so even the single byte of the last part goes to disk.
    EXPECT_EQ(inMemory, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(tempFiles().size(), 2u);
    got = {};
    EXPECT_TRUE(tempFiles().empty());
  }
}

TEST_F(FormTest, SizeHintDoesNotChangeTheResult) {
  // The hint only sizes buffers: too small, exact or far too large, the parts come out the same.
  std::vector<std::string> contents = {randomBytes(3 * kMiB, 1), randomBytes(30 * kMiB, 2)};
  std::string body =
      filePart("a", "a.jpg", contents[0]) + filePart("b", "b.jpg", contents[1]) + kClose;
  for (std::uint64_t hint :
       {std::uint64_t{1}, std::uint64_t{body.size()}, std::uint64_t{1} << 40}) {
    FakeBody source(body);
    http::FormResult got = parse(kMultipart, "", source, http::FormBudgets::process(), hint);
    ASSERT_FALSE(got.error) << got.error->text;
    ASSERT_EQ(got.value->files.size(), 2u);
    EXPECT_TRUE(got.value->files[0].inMemory());
    // 3 + 30 MiB pass the 32 MiB, so the second part goes to disk under each hint, even the one of
    // 1 TiB.
    EXPECT_FALSE(got.value->files[1].inMemory());
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(got.value->files[i].readAll().value == contents[i]) << hint << " " << i;
    }
    const std::string& held = got.value->files[0].content;
    // With a hint far too large the buffer may have grown past the part. At most 64 KiB of spare
    // room may stay with the form.
    EXPECT_LE(held.capacity() - held.size(), 64u << 10)
        << "a reservation beyond the part is returned";
  }
}

TEST_F(FormTest, AKnownLengthLetsAPartBeHeldWithoutASecondCopy) {
  // Doubling up to the end of the body, the last step is cut to what the rest can hold: the
  // part ends in a buffer of its size, which the parse leaves as it is, whatever the part's
  // length against the steps (just above one, just below the next, between).
  for (std::size_t size : {(2u << 20) + 1000u, (4u << 20) - 1000u, 3u << 20}) {
    const std::string content = randomBytes(size, 4);
    const std::string body = filePart("file", "a.jpg", content) + kClose;
    FakeBody source(body, {64 << 10});
    // The order matters: the test's own copies of the content and body are as large as the
    // threshold, so they are made before watching starts, and watching stops before the results
    // are compared.
    countFrom = size;
    largeAllocations = 0;
    watching = true;
    http::FormResult got = parse(kMultipart, "", source, http::FormBudgets::process(), body.size());
    watching = false;
    countFrom = SIZE_MAX;
    ASSERT_FALSE(got.error) << got.error->text;
    const std::string& held = got.value->files.at(0).content;
    EXPECT_TRUE(held == content);
    // A second allocation this large would mean either a growth step past the part's size that was
    // then copied down, or a copy made when the part was finished.
    EXPECT_EQ(largeAllocations.load(), 1) << size << " bytes: one buffer as large as the part";
    // The spare room is at most the delimiters and headers around the content: with the whole
    // length known, the rest of the body cannot hold more than that.
    EXPECT_LE(held.capacity() - held.size(), body.size() - size);
  }
}

TEST_F(FormTest, AnnouncedLengthTakesNoMemoryBeforeTheBytesCome) {
  // A client may announce a body far larger than what it sends: a part's buffer grows with
  // the bytes that came, never to what the length promised.
  const std::string content = randomBytes(100 << 10, 3);
  const std::string body = filePart("file", "a.jpg", content) + kClose;
  for (std::uint64_t hint : {std::uint64_t{30} << 20, std::uint64_t{1} << 40}) {
    FakeBody source(body, {4096});
    // Set back for each hint, or the second round would be judged by the peak of the first.
    largestAllocation = 0;
    watching = true;
    http::FormResult got = parse(kMultipart, "", source, http::FormBudgets::process(), hint);
    watching = false;
    ASSERT_FALSE(got.error) << got.error->text;
    EXPECT_TRUE(got.value->files.at(0).readAll().value == content);
    // The content is 100 KiB, so 1 MiB leaves ample room for growth by doubling while staying far
    // below the smaller hint of 30 MiB.
    EXPECT_LT(largestAllocation.load(), 1u << 20) << "announced " << hint;
  }
}

TEST_F(FormTest, FailedParseRemovesItsTempFiles) {
  std::string body = filePart("a", "a.jpg", randomBytes(40 * kMiB, 1)) +
                     filePart("file", "b.jpg", randomBytes(40 * kMiB, 2));
  // Broken off inside the second large part, and once more with a broken boundary line after it.
  for (const std::string& broken :
       {body.substr(0, body.size() - kMiB), body + "--" + kBoundary + "junk\r\n"}) {
    FakeBody source(broken);
    http::FormResult got = parse(kMultipart, "", source);
    ASSERT_TRUE(got.error);
    // `got` is still alive here, so the files went with the failed parse itself and not with the
    // destruction of its result.
    EXPECT_TRUE(tempFiles().empty());
  }
}

TEST_F(FormTest, FailedTempFileWriteFailsTheParseAndRemovesTheFile) {
  // A file size limit stands in for a full disk.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, which is the error this test needs.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard one stays, so an unprivileged process can raise the
  // soft limit again.
  small.rlim_cur = 4 * kMiB;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  FakeBody source(filePart("file", "a.jpg", randomBytes(40 * kMiB, 1)) + kClose);
  http::FormResult got = parse(kMultipart, "", source);
  // Both settings apply to the whole process, so they are put back before the first assertion that
  // could leave the test early.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->text.starts_with("write " + dir_ + "/multipart-")) << got.error->text;
  EXPECT_TRUE(got.error->text.ends_with(": file too large")) << got.error->text;
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(FormTest, MissingTempDirectoryFailsTheParse) {
  std::string missing = dir_ + "/gone";
  // Needs no reset here, since TearDown restores the variable whatever the test made of it.
  setenv("TMPDIR", missing.c_str(), 1);
  FakeBody source(filePart("file", "a.jpg", randomBytes(33 * kMiB, 1)) + kClose);
  http::FormResult got = parse(kMultipart, "", source);
  ASSERT_TRUE(got.error);
  // The name still shows its X's, because the file was never created and so got no name of its
  // own.
  EXPECT_EQ(got.error->text, "open " + missing + "/multipart-XXXXXX: no such file or directory");
}

TEST_F(FormTest, UnopenableTempFileGivesItsFailure) {
  FakeBody source(filePart("file", "a.jpg", randomBytes(33 * kMiB, 1)) + kClose);
  http::FormResult got = parse(kMultipart, "", source);
  ASSERT_FALSE(got.error);
  const http::FormFile* file = http::lookupFile(got, "file").value;
  ASSERT_NE(file, nullptr);
  ASSERT_FALSE(file->inMemory());
  std::string path = file->tempFile->path();
  // Removes the file behind the form's back, so that opening it by its path has to fail.
  ASSERT_EQ(unlink(path.c_str()), 0);

  Result<http::FileReader> opened = file->open();
  ASSERT_TRUE(opened.error);
  EXPECT_EQ(opened.error->text, "open " + path + ": no such file or directory");
  // A failed open still comes with a reader, one without a file behind it. Reading from it gives
  // an error of its own instead of the open's, which is why a caller must look at opened.error
  // first.
  http::FileRead read = opened.value.readAll();
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->text, "invalid argument");
  EXPECT_TRUE(read.value.empty());

  // Opening and reading in one call keeps the open's error, path included.
  read = file->readAll();
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->text, "open " + path + ": no such file or directory");
}

// ---- Process-wide budgets of memory and disk ----

constexpr std::size_t kKiB = 1 << 10;

std::vector<bool> inMemory(const http::Form& form) {
  std::vector<bool> out;
  for (const http::FormFile& f : form.files) out.push_back(f.inMemory());
  return out;
}

TEST_F(FormTest, ProcessMemoryBudgetSendsWhatDoesNotFitToDisk) {
  // 600 KiB fits into 1 MiB; the next 600 KiB does not fit into what is left and goes to disk
  // whole, giving back what it held; 300 KiB still fits after it.
  MemoryBudget memory(1 << 20), disk(1ull << 40);
  std::vector<std::string> contents = {randomBytes(600 * kKiB, 1), randomBytes(600 * kKiB, 2),
                                       randomBytes(300 * kKiB, 3)};
  std::string body;
  for (std::size_t i = 0; i < contents.size(); ++i) body += filePart("f", "p.jpg", contents[i]);
  for (const auto& pieces : kPieceSchedules) {
    FakeBody source(body + kClose, pieces);
    // The budgets are passed by pointer, and the form gives its share back when it is destroyed,
    // so they are declared before the form and outlive it.
    http::FormResult got = parse(kMultipart, "", source, {&memory, &disk});
    ASSERT_FALSE(got.error) << got.error->text;
    EXPECT_EQ(inMemory(*got.value), (std::vector<bool>{true, false, true}));
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_TRUE(got.value->files[i].readAll().value == contents[i]) << i;
    }
    // 600 + 300 KiB stay in memory. The middle part found 424 KiB left, moved to disk whole and
    // counts only against the disk budget.
    EXPECT_EQ(memory.used(), 900 * kKiB);
    EXPECT_EQ(disk.used(), 600 * kKiB);
    EXPECT_EQ(tempFiles().size(), 1u);
    got = {};
    EXPECT_EQ(memory.used(), 0u);
    EXPECT_EQ(disk.used(), 0u);
  }
}

TEST_F(FormTest, SpentMemoryBudgetSendsFilesToDiskAtOnceAndRefusesValues) {
  MemoryBudget memory(1 << 20), disk(1ull << 40);
  // Takes the whole 1 MiB, so the parses below start with nothing left.
  MemoryBudget::Lease others = memory.tryTake(1 << 20);  // what other forms hold
  FakeBody files(filePart("a", "a.jpg", "tiny") + filePart("b", "b.jpg", "") + kClose);
  http::FormResult got = parse(kMultipart, "", files, {&memory, &disk});
  ASSERT_FALSE(got.error) << got.error->text;
  EXPECT_EQ(inMemory(*got.value), (std::vector<bool>{false, true}))
      << "an empty part holds nothing";
  EXPECT_EQ(got.value->files[0].readAll().value, "tiny");
  got = {};

  // A text value has no way to disk, so a single byte that finds no memory fails the whole form,
  // where a file part would move to a temporary file.
  FakeBody value(valuePart("title", "x") + kClose);
  got = parse(kMultipart, "", value, {&memory, &disk});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text, "multipart: message too large");

  // Assigning an empty lease gives back the 1 MiB held so far.
  others = MemoryBudget::Lease();
  FakeBody again(filePart("a", "a.jpg", "tiny") + valuePart("title", "x") + kClose);
  got = parse(kMultipart, "", again, {&memory, &disk});
  ASSERT_FALSE(got.error) << got.error->text;
  EXPECT_EQ(inMemory(*got.value), (std::vector<bool>{true}));
  // Four bytes of "tiny" and one of "x": names and headers are not counted.
  EXPECT_EQ(memory.used(), 5u);
}

TEST_F(FormTest, DiskBudgetFailsTheFormAndRemovesItsFiles) {
  MemoryBudget memory(1 << 20), disk(3 << 20);
  // Two parts on disk within the budget, then one that passes it.
  std::string fits = filePart("a", "a.jpg", randomBytes(1536 * kKiB, 1)) +
                     filePart("b", "b.jpg", randomBytes(1536 * kKiB, 2));
  for (const auto& pieces : kPieceSchedules) {
    FakeBody ok(fits + kClose, pieces);
    http::FormResult got = parse(kMultipart, "", ok, {&memory, &disk});
    ASSERT_FALSE(got.error) << got.error->text;
    EXPECT_EQ(inMemory(*got.value), (std::vector<bool>{false, false}));
    EXPECT_EQ(disk.used(), 3u << 20);
    // Has to come before the next parse, whose first two parts need the same 3 MiB again.
    got = {};

    FakeBody over(fits + filePart("c", "c.jpg", randomBytes(2 << 20, 3)) + kClose, pieces);
    got = parse(kMultipart, "", over, {&memory, &disk});
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->text, "multipart: temporary file space used up");
    EXPECT_TRUE(tempFiles().empty());
    // The two parts that did fit have given their space back as well, while the failed result is
    // still in scope.
    EXPECT_EQ(disk.used(), 0u);
    EXPECT_EQ(memory.used(), 0u);
  }
}

TEST_F(FormTest, InMemoryPartsOpenAndReadWhole) {
  // The length is given because the content holds a zero byte, at which a plain literal would end.
  // It also ends in CRLF, which must survive: just the one CRLF that part() adds belongs to the
  // delimiter.
  const std::string content("abc\0def\r\n", 9);
  FakeBody source(filePart("file", "a.jpg", content) + kClose);
  http::FormResult got = parse(kMultipart, "", source);
  ASSERT_FALSE(got.error);
  Result<http::FileReader> opened = http::lookupFile(got, "file").value->open();
  ASSERT_FALSE(opened.error);
  http::FileRead read = opened.value.readAll();
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.value, content);
}

}  // namespace
