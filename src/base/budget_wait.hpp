// co_await takeBudget(budget, bytes): waits, suspended and in turn, for room in a memory budget
// and resumes on the caller's executor with the lease.
#pragma once

#include "base/awaitable.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "base/awaitable_bridge.hpp"
#include "base/memory_budget.hpp"

inline boost::asio::awaitable<MemoryBudget::Lease> takeBudget(MemoryBudget& budget,
                                                              std::uint64_t bytes) {
  return awaitCallback<MemoryBudget::Lease>(
      [&budget, bytes](auto granted) { budget.take(bytes, std::move(granted)); });
}
