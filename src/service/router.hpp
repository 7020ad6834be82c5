// The router: path cleaning, matching on method and template in table order, trailing-slash
// redirects and the not-found answer.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "service/routes.hpp"

// A path template compiled once: literal pieces and "{name}" variables.
class PathTemplate {
 public:
  // nullopt for a template that does not begin with "/" or has unbalanced braces.
  static std::optional<PathTemplate> compile(std::string_view pattern);

  struct Match {
    std::map<std::string, std::string> vars;
    bool slashMismatch = false;  // exactly one of path and template ends with "/"
  };
  // Matches the whole path, allowing one trailing "/" more or less than the template has.
  std::optional<Match> match(std::string_view path) const;

 private:
  struct Piece {
    bool variable;
    std::string text;  // literal text, or the variable's name
  };
  std::optional<std::map<std::string, std::string>> matchExact(std::string_view path) const;

  std::vector<Piece> pieces_;
  bool endsWithSlash_ = false;
};

class Router {
 public:
  struct Entry {
    std::string name;
    std::string method;
    std::optional<PathTemplate> pattern;  // none: the route never matches
    http::Handler handler;
  };

  explicit Router(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  boost::asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::vector<Entry> entries_;
};

// Builds the router from routes, each handler wrapped in Logger.
std::shared_ptr<const Router> NewRouter();
// Builds a router from any table, for tests.
std::shared_ptr<const Router> NewRouter(const Routes& table);
