// co_await awaitCallback<T>(start): a coroutine waits, suspended, for a function that calls a
// callback once, on any thread, and resumes on its own executor with the value (T = void: none).
// Posts from foreign threads go through ForeignPosts, whose context's end waits for them.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/thread_safety.hpp"

// The posts into an execution context that other threads have under way. A post's last steps
// (waking a thread of the context) still touch the context after its handler may have run and
// the owner seen the work end, so the context's end waits until none is under way.
class ForeignPosts : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ForeignPosts(boost::asio::execution_context& context) : service(context) {}

  static ForeignPosts& of(const boost::asio::any_io_executor& ex) {
    return boost::asio::use_service<ForeignPosts>(boost::asio::query(
        ex, boost::asio::execution::context_as<boost::asio::execution_context&>));
  }

  // Holds the context's end off from its making to its end: take it while the context is known
  // to be alive (its work not yet done), then post while holding it.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(ForeignPosts& posts) : posts_(&posts) { posts.enter(); }
    Ticket(Ticket&& other) noexcept : posts_(std::exchange(other.posts_, nullptr)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        posts_ = std::exchange(other.posts_, nullptr);
      }
      return *this;
    }
    ~Ticket() { release(); }

   private:
    void release() {
      if (posts_ != nullptr) std::exchange(posts_, nullptr)->leave();
    }
    ForeignPosts* posts_ = nullptr;
  };

  std::size_t underWay() const {
    MutexLock lock(mutex_);
    return underWay_;
  }

 private:
  void enter() {
    MutexLock lock(mutex_);
    ++underWay_;
  }
  // Notifies under the lock: once the count is seen at zero the service may be gone.
  void leave() {
    MutexLock lock(mutex_);
    if (--underWay_ == 0) left_.notify_all();
  }
  // The first step of the context's end (services end newest first, so before its scheduler).
  void shutdown() override {
    MutexLock lock(mutex_);
    while (underWay_ > 0) lock.wait(left_);
  }

  mutable Mutex mutex_;
  std::condition_variable left_;
  std::size_t underWay_ GUARDED_BY(mutex_) = 0;
};

// A way into an executor from other threads: made on a thread of the executor, then copied to
// any thread, used while the executor's context is alive.
class ForeignPoster {
 public:
  explicit ForeignPoster(boost::asio::any_io_executor ex)
      : ex_(std::move(ex)), posts_(&ForeignPosts::of(ex_)) {}

  ForeignPosts::Ticket hold() const { return ForeignPosts::Ticket(*posts_); }

  template <class F>
  void post(F&& f) const {
    ForeignPosts::Ticket held(*posts_);
    boost::asio::post(ex_, std::forward<F>(f));
  }

 private:
  boost::asio::any_io_executor ex_;
  ForeignPosts* posts_;
};

namespace detail {

// The callback handed to start: copyable (a std::function may hold it), called once. The
// coroutine's handler moves into the post, so that no thread but the executor's holds or frees it.
// The value travels wrapped: Asio's use_awaitable throws a bare std::exception_ptr or error code
// instead of returning it.
template <class T>
struct Carried {
  T value;
};

template <class Handler, class... Args>
struct Resume {
  std::shared_ptr<std::optional<Handler>> handler;
  ForeignPoster poster;

  void operator()(Args... args) const {
    poster.post([h = std::move(**handler), ... args = std::move(args)]() mutable {
      std::move(h)(Carried<Args>{std::move(args)}...);
    });
    handler->reset();
  }
};

// Hands start the callback for the coroutine's handler.
template <class T, class Start>
auto initiation(Start& start, boost::asio::any_io_executor ex) {
  return [&start, ex](auto handler) {
    using Handler = decltype(handler);
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    if constexpr (std::is_void_v<T>)
      start(Resume<Handler>{std::move(slot), ForeignPoster(ex)});
    else
      start(Resume<Handler, T>{std::move(slot), ForeignPoster(ex)});
  };
}

}  // namespace detail

// start(done) runs at once on the caller's thread; done(T) (or done()) is then called once,
// on any thread, inside start or later. The coroutine resumes on its executor with the value.
template <class T, class Start>
boost::asio::awaitable<T> awaitCallback(Start start) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  detail::Carried<T> got =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::Carried<T>)>(
          detail::initiation<T>(start, ex), asio::use_awaitable);
  co_return std::move(got.value);
}

template <class Start>
boost::asio::awaitable<void> awaitCallback(Start start) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      detail::initiation<void>(start, ex), asio::use_awaitable);
}
