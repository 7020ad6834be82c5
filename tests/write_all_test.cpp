// The system-call failures of writeAll and UniqueFd::close as error values: kind, errno, text.
#include "base/write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/sys_error.hpp"
#include "base/unique_fd.hpp"

namespace {

// A kSystem error whose errno is want and whose text is that errno's reason.
void expectSystem(const MaybeError& got, int want) {
  // On failure the assertion returns from this helper alone, which keeps the lines below from
  // reading an empty error; the calling test goes on.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, ErrorKind::kSystem);
  EXPECT_EQ(got->sysErrno, want);
  EXPECT_EQ(got->text, systemReason(want));
}

TEST(WriteAllTest, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // Small enough to fit in the pipe's buffer, so the write finishes before anything reads and a
  // single read can take it all.
  const std::string text(1000, 'x');
  EXPECT_FALSE(writeAll(writeEnd.get(), text));
  std::string got(text.size(), '\0');
  EXPECT_EQ(::read(readEnd.get(), got.data(), got.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(got, text);
}

TEST(WriteAllTest, FailedWritesCarryTheirErrno) {
  struct Case {
    const char* name;
    const char* path;
    int flags;
    int errnum;
  };
  // Both opens succeed, so the error comes from the write itself.
  const Case cases[] = {
      {"full device", "/dev/full", O_WRONLY, ENOSPC},
      {"descriptor open for reading", "/dev/null", O_RDONLY, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(::open(c.path, c.flags | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    expectSystem(writeAll(fd.get(), "data"), c.errnum);
  }
}

TEST(WriteAllTest, AClosedReaderIsABrokenPipe) {
  struct sigaction ignore {
  }, previous{};
  // With SIGPIPE at its default action the write would kill the test process instead of failing
  // with EPIPE. The previous action is put back at the end for the tests that follow.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  UniqueFd writeEnd(fds[1]);
  expectSystem(writeAll(writeEnd.get(), "data"), EPIPE);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(UniqueFdTest, CloseGivesNoneOnceAndTheErrnoOfAFailedClose) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  EXPECT_FALSE(fd.close());
  // The number is given up on closing, so a second close can't hit a descriptor that has since
  // reused it.
  EXPECT_EQ(fd.get(), -1);
  EXPECT_FALSE(fd.close()) << "nothing left to close";

  // A descriptor number that is not open: close fails with EBADF.
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(spare, 0);
  ASSERT_EQ(::close(spare), 0);
  // Nothing may open a descriptor between the close above and the one below, or the number could
  // be in use again and the close would succeed.
  UniqueFd stale(spare);
  expectSystem(stale.close(), EBADF);
}

TEST(SysErrorTest, FileErrorKeepsTheErrnoBesideTheText) {
  Error e = fileError("open", "config.json", ENOENT);
  EXPECT_EQ(e.kind, ErrorKind::kSystem);
  EXPECT_EQ(e.sysErrno, ENOENT);
  EXPECT_EQ(e.text, "open config.json: no such file or directory");
}

}  // namespace
