// In-memory request and response for driving handlers and the router without sockets.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "http/handler.hpp"
#include "http/target.hpp"

namespace testing_http {

class FakeResponse final : public http::ResponseWriter {
 public:
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;

  void setStatus(int s) override { status = s; }
  void setHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  void write(std::string_view bytes) override { body.append(bytes); }
  boost::asio::awaitable<void> flush() override { co_return; }
  bool failed() const override { return false; }

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A request as the server builds it from a method and a request target.
inline http::Request makeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto parsed = http::parseTarget(target);
  if (parsed) {
    r.path = parsed->path;
    r.rawQuery = parsed->rawQuery;
    r.hasQuery = parsed->hasQuery;
    r.schemeAndHost = parsed->schemeAndHost;
  }
  r.remoteAddress = "127.0.0.1:40000";
  return r;
}

// Runs one handler call to its end on a private io_context.
inline void run(const http::Handler& handler, http::ResponseWriter& w, http::Request& r) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, handler(w, r), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace testing_http
