// The run-ahead queue: a mutex, the bytes, a parked coroutine woken from the pool, and the budget
// of held answer bytes that closes the answers read least recently.
#include "http/run_ahead.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <string>

#include "base/compute_pool.hpp"
#include "base/memory_budget.hpp"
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
  std::mutex mutex;  // guards answers
  std::list<std::weak_ptr<RunAhead::State>> answers;
  std::atomic<std::uint64_t> closed{0};

  // Closes the answer read least recently among those holding bytes, or `asking` when it is
  // older; returns false when there was nothing to close.
  bool closeLeastRecent(const RunAhead::State* asking);
};

struct RunAhead::State : std::enable_shared_from_this<State> {
  State(std::size_t bound, AnswerBytes* held, bool costly)
      : bound(bound), held(held), costly(costly) {}

  std::size_t bound;   // bounded queue, when held is null
  AnswerBytes* held;   // counted queue otherwise
  bool costly;
  std::function<bool()> step;
  std::function<void()> finished;
  std::mutex mutex;
  std::string queued;
  bool producing = false;  // a step is running or about to
  bool done = false;       // step() returned true or threw
  bool stopped = false;    // the sender gave up, or the answer was closed for room
  bool finishedRan = false;
  std::exception_ptr failure;
  std::function<void()> waiter;  // resumes the sender on its executor
  MemoryBudget::Lease lease;     // held's bytes for the queue and the batch being sent
  std::atomic<std::uint64_t> heldBytes{0};
  std::atomic<std::int64_t> lastRead{0};  // when the client last took a batch
  std::atomic<bool> closed{false};
  // Sender's thread only: the writer while run() runs, and how to reach that thread.
  ResponseWriter* writer = nullptr;
  std::function<void(std::function<void()>)> onSenderThread;
  std::list<std::weak_ptr<State>>::iterator entry;

  bool ready() const { return !queued.empty() || !producing; }

  // Under the lock: the waiter to call once the lock is released, if it is to be woken.
  std::function<void()> takeWaiter() {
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
        std::lock_guard lock(mutex);
        if (thrown) failure = thrown;
        if (finishedNow || thrown) done = true;
        goOn = !done && !stopped && (held != nullptr || queued.size() < bound);
        last = !goOn && (done || stopped) && !finishedRan;
        if (last) finishedRan = true;
      }
      // Before the sender can see the producer idle, so run() returns after it.
      if (last && finished) finished();
      {
        std::lock_guard lock(mutex);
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
    std::function<void(std::function<void()>)> onSender;
    {
      std::lock_guard lock(mutex);
      if (closed.exchange(true)) return;
      stopped = true;
      std::string().swap(queued);
      lease = MemoryBudget::Lease();
      heldBytes = 0;
      if (waiter && ready()) wake = takeWaiter();
      onSender = onSenderThread;
    }
    if (wake) wake();
    if (onSender) {
      onSender([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->writer) self->writer->abandon();
      });
    }
  }

  // Appends under the bound's or the budget's rule; false when the bytes were dropped.
  bool append(const std::uint8_t* data, std::size_t size, std::function<void()>& wake) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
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
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, ex](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [ex, shared] { asio::post(ex, [shared] { (*shared)(); }); };
          std::unique_lock lock(mutex);
          if (ready()) {
            lock.unlock();
            resume();
            return;
          }
          waiter = resume;
        },
        asio::use_awaitable);
  }
};

bool AnswerBytes::Impl::closeLeastRecent(const RunAhead::State* asking) {
  std::shared_ptr<RunAhead::State> oldest;
  {
    std::lock_guard lock(mutex);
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
    : w_(w), state_(std::make_shared<State>(0, &held, costly)) {
  state_->lease = held.impl_->budget.lease();
}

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
      std::lock_guard lock(s.mutex);
      s.onSenderThread = [ex](std::function<void()> f) { asio::post(ex, std::move(f)); };
    }
    AnswerBytes::Impl& held = *s.held->impl_;
    std::lock_guard lock(held.mutex);
    s.entry = held.answers.insert(held.answers.end(), state_);
  }
  s.producing = true;
  s.startProducer();
  std::string batch;
  for (;;) {
    co_await s.wait();
    bool idle, over;
    {
      std::lock_guard lock(s.mutex);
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
      std::lock_guard lock(s.mutex);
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
    std::lock_guard lock(held.mutex);
    held.answers.erase(s.entry);
  }
  {
    std::lock_guard lock(s.mutex);
    s.lease = MemoryBudget::Lease();
    s.heldBytes = 0;
    s.onSenderThread = nullptr;
  }
  // The producer paused on the bound and the client then went away: it never ran its end.
  if (!s.finishedRan) {
    s.finishedRan = true;
    if (s.finished) s.finished();
  }
  if (s.failure) std::rethrow_exception(s.failure);
}

}  // namespace http
