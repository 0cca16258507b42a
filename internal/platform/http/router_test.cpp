/*
 * Checks routing through the public Router interface, and the URL, Request and Response behaviour
 * that routing and the server rest on. Most router tests build a table of Named handlers and pass
 * rows of Case to Check, which sends each one through ServeOne and compares status, body or
 * Location, and Allow. The layer test also calls Resolve directly to see the scheduling flag. The
 * later tests cover path cleaning, reuse of a Request after Clear(), shared bodies, target parsing
 * and redirects.
 */
#include "internal/platform/http/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/http/url_path.h"

namespace orva::platform::http {
namespace {

// The body tells which route ran and what it captured: "query:batch" means the handler "query"
// with id "batch". No status is set, so the 200 in the tables is the Response default.
Handler Named(std::string name) {
  return [name](Request& req, Response& resp) {
    std::string body = name;
    if (auto id = req.PathValue("id"); !id.empty()) body += ":" + std::string(id);
    resp.set_body(body);
  };
}

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body_or_location;  // handler name, Location, or plain-text body
  // Compared for every row, so the default also asserts that answers other than 405 carry no Allow
  // value.
  const char* allow = "";
};

Response ServeOne(const Router& r, const char* method, const char* target) {
  auto req = Request::New(method, target);
  EXPECT_TRUE(req.ok());
  Response resp;
  r.Serve(*req, resp);
  return resp;
}

void Check(const Router& r, const Case& c) {
  SCOPED_TRACE(std::string(c.method) + " " + c.target);
  Response resp = ServeOne(r, c.method, c.target);
  EXPECT_EQ(resp.status(), c.status);
  // A redirect is judged by its Location; its body is not compared.
  if (c.status == 301) {
    EXPECT_EQ(resp.Header("Location"), c.body_or_location);
  } else {
    EXPECT_EQ(resp.body(), c.body_or_location);
  }
  EXPECT_EQ(resp.Header("Allow"), c.allow);
}

// "GET /" catches every GET that nothing else takes, so a wrong path gives "landing" and not 404,
// while other methods without a route of their own give 405.
TEST(RouterTest, MethodAndPathTable) {
  Router r;
  r.Handle("GET /", Named("landing"))
      .Handle("GET /v1/info", Named("info"))
      .Handle("POST /v1/certificates", Named("issue"))
      .Handle("GET /v1/certificates/{id}", Named("query"))
      .Handle("POST /v1/certificates/batch", Named("batch"))
      .Handle("POST /v1/certificates/{id}/revoke", Named("revoke"))
      .Handle("GET /v1/certificates/status", Named("status"))
      .Handle("GET /v1/usage/stats/", Named("stats"))
      .Handle("HEAD /v1/head", Named("head-only"));
  // The DELETE row shows how Allow is gathered: POST comes from the literal "batch", GET and its
  // implied HEAD from "{id}" and from "/". The GET of the same path shows the search going back
  // from the literal to the wildcard.
  static constexpr Case kCases[] = {
      {"GET", "/v1/info", 200, "info"},
      {"HEAD", "/v1/info", 200, "info"},
      {"GET", "/v1/certificates/status", 200, "status"},
      {"GET", "/v1/certificates/batch", 200, "query:batch"},
      {"GET", "/v1/certificates/a%20b", 200, "query:a b"},
      {"POST", "/v1/certificates/abc/revoke", 200, "revoke:abc"},
      {"GET", "/v1/certificates/", 200, "landing"},
      {"GET", "/v1/info/", 200, "landing"},
      {"GET", "/v1/certificates/batch/x", 200, "landing"},
      {"GET", "/nothing/here", 200, "landing"},
      {"GET", "/v1/usage/stats/abc/def", 200, "stats"},
      {"GET", "/v1/usage/stats/", 200, "stats"},
      {"HEAD", "/v1/head", 200, "head-only"},
      {"POST", "/v1/info", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/anything", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/v1/certificates/batch", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/v1/usage/stats", 301, "/v1/usage/stats/"},
      {"GET", "/v1/usage/stats?asset=1", 301, "/v1/usage/stats/?asset=1"},
      {"GET", "/v1//info?x=1", 301, "/v1/info?x=1"},
      {"GET", "/v1/./info", 301, "/v1/info"},
      {"GET", "/v1/x/../info/", 301, "/v1/info/"},
      {"POST", "/a/../../v1/certificates", 301, "/v1/certificates"},
  };
  for (const Case& c : kCases) Check(r, c);
}

// With no catch-all, no pattern matches the path under any method, so the set of allowed methods
// is empty and the answer is 404 instead of 405.
TEST(RouterTest, NoCatchAllGives404) {
  Router r;
  r.Handle("GET /v1/info", Named("info"));
  Check(r, {"GET", "/missing", 404, "404 page not found\n"});
  Response resp = ServeOne(r, "GET", "/missing");
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.Header("X-Content-Type-Options"), "nosniff");
}

// "/api/v2/products" is registered with and without the final "/", so the exact pattern answers
// and no redirect follows; "/download" has only the subtree form and is redirected although "/"
// also matches it.
TEST(RouterTest, PathOnlyTableLongestMatchAnyMethod) {
  Router r;
  r.Handle("/", Named("root"))
      .Handle("/v1/info", Named("info"))
      .Handle("/api/v2/products", Named("products"))
      .Handle("/api/v2/products/", Named("product"))
      .Handle("/download/", Named("download"));
  static constexpr Case kCases[] = {
      {"GET", "/", 200, "root"},
      {"POST", "/", 200, "root"},
      {"DELETE", "/v1/info", 200, "info"},
      {"GET", "/api/v2/products", 200, "products"},
      {"GET", "/api/v2/products/", 200, "product"},
      {"PUT", "/api/v2/products/x/y", 200, "product"},
      {"GET", "/download/a/b/c", 200, "download"},
      {"POST", "/download", 301, "/download/"},
      {"GET", "/download%2Fwindows", 200, "root"},
      {"GET", "/unknown", 200, "root"},
  };
  for (const Case& c : kCases) Check(r, c);
}

TEST(RouterTest, GlobalLayersWrapRouterAnswersAndRouteLayersKeepOrder) {
  Router r;
  // Sets a value before calling `next` and a header after it, so the test sees both sides of the
  // layer around the handler.
  r.Use([](Handler next) {
    return [next](Request& req, Response& resp) {
      req.SetValue("request_id", "rid");
      next(req, resp);
      resp.SetHeader("X-Outer", "1");
    };
  });
  auto tag = [](std::string t) -> Middleware {
    return [t](Handler next) {
      return [t, next](Request& req, Response& resp) {
        resp.Write(t);
        next(req, resp);
      };
    };
  };
  // Reads the value the Use() layer stored, which works only if that layer runs outside the
  // route's own layers.
  r.Handle("GET /x",
           [](Request& req, Response& resp) { resp.Write(std::string(*req.Value("request_id"))); },
           {tag("a"), tag("b")}, {.non_blocking = true});
  auto req = Request::New("GET", "/x");
  ASSERT_TRUE(req.ok());
  Router::Match m = r.Resolve(*req);
  EXPECT_TRUE(m.non_blocking);
  Response resp;
  (*m.handler)(*req, resp);
  // "a" and "b" are written in list order before the handler adds "rid"; another nesting would
  // change the string.
  EXPECT_EQ(resp.body(), "abrid");
  EXPECT_EQ(resp.Header("X-Outer"), "1");

  Response other = ServeOne(r, "POST", "/x");
  EXPECT_EQ(other.status(), 405);
  EXPECT_EQ(other.Header("X-Outer"), "1");
}

TEST(RouterTest, RejectsBadAndDuplicatePatterns) {
  Router r;
  auto h = Named("h");
  EXPECT_TRUE(r.TryHandle("GET /a/{id}", h).ok());
  // Each pattern breaks a different rule: no leading "/", an empty middle segment, a "-" in a
  // wildcard name, a brace inside a literal, and an empty path.
  static constexpr const char* kBad[] = {"GET a", "GET /a//b", "GET /{bad-name}", "/x{y}", ""};
  for (const char* p : kBad) {
    SCOPED_TRACE(p);
    auto st = r.TryHandle(p, h);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(errors::Is(st.error(), ErrBadPattern));
  }
  // Only the wildcard's name differs, so both patterns would match the same requests.
  auto dup = r.TryHandle("GET /a/{other}", h);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(errors::Is(dup.error(), ErrDuplicatePattern));
  EXPECT_TRUE(r.TryHandle("POST /a/{id}", h).ok());
}

// A ".." at the root is dropped, so "/a/../../b/" becomes "/b/". A final "/" survives cleaning,
// but "/a/b/.." ends without one.
TEST(UrlPathTest, CleanPath) {
  struct PathCase {
    const char* in;
    const char* out;
  };
  static constexpr PathCase kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/../..", "/"},
      {"/a/../../b/", "/b/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

// The two functions must agree: if IsCleanPath refused a path that CleanPath leaves as it is,
// Resolve would redirect the client to the same address again and again. A segment of three dots
// is an ordinary name.
TEST(UrlPathTest, IsCleanPathAgreesWithCleanPath) {
  struct CleanCase {
    const char* path;
    bool clean;
  };
  static constexpr CleanCase kCases[] = {
      {"/", true},       {"/a", true},    {"/a/", true},    {"/a/b.c/...", true},
      {"", false},       {"a", false},    {"//", false},    {"/a//b", false},
      {"/./a", false},   {"/a/.", false}, {"/a/..", false}, {"/a/../b/", false},
      {"/a/b//", false}, {"/..", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsCleanPath(c.path), c.clean);
    EXPECT_EQ(CleanPath(c.path) == c.path, c.clean);
  }
}

// The server reuses one Request per connection: after Clear() nothing of the previous request
// may show.
TEST(RequestTest, ClearLeavesNothingOfThePreviousRequest) {
  // Fills the request with values that differ from the defaults, so that anything Clear() left
  // behind would show in the checks below.
  Headers h;
  h.Add("X-A", "1");
  auto req = Request::New("POST", "http://host.example/a%20b?x=1", h, "body");
  ASSERT_TRUE(req.ok());
  req->SetValue("request_id", "r1");
  req->SetPathValue("id", "7");
  req->set_remote("10.0.0.1", 1234);
  req->set_version(10);
  req->set_context(context::Context::WithTimeout(std::chrono::seconds(1)));
  req->Clear();
  // The new target has no query, so finding "x" afterwards could only mean that the old query was
  // kept.
  ASSERT_TRUE(req->SetTarget("/c").ok());
  EXPECT_EQ(req->method(), "");
  EXPECT_EQ(req->path(), "/c");
  EXPECT_EQ(req->raw_query(), "");
  EXPECT_EQ(req->host(), "");
  EXPECT_EQ(req->version(), 11);
  EXPECT_FALSE(req->HasQuery("x"));
  EXPECT_TRUE(req->headers().empty());
  EXPECT_EQ(req->body(), "");
  EXPECT_FALSE(req->Value("request_id").has_value());
  EXPECT_EQ(req->PathValue("id"), "");
  EXPECT_EQ(req->remote_addr(), "");
  EXPECT_FALSE(req->context().deadline.has_value());
  // Reading the body of a cleared request succeeds with an empty result instead of failing.
  auto body = req->ReadBody();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "");
}

TEST(ResponseTest, SharedBodyIsNotCopiedUntilAppendedTo) {
  auto page = std::make_shared<const std::string>("<p>fixed</p>");
  Response resp;
  resp.SetSharedBody(page);
  // Equal data pointers prove that the response shares the string; equal text would not.
  EXPECT_EQ(resp.body().data(), page->data());
  EXPECT_EQ(resp.body_size(), page->size());
  resp.Write("!");
  EXPECT_EQ(resp.body(), "<p>fixed</p>!");
  // Write() had to make its own copy first, since the shared page may be in use by other
  // responses.
  EXPECT_EQ(*page, "<p>fixed</p>");
  resp.SetSharedBody(page);
  resp.set_body("other");
  EXPECT_EQ(resp.body(), "other");
  resp.SetSharedBody(page);
  resp.Reset();
  EXPECT_EQ(resp.body_size(), 0u);
  // Only the test's own pointer is left, so set_body(), Write() and Reset() each gave up their
  // share.
  EXPECT_EQ(page.use_count(), 1);
}

// The raw path keeps "%2F" while path() decodes it, a difference the router needs to split
// segments correctly. A bad escape in the query drops only that pair; in the path it refuses the
// whole request.
TEST(RequestTest, ParsesTargetQueryAndHeaders) {
  Headers h;
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  auto req = Request::New("GET", "/a%2Fb/c?x=1&x=2&y=a+b%21&bad=%zz&&z", h);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->path(), "/a/b/c");
  EXPECT_EQ(req->raw_path(), "/a%2Fb/c");
  EXPECT_EQ(req->Query("x"), "1");
  EXPECT_EQ(req->QueryValues("x").size(), 2u);
  EXPECT_EQ(req->Query("y"), "a b!");
  EXPECT_FALSE(req->HasQuery("bad"));
  EXPECT_TRUE(req->HasQuery("z"));
  EXPECT_EQ(req->Header("X-MULTI"), "1");
  EXPECT_EQ(req->headers().Values("X-Multi").size(), 2u);
  EXPECT_FALSE(req->Value("subject_id").has_value());
  // A value set to the empty string still counts as present, unlike one that was not set.
  req->SetValue("subject_id", "");
  EXPECT_TRUE(req->Value("subject_id").has_value());
  EXPECT_FALSE(Request::New("GET", "/a%zz").ok());
  EXPECT_FALSE(Request::New("GET", "nope").ok());
  req->set_remote("::1", 5000);
  EXPECT_EQ(req->remote_addr(), "[::1]:5000");
}

// Relative locations are resolved against the directory of the request path: "../x y/" from
// "/download/a/b" starts at "/download/a/" and gives "/download/x y/". Non-ASCII bytes are
// escaped, the space is kept.
TEST(ResponseTest, RedirectResolvesRelativeLocations) {
  struct RedirectCase {
    const char* method;
    const char* path;
    const char* location;
    const char* want;
  };
  static constexpr RedirectCase kCases[] = {
      {"GET", "/index.html", "./", "/"},
      {"GET", "/download/a/b", "../x y/", "/download/x y/"},
      {"GET", "/a", "https://example.org/\xC3\xA9", "https://example.org/%C3%A9"},
      {"HEAD", "/a/b", "c?q=1", "/a/c?q=1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    auto req = Request::New(c.method, c.path);
    ASSERT_TRUE(req.ok());
    Response resp;
    Redirect(*req, resp, c.location, 302);
    EXPECT_EQ(resp.status(), 302);
    EXPECT_EQ(resp.Header("Location"), c.want);
    EXPECT_EQ(resp.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(resp.body().empty(), std::string(c.method) == "HEAD");
  }
}

}  // namespace
}  // namespace orva::platform::http
