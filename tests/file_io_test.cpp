// Whole-file reads with their failure texts.
#include "base/compute_pool.hpp"
#include "base/file_io.hpp"
#include "base/store_file.hpp"
#include "base/sys_error.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Checks whole-file reads against real files in a temporary directory that is made for each test
// and removed after it. Most tests store known bytes or create a directory, read through one of
// the two readWholeFile forms, and compare the bytes or the error text. One form returns a string;
// the other reads into a buffer supplied by a callback and may spread the work over a compute
// pool.
class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/file-io-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array rather than a
    // string literal.
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(FileIo, ReadFailuresNameTheShownName) {
  fs::create_directory(path("folder.png"));
  struct Case {
    std::string path, shown, error;
  } cases[] = {
      {path("missing.png"), "missing.png", "open missing.png: no such file or directory"},
      {path("folder.png"), "folder.png", "read folder.png: is a directory"},
      {path(std::string("a\0b", 3)), std::string("a\0b", 3),
       std::string("open a\0b: invalid argument", 26)},
      {path(std::string(300, 'x')), "long", "open long: file name too long"},
  };
  // The directory opens and fails only when read, hence "read" instead of "open" in its text. The
  // name with a NUL inside needs explicit lengths, 3 for the name and 26 for the message, or the
  // strings would end at the NUL. The last row shows that the text carries the shown name and not
  // the path.
  for (const Case& c : cases) {
    FileRead r = readWholeFile(c.path, c.shown);
    ASSERT_TRUE(r.error) << c.error;
    EXPECT_EQ(r.error->text, c.error);
    EXPECT_EQ(r.error->kind, ErrorKind::kSystem);
    // Ties the wording to the stored errno, so the two cannot drift apart.
    EXPECT_TRUE(c.error.ends_with(": " + systemReason(r.error->sysErrno))) << r.error->sysErrno;
    EXPECT_TRUE(r.value.empty());
  }
}

TEST_F(FileIo, ReadsWholeFile) {
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_FALSE(storeFile(path("a.bin"), data));
  FileRead r = readWholeFile(path("a.bin"), "a.bin");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, std::string(data.begin(), data.end()));
}

// Reads into handed-out memory, whole, in pieces on a pool or not, whatever the buffer held.
TEST_F(FileIo, ReadsIntoHandedOutBuffers) {
  constexpr std::size_t kPiece = kParallelReadPieceBytes;
  ComputePool pool(3);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, 2 * kPiece - 1, 2 * kPiece,
                           2 * kPiece + 1, 5 * kPiece + 123}) {
    std::vector<std::uint8_t> data(size);
    // The first term alone repeats every 256 bytes; adding i / 4099 shifts the pattern along the
    // file, so a piece that lands at the wrong offset is noticed.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
    ASSERT_FALSE(storeFile(path("b.bin"), data));
    for (ComputePool* on : {static_cast<ComputePool*>(nullptr), &pool}) {
      // The callback may return less than was asked, exactly that, or more: for a 1-byte file the
      // buffers hold 0, 2 and 9 bytes. The 0xAA filling would show up in the result if old
      // contents were left in it.
      for (std::size_t handed : {std::size_t{0}, size + 1, 2 * size + 7}) {
        std::size_t asked = 0;
        BytesRead r = readWholeFile(
            path("b.bin"), "b.bin",
            [&](std::size_t n) {
              asked = n;
              return std::vector<std::uint8_t>(handed, 0xAA);
            },
            on);
        SCOPED_TRACE(testing::Message() << size << " bytes, pool " << (on != nullptr)
                                        << ", buffer of " << handed);
        EXPECT_FALSE(r.error);
        // The request is one byte more than the file holds, so even an empty file asks for 1.
        EXPECT_EQ(asked, size + 1);
        EXPECT_TRUE(r.value == data);
      }
    }
  }
}

TEST_F(FileIo, ReadsIntoHandedOutBuffersFailAsWholeReads) {
  fs::create_directory(path("folder.png"));
  ComputePool pool(2);
  auto fresh = [](std::size_t n) { return std::vector<std::uint8_t>(n); };
  BytesRead missing = readWholeFile(path("missing.png"), "missing.png", fresh, &pool);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->text, "open missing.png: no such file or directory");
  BytesRead folder = readWholeFile(path("folder.png"), "folder.png", fresh, &pool);
  ASSERT_TRUE(folder.error);
  EXPECT_EQ(folder.error->text, "read folder.png: is a directory");
  // A failed read must not hand back the zero-filled buffer.
  EXPECT_TRUE(folder.value.empty());
}

// A file longer than its measured size (here one whose stat says 0) still reads to its end.
TEST_F(FileIo, ReadsPastTheMeasuredSize) {
  FileRead whole = readWholeFile("/proc/self/maps", "maps");
  ASSERT_FALSE(whole.error);
  ASSERT_GT(whole.value.size(), 100u);
  BytesRead r = readWholeFile(
      "/proc/self/maps", "maps", [](std::size_t n) { return std::vector<std::uint8_t>(n); });
  ASSERT_FALSE(r.error);
  // The maps of one process at two moments share their first line.
  std::string first(whole.value.substr(0, whole.value.find('\n')));
  EXPECT_EQ(std::string(r.value.begin(), r.value.begin() + first.size()), first);
  EXPECT_GT(r.value.size(), 100u);
}

}  // namespace
