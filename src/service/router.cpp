// Dispatch: clean → 301, match method and template in table order, trailing "/" → 301, or 404.
#include "service/router.hpp"

#include <algorithm>
#include <cctype>

#include "http/path.hpp"
#include "service/request_log.hpp"

namespace {

// Turns the route table into a Router and answers requests with it. NewRouter compiles each
// pattern into a PathTemplate and wraps each handler in Logger; serve then walks the entries in
// table order and takes the first whose method and path match. match calls matchExact for the path
// as given and, failing that, perhaps once more with the trailing slash changed. Redirects and 404
// answers come from serve itself, outside Logger, so they produce no line through it.
constexpr std::string_view kNotFound = "404 page not found\n";

std::string withQuery(const http::Request& r, std::string location) {
  if (!r.rawQuery.empty()) {
    location += '?';
    location += r.rawQuery;
  }
  return location;
}

void redirect(http::ResponseWriter& w, std::string_view location) {
  w.setHeader("Location", location);
  w.setStatus(301);
}

}  // namespace

// Splits "/img/{name}.png" into the literal "/img/", the variable name and the literal ".png"; a
// malformed pattern gives nullopt.
std::optional<PathTemplate> PathTemplate::compile(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return std::nullopt;
  PathTemplate t;
  std::size_t i = 0;
  while (i < pattern.size()) {
    std::size_t open = pattern.find('{', i);
    std::size_t close = pattern.find('}', i);
    // npos is the largest value, so this also catches a "}" left over when no "{" follows.
    if (close < open) return std::nullopt;
    if (open == std::string_view::npos) {
      t.pieces_.push_back({false, std::string(pattern.substr(i))});
      break;
    }
    if (close == std::string_view::npos) return std::nullopt;
    if (open > i) t.pieces_.push_back({false, std::string(pattern.substr(i, open - i))});
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    if (name.empty() || name.find('{') != std::string_view::npos) return std::nullopt;
    // Two variables in a row could not be told apart.
    if (!t.pieces_.empty() && t.pieces_.back().variable) return std::nullopt;
    t.pieces_.push_back({true, std::string(name)});
    i = close + 1;
  }
  t.endsWithSlash_ = pattern.back() == '/';
  return t;
}

std::optional<std::map<std::string, std::string>> PathTemplate::matchExact(
    std::string_view path) const {
  std::map<std::string, std::string> vars;
  std::size_t at = 0;
  for (std::size_t k = 0; k < pieces_.size(); ++k) {
    const Piece& piece = pieces_[k];
    if (!piece.variable) {
      if (path.substr(at, piece.text.size()) != piece.text) return std::nullopt;
      at += piece.text.size();
      continue;
    }
    // A variable takes one or more characters up to the next "/" (or the end).
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end == at) return std::nullopt;
    // When a literal follows within the same segment, stop at its last occurrence there.
    if (k + 1 < pieces_.size() && !pieces_[k + 1].text.empty() &&
        pieces_[k + 1].text.front() != '/') {
      std::string_view segment = path.substr(at, end - at);
      std::string_view next = pieces_[k + 1].text;
      // The search covers the literal only up to its own "/". For "/{file}.{ext}" and "/a.b.c" the
      // last "." is at 3, so file is "a.b" and ext "c"; an index of 0 would leave the variable
      // empty.
      std::size_t lit = segment.rfind(next.substr(0, next.find('/')));
      if (lit == std::string_view::npos || lit == 0) return std::nullopt;
      end = at + lit;
    }
    vars[piece.text] = std::string(path.substr(at, end - at));
    at = end;
  }
  // A template must use up the whole path; a matching prefix is not enough.
  if (at != path.size()) return std::nullopt;
  return vars;
}

std::optional<PathTemplate::Match> PathTemplate::match(std::string_view path) const {
  if (auto vars = matchExact(path)) return Match{std::move(*vars), false};
  bool pathSlash = !path.empty() && path.back() == '/';
  if (pathSlash && !endsWithSlash_) {
    if (auto vars = matchExact(path.substr(0, path.size() - 1)))
      return Match{std::move(*vars), true};
  } else if (!pathSlash && endsWithSlash_) {
    std::string longer(path);
    longer += '/';
    if (auto vars = matchExact(longer)) return Match{std::move(*vars), true};
  }
  return std::nullopt;
}

// The coroutine holds references to w, r and this Router's entries, so all must live until it
// finishes.
boost::asio::awaitable<void> Router::serve(http::ResponseWriter& w, http::Request& r) const {
  std::string clean = http::cleanPath(r.path);
  if (clean != r.path) {
    redirect(w, withQuery(r, r.schemeAndHost + http::escapePath(clean)));
    co_return;
  }
  for (const Entry& entry : entries_) {
    // A pattern that failed to compile is skipped, so its route never matches. A wrong method also
    // just moves on, and ends in 404 if no other entry fits.
    if (!entry.pattern || entry.method != r.method) continue;
    auto match = entry.pattern->match(r.path);
    if (!match) continue;
    // A slash mismatch ends the search too, before any later entry is tried.
    if (match->slashMismatch) {
      std::string path = r.path;
      if (!path.empty() && path.back() == '/')
        path.pop_back();
      else
        path.push_back('/');
      std::string location = withQuery(r, r.schemeAndHost + http::escapePath(path));
      redirect(w, location);
      if (r.method == "GET") {
        w.setHeader("Content-Type", "text/html; charset=utf-8");
        // location carries the request's query, so it is escaped before it enters the markup.
        w.write("<a href=\"" + http::htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
      }
      co_return;
    }
    r.vars = std::move(match->vars);
    co_await entry.handler(w, r);
    co_return;
  }
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(404);
  w.write(kNotFound);
}

std::shared_ptr<const Router> NewRouter(const Routes& table) {
  std::vector<Router::Entry> entries;
  for (const Route& route : table) {
    std::string method = route.Method;
    // serve compares methods byte for byte, so "get" in the table has to become "GET".
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    entries.push_back({route.Name, method, PathTemplate::compile(route.Pattern),
                       Logger(route.HandlerFunc, route.Name)});
  }
  return std::make_shared<const Router>(std::move(entries));
}

std::shared_ptr<const Router> NewRouter() { return NewRouter(routes); }
