// co_await takeBudget(budget, bytes): waits, suspended and in turn, for room in a memory budget
// and resumes on the caller's executor with the lease.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/memory_budget.hpp"

inline boost::asio::awaitable<MemoryBudget::Lease> takeBudget(MemoryBudget& budget,
                                                              std::uint64_t bytes) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(MemoryBudget::Lease)>(
      [&budget, bytes, ex](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        budget.take(bytes, [shared, ex](MemoryBudget::Lease lease) {
          boost::asio::post(
              ex, [shared, lease = std::move(lease)]() mutable { (*shared)(std::move(lease)); });
        });
      },
      boost::asio::use_awaitable);
}
