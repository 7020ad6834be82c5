// The run-ahead queue: a mutex, the bytes, and a parked coroutine woken from the pool.
#include "http/run_ahead.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <string>

#include "base/compute_pool.hpp"

namespace http {

namespace asio = boost::asio;

namespace {

// The producer wakes a waiting sender once this much has gathered, or when a step ends.
constexpr std::size_t kWakeBytes = 64 * 1024;

}  // namespace

struct RunAhead::State : std::enable_shared_from_this<State> {
  explicit State(std::size_t bound) : bound(bound) {}

  std::size_t bound;
  std::function<bool()> step;
  std::mutex mutex;
  std::string queued;
  bool producing = false;  // a step is running or about to
  bool done = false;       // step() returned true or threw
  bool stopped = false;    // the sender gave up
  std::exception_ptr failure;
  std::function<void()> waiter;  // resumes the sender on its executor

  bool ready() const { return !queued.empty() || !producing; }

  // Under the lock: the waiter to call once the lock is released, if it is to be woken.
  std::function<void()> takeWaiter() {
    std::function<void()> w;
    w.swap(waiter);
    return w;
  }

  void startProducer() {
    ComputePool::shared().submit([self = shared_from_this()] { self->produce(); });
  }

  void produce() {
    for (;;) {
      bool finished = false;
      std::exception_ptr thrown;
      try {
        finished = step();
      } catch (...) {
        thrown = std::current_exception();
      }
      std::function<void()> wake;
      bool goOn;
      {
        std::lock_guard lock(mutex);
        if (thrown) failure = thrown;
        if (finished || thrown) done = true;
        goOn = !done && !stopped && queued.size() < bound;
        if (!goOn) producing = false;
        if (waiter && ready()) wake = takeWaiter();
      }
      if (wake) wake();
      if (!goOn) return;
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

RunAhead::RunAhead(ResponseWriter& w, std::size_t bound)
    : w_(w), state_(std::make_shared<State>(bound)) {}

RunAhead::~RunAhead() = default;

void RunAhead::push(const std::uint8_t* data, std::size_t size) {
  State& s = *state_;
  std::function<void()> wake;
  {
    std::lock_guard lock(s.mutex);
    // Room for the bound at once instead of growing by copies; the queue and the writer's
    // buffer then trade this memory back and forth.
    if (s.queued.capacity() == 0) s.queued.reserve(s.bound);
    s.queued.append(reinterpret_cast<const char*>(data), size);
    if (s.waiter && s.queued.size() >= kWakeBytes) wake = s.takeWaiter();
  }
  if (wake) wake();
}

asio::awaitable<void> RunAhead::run(std::function<bool()> step) {
  State& s = *state_;
  s.step = std::move(step);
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
    if (!batch.empty()) {
      w_.writeTaking(batch);
      co_await w_.flush();
    }
    if (w_.failed()) {
      std::lock_guard lock(s.mutex);
      s.stopped = true;
    }
    if (idle && over) break;
  }
  if (s.failure) std::rethrow_exception(s.failure);
}

}  // namespace http
