// The router on any method and request target, with the service's route table and handlers
// that only record: a handler sees a clean path, every redirect's Location parses as a target
// whose path is clean, and following the redirects ends at a handler or 404 within two steps.
#include "base/awaitable.hpp"

#include <string>

#include "fake_http.hpp"
#include "fuzz_check.hpp"
#include "http/path.hpp"
#include "service/router.hpp"
#include "service/routes.hpp"

namespace {

struct Seen {
  std::string route;
  std::map<std::string, std::string> vars;
};

Seen seen;

// The service's own table, its handlers replaced by recorders.
const Router& router() {
  static const Router r = [] {
    std::vector<Router::Entry> entries;
    for (const Route& route : routes) {
      std::string name = route.Name;
      http::Handler record = [name](http::ResponseWriter& w,
                                    http::Request& r) -> boost::asio::awaitable<void> {
        seen = {name, r.vars};
        w.write("ran " + name);
        co_return;
      };
      entries.push_back({route.Name, route.Method, PathTemplate::compile(route.Pattern), record});
    }
    return Router(std::move(entries));
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const char* kMethods[] = {"GET", "POST", "HEAD", "get", "DELETE"};
  std::string method = kMethods[data[0] % 5];
  std::string target(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (int hop = 0;; ++hop) {
    FUZZ_CHECK(hop <= 2, "more than two redirects in a row, now at " + target);
    if (!http::parseTarget(target)) {
      FUZZ_CHECK(hop == 0, "a Location that does not parse: " + target);
      return 0;
    }
    testing_http::FakeResponse w;
    http::Request r = testing_http::makeRequest(method, target);
    seen = {};
    testing_http::run(
        [](http::ResponseWriter& ww, http::Request& rr) { return router().serve(ww, rr); }, w, r);
    if (w.status == 301) {
      std::string location = w.header("Location");
      std::optional<http::Target> next = http::parseTarget(location);
      FUZZ_CHECK(next, "a Location that does not parse: " + location);
      FUZZ_CHECK(http::cleanPath(next->path) == next->path, "an unclean Location: " + location);
      FUZZ_CHECK(seen.route.empty(), "a handler ran on a redirect");
      target = location;
      continue;
    }
    if (w.status == 404) {
      FUZZ_CHECK(seen.route.empty() && w.body == "404 page not found\n");
      return 0;
    }
    FUZZ_CHECK(w.status == 200 && !seen.route.empty(), "status " + std::to_string(w.status));
    FUZZ_CHECK(http::cleanPath(r.path) == r.path, "a handler saw an unclean path: " + r.path);
    for (const auto& [name, value] : seen.vars) {
      FUZZ_CHECK(!value.empty() && value.find('/') == std::string::npos, name + "=" + value);
    }
    return 0;
  }
}
