// The run-ahead queue: a mutex, the bytes, a parked coroutine woken from the pool, and the budget
// of held answer bytes that closes the answers read least recently.
#include "http/run_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <list>
#include <optional>
#include <string>

#include "base/awaitable_bridge.hpp"
#include "base/compute_pool.hpp"
#include "base/memory_budget.hpp"
#include "base/thread_safety.hpp"
#include "http/limits.hpp"

namespace http {

namespace asio = boost::asio;

namespace {

// The producer wakes a waiting sender once this much has gathered, or when a step ends.
constexpr std::size_t kWakeBytes = 64 * 1024;

std::int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

struct AnswerBytes::Impl {
  explicit Impl(std::uint64_t capacity) : budget(capacity) {}
  MemoryBudget budget;
  Mutex mutex;
  std::list<std::weak_ptr<RunAhead::State>> answers GUARDED_BY(mutex);
  std::atomic<std::uint64_t> closed{0};

  // Closes the answer read least recently among those holding bytes, or `asking` when it is
  // older; returns false when there was nothing to close.
  bool closeLeastRecent(const RunAhead::State* asking);
};

struct RunAhead::State : std::enable_shared_from_this<State> {
  State(std::size_t bound, AnswerBytes* held, bool costly)
      : bound(bound),
        held(held),
        costly(costly),
        lease(held != nullptr ? held->impl_->budget.lease() : MemoryBudget::Lease()) {}

  std::size_t bound;  // bounded queue, when held is null
  AnswerBytes* held;  // counted queue otherwise
  bool costly;
  std::function<bool()> step;
  std::function<void()> finished;
  Mutex mutex;
  std::string queued GUARDED_BY(mutex);
  bool producing GUARDED_BY(mutex) = false;  // a step is running or about to
  bool done GUARDED_BY(mutex) = false;       // step() returned true or threw
  bool stopped GUARDED_BY(mutex) = false;  // the sender gave up, or the answer was closed for room
  bool finishedRan GUARDED_BY(mutex) = false;
  std::exception_ptr failure GUARDED_BY(mutex);
  std::function<void()> waiter GUARDED_BY(mutex);  // resumes the sender on its executor
  // held's bytes for the queue and the batch being sent
  MemoryBudget::Lease lease GUARDED_BY(mutex);
  std::atomic<std::uint64_t> heldBytes{0};
  std::atomic<std::int64_t> lastRead{0};  // when the client last took a batch
  std::atomic<bool> closed{false};
  // How to reach the sender's thread while run() runs: cleared under the lock before run()
  // returns, so that a post begun under the lock holds the sender's context alive.
  std::optional<ForeignPoster> sender GUARDED_BY(mutex);
  // Sender's thread only: the writer while run() runs.
  ResponseWriter* writer = nullptr;
  std::list<std::weak_ptr<State>>::iterator entry;

  bool ready() const REQUIRES(mutex) { return !queued.empty() || !producing; }

  // The waiter to call once the lock is released, if it is to be woken.
  std::function<void()> takeWaiter() REQUIRES(mutex) {
    std::function<void()> w;
    w.swap(waiter);
    return w;
  }

  void startProducer() {
    auto task = [self = shared_from_this()] { self->produce(); };
    if (costly)
      ComputePool::shared().submitCostly(std::move(task));
    else
      ComputePool::shared().submit(std::move(task));
  }

  void produce() {
    for (;;) {
      bool finishedNow = false;
      std::exception_ptr thrown;
      try {
        finishedNow = step();
      } catch (...) {
        thrown = std::current_exception();
      }
      std::function<void()> wake;
      bool goOn, last;
      {
        MutexLock lock(mutex);
        if (thrown) failure = thrown;
        if (finishedNow || thrown) done = true;
        goOn = !done && !stopped && (held != nullptr || queued.size() < bound);
        last = !goOn && (done || stopped) && !finishedRan;
        if (last) finishedRan = true;
      }
      // Before the sender can see the producer idle, so run() returns after it.
      if (last && finished) finished();
      {
        MutexLock lock(mutex);
        if (!goOn) producing = false;
        if (waiter && ready()) wake = takeWaiter();
      }
      if (wake) wake();
      if (!goOn) return;
    }
  }

  // Gives the answer up for room: its bytes are freed now, its send ends on its own thread.
  void close() {
    std::function<void()> wake;
    std::optional<ForeignPoster> onSender;
    ForeignPosts::Ticket senderAlive;
    {
      MutexLock lock(mutex);
      if (closed.exchange(true)) return;
      stopped = true;
      std::string().swap(queued);
      lease = MemoryBudget::Lease();
      heldBytes = 0;
      if (waiter && ready()) wake = takeWaiter();
      onSender = sender;
      if (onSender) senderAlive = onSender->hold();
    }
    if (wake) wake();
    if (onSender) {
      onSender->post([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->writer) self->writer->abandon();
      });
    }
  }

  // Appends under the bound's or the budget's rule; false when the bytes were dropped.
  bool append(const std::uint8_t* data, std::size_t size, std::function<void()>& wake) {
    for (;;) {
      {
        MutexLock lock(mutex);
        if (held != nullptr && stopped) return false;
        if (held == nullptr || lease.tryGrow(size)) {
          // Room for the bound at once instead of growing by copies; the queue and the
          // writer's buffer then trade this memory back and forth.
          if (held == nullptr && queued.capacity() == 0) queued.reserve(bound);
          queued.append(reinterpret_cast<const char*>(data), size);
          if (held != nullptr) heldBytes = lease.bytes();
          if (waiter && queued.size() >= kWakeBytes) wake = takeWaiter();
          return true;
        }
      }
      if (!held->impl_->closeLeastRecent(this)) return false;
    }
  }

  // Resumes when there is something to send or the producer is idle.
  asio::awaitable<void> wait() {
    return awaitCallback([this](auto resume) {
      MutexLock lock(mutex);
      if (ready()) {
        lock.unlock();
        resume();
        return;
      }
      waiter = std::move(resume);
    });
  }
};

bool AnswerBytes::Impl::closeLeastRecent(const RunAhead::State* asking) {
  std::shared_ptr<RunAhead::State> oldest;
  {
    MutexLock lock(mutex);
    for (const auto& weak : answers) {
      std::shared_ptr<RunAhead::State> s = weak.lock();
      if (!s || s->closed.load()) continue;
      if (s.get() != asking && s->heldBytes.load() == 0) continue;  // closing frees nothing
      if (!oldest || s->lastRead.load() < oldest->lastRead.load()) oldest = std::move(s);
    }
  }
  if (!oldest) return false;
  oldest->close();
  closed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

AnswerBytes::AnswerBytes(std::uint64_t capacityBytes)
    : impl_(std::make_unique<Impl>(capacityBytes)) {}
AnswerBytes::~AnswerBytes() = default;

std::uint64_t AnswerBytes::processCapacity(std::uint64_t physicalBytes) {
  return std::max<std::uint64_t>(physicalBytes / kAnswerBytesShare, kAnswerBytesFloor);
}

AnswerBytes& AnswerBytes::process() {
  static AnswerBytes bytes(processCapacity(MemoryBudget::physicalMemory()));
  return bytes;
}

std::uint64_t AnswerBytes::capacity() const { return impl_->budget.capacity(); }
std::uint64_t AnswerBytes::used() const { return impl_->budget.used(); }
std::uint64_t AnswerBytes::closed() const { return impl_->closed.load(); }

RunAhead::RunAhead(ResponseWriter& w, std::size_t bound)
    : w_(w), state_(std::make_shared<State>(bound, nullptr, false)) {}

RunAhead::RunAhead(ResponseWriter& w, AnswerBytes& held, bool costly)
    : w_(w), state_(std::make_shared<State>(0, &held, costly)) {}

RunAhead::~RunAhead() = default;

void RunAhead::push(const std::uint8_t* data, std::size_t size) {
  std::function<void()> wake;
  state_->append(data, size, wake);
  if (wake) wake();
}

asio::awaitable<void> RunAhead::run(std::function<bool()> step, std::function<void()> finished) {
  State& s = *state_;
  s.step = std::move(step);
  s.finished = std::move(finished);
  s.writer = &w_;
  s.lastRead = nowTicks();
  if (s.held != nullptr) {
    auto ex = co_await asio::this_coro::executor;
    {
      MutexLock lock(s.mutex);
      s.sender.emplace(ex);
    }
    AnswerBytes::Impl& held = *s.held->impl_;
    MutexLock lock(held.mutex);
    s.entry = held.answers.insert(held.answers.end(), state_);
  }
  {
    MutexLock lock(s.mutex);
    s.producing = true;
  }
  s.startProducer();
  std::string batch;
  for (;;) {
    co_await s.wait();
    bool idle, over;
    {
      MutexLock lock(s.mutex);
      batch.swap(s.queued);
      idle = !s.producing;
      over = s.done || s.stopped;
      if (idle && !over) {
        // Paused on a full queue, which is empty now.
        s.producing = true;
        idle = false;
        s.startProducer();
      }
    }
    std::size_t sent = batch.size();
    if (!batch.empty()) {
      w_.writeTaking(batch);
      co_await w_.flush();
    }
    {
      MutexLock lock(s.mutex);
      if (w_.failed()) s.stopped = true;
      if (sent > 0 && !w_.failed()) s.lastRead = nowTicks();
      if (s.held != nullptr) {
        s.lease.giveBack(sent);
        s.heldBytes = s.lease.bytes();
      }
    }
    if (idle && over) break;
  }
  // Closed for room while not sending: the answer must still end cut off, never look whole.
  if (s.closed.load() && !w_.failed()) w_.abandon();
  s.writer = nullptr;
  if (s.held != nullptr) {
    AnswerBytes::Impl& held = *s.held->impl_;
    MutexLock lock(held.mutex);
    held.answers.erase(s.entry);
  }
  {
    MutexLock lock(s.mutex);
    s.lease = MemoryBudget::Lease();
    s.heldBytes = 0;
    s.sender.reset();
  }
  // The producer paused on the bound and the client then went away: it never ran its end.
  bool finishNow;
  std::exception_ptr failure;
  {
    MutexLock lock(s.mutex);
    finishNow = !s.finishedRan;
    s.finishedRan = true;
    failure = s.failure;
  }
  if (finishNow && s.finished) s.finished();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace http
