// A process with every descriptor taken, as the service is under a flood of connections, runs
// sound polymorphic code as at any other time: no check of the sanitizer build may take it for
// a fault there (UBSan's vptr check probed memory through a pipe, and reported every call then).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/unique_fd.hpp"

namespace {

// Lowers the process's limit and opens descriptors until it is reached; all back when destroyed.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        failure_ = errno;
        break;
      }
      held_.emplace_back(fd);
    }
  }
  ~AllDescriptorsTaken() {
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Why the last open failed: EMFILE when the limit is what stopped it.
  int failure() const { return failure_; }

 private:
  rlimit saved_{};
  std::vector<UniqueFd> held_;
  int failure_ = 0;
};

// A fresh pair of types for each case, so that no check has seen them before.
template <int Case>
struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const { return 0; }
};
template <int Case>
struct Square final : Shape<Case> {
  int sides() const override { return 4; }
};

template <int Case>
std::unique_ptr<Shape<Case>> makeSquare() {
  return std::make_unique<Square<Case>>();
}

TEST(DescriptorLimit, VirtualCallThroughTheBase) {
  auto shape = makeSquare<1>();
  AllDescriptorsTaken taken;
  ASSERT_EQ(taken.failure(), EMFILE);
  EXPECT_EQ(shape->sides(), 4);
}

TEST(DescriptorLimit, LastSharedOwnerLetsGo) {
  // The control block's release is a virtual call of libstdc++'s own.
  auto shared = std::make_shared<Square<2>>();
  std::weak_ptr<Square<2>> watch = shared;
  AllDescriptorsTaken taken;
  ASSERT_EQ(taken.failure(), EMFILE);
  shared.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
