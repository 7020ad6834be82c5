// co_await compute(f): runs f on the compute pool and resumes on the caller's executor; an
// exception f throws is thrown again in the caller. computeCostly(f) runs f in the pool's lane
// for costly work, which leaves half the threads to the rest.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

#include "base/awaitable_bridge.hpp"
#include "base/compute_pool.hpp"

namespace detail {

// Runs work on the pool; the coroutine waits suspended, so work may refer to its locals.
template <class Work>
boost::asio::awaitable<void> onPool(Work& work, bool costly) {
  std::exception_ptr failure =
      co_await awaitCallback<std::exception_ptr>([&work, costly](auto done) {
        auto task = [&work, done] {
          std::exception_ptr thrown;
          try {
            work();
          } catch (...) {
            thrown = std::current_exception();
          }
          done(thrown);
        };
        if (costly)
          ComputePool::shared().submitCostly(std::move(task));
        else
          ComputePool::shared().submit(std::move(task));
      });
  if (failure) std::rethrow_exception(failure);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> runOnPool(F f, bool costly) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await onPool(f, costly);
  } else {
    std::optional<R> out;
    auto work = [&] { out.emplace(f()); };
    co_await onPool(work, costly);
    co_return std::move(*out);
  }
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> compute(F f) {
  return detail::runOnPool(std::move(f), false);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> computeCostly(F f) {
  return detail::runOnPool(std::move(f), true);
}
