// Dispatch through the router: cleaning redirects, matching, trailing slashes, 404, path variables.
#include "service/router.hpp"

#include <gtest/gtest.h>

#include "case_name.hpp"

#include "fake_http.hpp"

namespace {

using testing_http::FakeResponse;

// A table shaped like the service's, whose handlers record what reached them.
struct Recorded {
  // Stays empty when no handler ran, which is how the redirect and 404 cases show that they
  // stopped before the handler.
  std::string route;
  // A copy, so it can be checked after the request has been served.
  std::map<std::string, std::string> vars;
};

// The handler owns its name but refers to the caller's record, so that record must outlive the
// router. The lambda is a coroutine that reads both through its closure, so the closure must stay
// alive until the coroutine ends.
http::Handler recorder(std::string name, Recorded& seen) {
  return [name, &seen](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    seen.route = name;
    seen.vars = r.vars;
    w.write("ran " + name);
    co_return;
  };
}

// One request and all that is expected of it. Method and target together also form the test's
// name, so no two rows may share both.
struct DispatchCase {
  std::string method;
  std::string target;
  int status;
  std::string location;  // empty: no Location header
  std::string body;
  std::string route;  // the handler that ran, empty for none
};

class RouterTest : public ::testing::TestWithParam<DispatchCase> {};

// Each case builds its own record and router, so a route seen in one case cannot leak into the
// next.
TEST_P(RouterTest, Dispatches) {
  const DispatchCase& c = GetParam();
  Recorded seen;
  Routes table = {
      {"Index", "GET", "/", recorder("Index", seen)},
      {"ImageShow", "GET", "/images/{imageName}", recorder("ImageShow", seen)},
      {"NewImage", "post", "/image", recorder("NewImage", seen)},  // upper-cased when registered
  };
  auto router = NewRouter(table);
  FakeResponse w;
  http::Request r = testing_http::makeRequest(c.method, c.target);
  testing_http::run(
      [&](http::ResponseWriter& ww, http::Request& rr) { return router->serve(ww, rr); }, w, r);
  EXPECT_EQ(w.status, c.status);
  EXPECT_EQ(w.header("Location"), c.location);
  EXPECT_EQ(w.body, c.body);
  EXPECT_EQ(seen.route, c.route);
  // Checked for all 404 rows here, so the table needs no columns for these two headers.
  if (c.status == 404) {
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  }
}

const std::string kNotFound = "404 page not found\n";
// Takes the location already escaped for HTML. The Location header carries the plain form, so
// "&y=<2>" there is "&amp;y=&lt;2&gt;" in this body.
std::string html(const std::string& escapedLocation) {
  return "<a href=\"" + escapedLocation + "\">Moved Permanently</a>.\n\n";
}

// Cleaning ignores the method: DELETE /x/../ is redirected although no route takes DELETE. The
// trailing slash redirect does need the method to fit, so GET /images/a.png/ gives 301 and POST
// gives 404. Its HTML body is expected for GET but not for POST /image/. An escaped slash, as in
// a%2Fb.png, does not match the one-segment variable.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterTest,
    ::testing::Values(
        // Matching on method and template together.
        DispatchCase{"GET", "/", 200, "", "ran Index", "Index"},
        DispatchCase{"GET", "/?lang=ca", 200, "", "ran Index", "Index"},
        DispatchCase{"POST", "/image", 200, "", "ran NewImage", "NewImage"},
        DispatchCase{"GET", "/images/a.png", 200, "", "ran ImageShow", "ImageShow"},
        DispatchCase{"POST", "/", 404, "", kNotFound, ""},
        DispatchCase{"get", "/", 404, "", kNotFound, ""},
        DispatchCase{"HEAD", "/", 404, "", kNotFound, ""},
        DispatchCase{"GET", "/image", 404, "", kNotFound, ""},
        DispatchCase{"GET", "/images/", 404, "", kNotFound, ""},
        DispatchCase{"GET", "/images/a%2Fb.png", 404, "", kNotFound, ""},
        DispatchCase{"GET", "/imagesx", 404, "", kNotFound, ""},
        DispatchCase{"GET", "/images/a/b", 404, "", kNotFound, ""},
        // Cleaning comes first, keeps the query, and encodes the location.
        DispatchCase{"GET", "//", 301, "/", "", ""}, DispatchCase{"GET", "/./", 301, "/", "", ""},
        DispatchCase{"POST", "/./image", 301, "/image", "", ""},
        DispatchCase{"GET", "/images//a.png?x=1", 301, "/images/a.png?x=1", "", ""},
        DispatchCase{"GET", "/images/../image", 301, "/image", "", ""},
        DispatchCase{"GET", "/images/a%28b%29.png//x", 301, "/images/a%28b%29.png/x", "", ""},
        DispatchCase{"GET", "/a%20b//", 301, "/a%20b/", "", ""},
        DispatchCase{"GET", "http://example.com//x?q", 301, "http://example.com/x?q", "", ""},
        DispatchCase{"DELETE", "/x/../", 301, "/", "", ""},
        // One trailing slash too many: redirected, the handler not run.
        DispatchCase{"POST", "/image/", 301, "/image", "", ""},
        DispatchCase{"GET", "/images/a.png/", 301, "/images/a.png", html("/images/a.png"), ""},
        DispatchCase{"GET", "/images/a%20b.png/?x=1&y=<2>", 301, "/images/a%20b.png?x=1&y=<2>",
                     html("/images/a%20b.png?x=1&amp;y=&lt;2&gt;"), ""},
        DispatchCase{"POST", "/images/a.png/", 404, "", kNotFound, ""}),
    [](const auto& info) { return caseName(info.param.method + " " + info.param.target); });

// The handler gets "a b.png" for a%20b.png, whereas a redirect's location keeps the escape.
TEST(RouterVariables, DecodedValueReachesHandler) {
  Recorded seen;
  auto router =
      NewRouter({{"ImageShow", "GET", "/images/{imageName}", recorder("ImageShow", seen)}});
  FakeResponse w;
  http::Request r = testing_http::makeRequest("GET", "/images/a%20b.png");
  testing_http::run(
      [&](http::ResponseWriter& ww, http::Request& rr) { return router->serve(ww, rr); }, w, r);
  EXPECT_EQ(seen.vars, (std::map<std::string, std::string>{{"imageName", "a b.png"}}));
}

// A template must begin with a slash and have paired braces, or compile yields nothing. A variable
// stops where the literal after it can match, so {x}.png takes "p.q" from "p.q.png", and it cannot
// be empty, so "/a/.png/z" fails. A path that differs only by the final slash still matches, with
// slashMismatch set.
TEST(PathTemplate, CompilesAndMatches) {
  EXPECT_FALSE(PathTemplate::compile("images/{x}"));
  EXPECT_FALSE(PathTemplate::compile("/images/{x"));
  EXPECT_FALSE(PathTemplate::compile("/images/x}"));
  auto t = PathTemplate::compile("/a/{x}.png/{y}");
  ASSERT_TRUE(t);
  auto m = t->match("/a/p.q.png/z");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->vars.at("x"), "p.q");
  EXPECT_EQ(m->vars.at("y"), "z");
  EXPECT_FALSE(m->slashMismatch);
  EXPECT_FALSE(t->match("/a/.png/z"));
  auto slash = PathTemplate::compile("/dir/");
  ASSERT_TRUE(slash);
  auto m2 = slash->match("/dir");
  ASSERT_TRUE(m2);
  EXPECT_TRUE(m2->slashMismatch);
}

// A template that does not compile leaves a route that cannot be reached, not a failure to build
// the router. Even a request spelled exactly like the template gets 404.
TEST(RouterTable, BrokenTemplateNeverMatches) {
  Recorded seen;
  auto router = NewRouter({{"Broken", "GET", "/x/{y", recorder("Broken", seen)}});
  FakeResponse w;
  http::Request r = testing_http::makeRequest("GET", "/x/{y");
  testing_http::run(
      [&](http::ResponseWriter& ww, http::Request& rr) { return router->serve(ww, rr); }, w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(seen.route, "");
}

}  // namespace
