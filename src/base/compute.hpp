// co_await compute(f): runs f on the compute pool and resumes on the caller's executor; an
// exception f throws is thrown again in the caller.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/compute_pool.hpp"

namespace detail {

// Runs work on the pool; the coroutine waits suspended, so work may refer to its locals.
template <class Work>
boost::asio::awaitable<void> onPool(Work& work) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr)>(
      [&work, ex](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        ComputePool::shared().submit([&work, ex, shared] {
          std::exception_ptr failure;
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          boost::asio::post(ex, [shared, failure]() mutable { (*shared)(failure); });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> compute(F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::onPool(f);
  } else {
    std::optional<R> out;
    auto work = [&] { out.emplace(f()); };
    co_await detail::onPool(work);
    co_return std::move(*out);
  }
}
