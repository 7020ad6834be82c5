// Whole-file reads with their failure texts, and the write-then-rename store.
#include "base/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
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
    EXPECT_TRUE(r.bytes.empty());
  }
}

TEST_F(FileIo, ReadsWholeFile) {
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_FALSE(storeFile(path("a.bin"), data));
  FileRead r = readWholeFile(path("a.bin"), "a.bin");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.bytes, std::string(data.begin(), data.end()));
}

TEST_F(FileIo, StoreKeepsPermissionBitsAndLeavesNoTemporaryFile) {
  std::vector<std::uint8_t> one{1, 2, 3}, two{4, 5};
  ASSERT_FALSE(storeFile(path("p.png"), one));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(path("p.png")).permissions(), static_cast<fs::perms>(0777 & ~mask));
  ::chmod(path("p.png").c_str(), 0640);
  ASSERT_FALSE(storeFile(path("p.png"), two));
  EXPECT_EQ(fs::status(path("p.png")).permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(readWholeFile(path("p.png"), "p").bytes, std::string(two.begin(), two.end()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileIo, StoreFailureNamesThePath) {
  MaybeError e = storeFile(path("nope/p.png"), std::vector<std::uint8_t>{1});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "open " + path("nope/p.png") + ": no such file or directory");
}

TEST_F(FileIo, StoreRefusesANulInsteadOfCuttingTheName) {
  std::string name = path(std::string("a\0b.png", 7));
  MaybeError e = storeFile(name, std::vector<std::uint8_t>{1});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "open " + name + ": invalid argument");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

TEST_F(FileIo, ConcurrentStoresLeaveOneWholeFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([this, t] {
      std::vector<std::uint8_t> data(100000 + t * 1000, static_cast<std::uint8_t>(t));
      EXPECT_FALSE(storeFile(path("same.png"), data));
    });
  }
  for (auto& t : threads) t.join();
  std::string got = readWholeFile(path("same.png"), "same").bytes;
  ASSERT_GE(got.size(), 100000u);
  int t = got[0];
  EXPECT_EQ(got.size(), 100000u + t * 1000u);
  EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), static_cast<long>(got.size()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
