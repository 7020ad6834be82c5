// The request-log wrapper.
#include "service/request_log.hpp"

#include <chrono>

#include "base/span_text.hpp"
#include "base/stderr_log.hpp"

// Times a handler on the steady clock, suspensions included, and logs one line once it finishes;
// if inner throws, control leaves before logLine and nothing is logged.
http::Handler Logger(http::Handler inner, std::string name) {
  return [inner = std::move(inner), name = std::move(name)](
             http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await inner(w, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    logLine(r.method + "\t" + r.target + "\t" + name + "\t" +
            spanText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  };
}
