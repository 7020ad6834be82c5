// The whole-file store through both its routes, and the clean-up of what a crash left.
#include "base/store_file.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "base/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;

using Store = MaybeError (*)(const std::string&, std::span<const std::uint8_t>);

// Pairs a store function with the name its tests get, so both routes have to pass the same checks.
struct Route {
  const char* name;
  Store store;
};

// Gives each test a fresh folder of its own, so a listing shows exactly what the test and the
// store left there. store() goes through the route that the test parameter selects.
class FileStore : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/store-file-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  MaybeError store(const std::string& p, const std::vector<std::uint8_t>& bytes) const {
    return GetParam().store(p, bytes);
  }
  // Sorted because directory iteration has no fixed order. Names that begin with a dot are listed
  // too, so a leftover temporary file shows up.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_P(FileStore, KeepsPermissionBitsAndLeavesNoTemporaryFile) {
  std::vector<std::uint8_t> one{1, 2, 3}, two{4, 5};
  ASSERT_FALSE(store(path("p.png"), one));
  // The mask can be read only by setting it, so it is set to 0 here and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // A new file gets the bits the mask leaves: with a mask of 022, 0777 becomes 0755.
  EXPECT_EQ(fs::status(path("p.png")).permissions(), static_cast<fs::perms>(0777 & ~mask));
  ::chmod(path("p.png").c_str(), 0640);
  // Replacing the file has to carry over the 0640 set just above.
  ASSERT_FALSE(store(path("p.png"), two));
  EXPECT_EQ(fs::status(path("p.png")).permissions(), static_cast<fs::perms>(0640));
  // The second content is shorter than the first, so a byte left from the old file would show.
  EXPECT_EQ(readWholeFile(path("p.png"), "p").value, std::string(two.begin(), two.end()));
  EXPECT_EQ(names(), std::vector<std::string>{"p.png"});
}

TEST_P(FileStore, FailuresNameThePathAndLeaveNothing) {
  fs::create_directory(path("dir.png"));
  // In order: a missing parent folder, a name with a zero byte (the explicit length 7 keeps what
  // follows it), a name of 252 + 4 = 256 bytes, one over the usual limit of 255, and a target that
  // is a folder, which fails only at the rename.
  struct Case {
    std::string path, error;
  } cases[] = {
      {path("nope/p.png"), "open " + path("nope/p.png") + ": no such file or directory"},
      {path(std::string("a\0b.png", 7)),
       "open " + path(std::string("a\0b.png", 7)) + ": invalid argument"},
      {path(std::string(252, 'x') + ".png"),
       "open " + path(std::string(252, 'x') + ".png") + ": file name too long"},
      {path("dir.png"), "rename " + path("dir.png") + ": is a directory"},
  };
  for (const Case& c : cases) {
    MaybeError e = store(c.path, std::vector<std::uint8_t>{1});
    ASSERT_TRUE(e) << c.error;
    EXPECT_EQ(e->text, c.error);
  }
  // Just the folder made above remains, so the failed rename left no temporary file behind.
  EXPECT_EQ(names(), std::vector<std::string>{"dir.png"});
}

// The temporary name is short and fixed, so any name the file system holds stores.
TEST_P(FileStore, NamesUpToTheFileSystemLimitStore) {
  // With the four bytes of ".png" the longest name is 251 + 4 = 255 bytes.
  for (std::size_t length : {1u, 24u, 232u, 240u, 251u}) {
    std::string name = std::string(length, 'n') + ".png";
    ASSERT_FALSE(store(path(name), std::vector<std::uint8_t>(1000, 7))) << length;
    EXPECT_EQ(readWholeFile(path(name), name).value, std::string(1000, 7));
    // Removed each round, so that the last check would see just a forgotten temporary file.
    fs::remove(path(name));
  }
  EXPECT_TRUE(names().empty());
}

TEST_P(FileStore, ConcurrentStoresLeaveOneWholeFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([this, t] {
      // Length and fill byte both follow from t, so the result tells which store won: t = 3 writes
      // 103000 bytes of value 3.
      std::vector<std::uint8_t> data(100000 + t * 1000, static_cast<std::uint8_t>(t));
      EXPECT_FALSE(store(path("same.png"), data));
    });
  }
  for (auto& t : threads) t.join();
  std::string got = readWholeFile(path("same.png"), "same").value;
  ASSERT_GE(got.size(), 100000u);
  // The first byte names the winner; the length and every other byte must then agree with it.
  int t = got[0];
  EXPECT_EQ(got.size(), 100000u + t * 1000u);
  EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), static_cast<long>(got.size()));
  EXPECT_EQ(names(), std::vector<std::string>{"same.png"});
}

// A reader during replacements sees one of the stored files whole, never a mix or a part.
TEST_P(FileStore, ReadersSeeTheOldOrTheNewFileWhole) {
  // The two contents differ in length and in letter, so a mixed or cut read equals neither.
  const std::vector<std::uint8_t> a(300000, 'a'), b(200000, 'b');
  ASSERT_FALSE(store(path("r.png"), a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(store(path("r.png"), i % 2 ? a : b));
    done = true;
  });
  int reads = 0;
  // Reads on until the writer has finished, and at least ten times even if it finishes early.
  while (!done || reads < 10) {
    FileRead r = readWholeFile(path("r.png"), "r");
    ASSERT_FALSE(r.error) << r.error->text;
    ASSERT_TRUE(r.value == std::string(a.begin(), a.end()) ||
                r.value == std::string(b.begin(), b.end()))
        << r.value.size();
    ++reads;
  }
  writer.join();
}

INSTANTIATE_TEST_SUITE_P(Routes, FileStore,
                         ::testing::Values(Route{"unnamed", storeFile},
                                           Route{"named", storeFileNamed}),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes over just the folder handling. Its test runs without a parameter, so store(), which needs
// one, can't be used here.
class StaleTemporaries : public FileStore {};

TEST_F(StaleTemporaries, OnlyUnlockedTemporaryFilesGo) {
  auto touch = [&](const std::string& name) { std::ofstream(path(name)) << "x"; };
  touch(".upload-0123456789abcdef");  // a writer's, killed: goes
  touch(".upload-fedcba9876543210");  // a live writer's, locked: stays
  touch(".upload-0123456789ABCDEF");  // not a name the store makes
  touch(".upload-0123456789abcde");
  touch(".upload-0123456789abcdef0");
  touch(".photo.png.upload-123-456");
  touch("photo.png");
  // A folder and a symbolic link with well-formed temporary names have to stay: the name alone is
  // not enough.
  fs::create_directory(path(".upload-aaaaaaaaaaaaaaaa"));
  fs::create_symlink(path("photo.png"), path(".upload-bbbbbbbbbbbbbbbb"));
  // A flock lock belongs to the open file, so it also holds against another open of the same file
  // within this process.
  UniqueFd held(::open(path(".upload-fedcba9876543210").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  EXPECT_EQ(removeStaleTemporaries(dir_), 1);
  EXPECT_EQ(names(),
            (std::vector<std::string>{".photo.png.upload-123-456", ".upload-0123456789ABCDEF",
                                      ".upload-0123456789abcde", ".upload-0123456789abcdef0",
                                      ".upload-aaaaaaaaaaaaaaaa", ".upload-bbbbbbbbbbbbbbbb",
                                      ".upload-fedcba9876543210", "photo.png"}));
  // Once its writer is gone, the last one goes too.
  held = UniqueFd();
  // Assigning an empty UniqueFd closed the descriptor, and that released the lock.
  EXPECT_EQ(removeStaleTemporaries(dir_), 1);
  // A folder that does not exist counts as nothing removed.
  EXPECT_EQ(removeStaleTemporaries(path("missing")), 0);
}


// A system that gives no random bytes (getrandom refused, as on a kernel without it) fails
// the store with the reason instead of trying forever. Run in a child, which the filter stays
// with; a child that does not end in time has hung.
TEST(StoreFileRandom, NoRandomBytesFailTheStore) {
  char pattern[] = "/tmp/store-file-test-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // Loads the system call number; getrandom goes on to the next statement and fails with ENOSYS,
    // while any other call skips one statement and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs an unprivileged process may not install a filter. Exit code 2 makes the
    // status check in the parent fail.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(2);
    std::vector<std::uint8_t> bytes{1, 2, 3};
    std::string text;
    for (Store store : {&storeFile, &storeFileNamed}) {
      MaybeError failed = store(dir + "/a.png", bytes);
      // A store that succeeds writes "stored", which the comparison in the parent then rejects.
      text += (failed ? failed->text : std::string("stored")) + "\n";
    }
    (void)!::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  int status = 0;
  pid_t done = 0;
  // 300 rounds of 100 ms; with WNOHANG, waitpid returns 0 while the child still runs.
  for (int i = 0; i < 300 && done == 0; ++i) {  // up to half a minute
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) ::usleep(100000);
  }
  // A hung child is killed and reaped; done stays 0, which the assertion below reports.
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  std::string got;
  char buf[512];
  // The parent has closed its own write end, so read returns 0 once the child's text is used up.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipeFds[0]);
  // Listed before the folder is removed, and both come before the assertions, so a failing one
  // leaves no folder behind.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  fs::remove_all(dir);
  ASSERT_NE(done, 0) << "the store kept trying without random bytes";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string expected = "open " + dir + "/a.png: function not implemented\n";
  // The same line twice, once for each route.
  EXPECT_EQ(got, expected + expected);
  EXPECT_EQ(left, std::vector<std::string>{}) << "nothing is left in the folder";
}

}  // namespace
