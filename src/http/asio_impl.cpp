// The one translation unit that compiles Boost.Asio and Boost.Beast for the whole program.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
