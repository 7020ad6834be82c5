// Whole-file reads with their failure texts.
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

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/file-io-test-XXXXXX";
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
  for (const Case& c : cases) {
    FileRead r = readWholeFile(c.path, c.shown);
    ASSERT_TRUE(r.error) << c.error;
    EXPECT_EQ(r.error->text, c.error);
    EXPECT_EQ(r.error->kind, ErrorKind::kSystem);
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

}  // namespace
