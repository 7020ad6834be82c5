// Boost.Asio's awaitable, made safe to include: Boost 1.74's awaitable.hpp uses std::exchange
// without including <utility>. Include this before any Boost header.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio/awaitable.hpp>
// clang-format on
