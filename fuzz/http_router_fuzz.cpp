// libFuzzer target for request-target parsing, path cleaning and routing.
//
// The input is a request line, "METHOD SP request-target [SP HTTP-version]" (CR LF and what
// follows are ignored). It is split as the server's HTTP parser would (a method of token
// characters, a target of visible bytes) and fed through Request::SetTarget and a Router with
// routes of every kind: exact, wildcard, subtree, method-less, root.
//
// Properties: the answer is the handler's (200) or one of the router's own (301, 404, 405); a
// handler sees only a clean path and non-empty wildcard values; 405 lists allowed methods;
// a 301 points into this site (a single leading "/", never "//" or "/\") and following
// redirects ends within three hops. CleanPath is idempotent and yields a rooted path without
// empty, "." or ".." segments; EscapePath round-trips through PercentDecode.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/url_path.h"

namespace http = orva::platform::http;
using orva::fuzz::Check;

namespace {

http::Handler Echo(std::string wildcard) {
  return [wildcard](http::Request& req, http::Response& resp) {
    Check(http::CleanPath(req.path()) == req.path());
    if (!wildcard.empty()) Check(!req.PathValue(wildcard).empty());
    resp.set_status(200);
    resp.Write(req.path());
  };
}

const http::Router& TheRouter() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    r->Handle("GET /", Echo(""))
        .Handle("GET /v1/info", Echo(""))
        .Handle("GET /v1/certificates/{certificate_id}", Echo("certificate_id"))
        .Handle("POST /v1/certificates", Echo(""))
        .Handle("GET /v1/certificates/{certificate_id}/status", Echo("certificate_id"))
        .Handle("DELETE /v1/orgs/{org}/keys/{key}", Echo("key"))
        .Handle("GET /v1/usage/stats/", Echo(""))
        .Handle("GET /download/", Echo(""))
        .Handle("/api/v2/products/", Echo(""))
        .Handle("PUT /api/v2/products/{id}", Echo("id"));
    return r;
  }();
  return *router;
}

bool IsTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void CheckCleanPath(std::string_view path) {
  const std::string clean = http::CleanPath(path);
  Check(!clean.empty() && clean.front() == '/');
  Check(http::CleanPath(clean) == clean);
  Check(clean.find("//") == std::string::npos);
  Check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  Check(!clean.ends_with("/.") && !clean.ends_with("/.."));
}

// Serves `method` `target`; returns the Location of a 301 or "" for any other answer. A target
// taken from a redirect must parse.
std::string ServeOnce(const std::string& method, std::string_view target, bool redirected) {
  http::Request req;
  req.set_method(method);
  const bool parsed = req.SetTarget(target).ok();
  Check(parsed || !redirected);
  if (!parsed) return "";
  Check(!req.raw_path().empty() && req.raw_path().front() == '/');
  http::Response resp;
  TheRouter().Serve(req, resp);
  switch (resp.status()) {
    case 200:
    case 404:
      return "";
    case 405:
      Check(!resp.Header("Allow").empty());
      return "";
    case 301: {
      std::string location(resp.Header("Location"));
      Check(!location.empty() && location.front() == '/');
      Check(location.size() < 2 || (location[1] != '/' && location[1] != '\\'));
      return location;
    }
    default:
      Check(false);
      return "";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(raw), size);
  line = line.substr(0, line.find("\r\n"));

  CheckCleanPath(line);
  auto back = http::PercentDecode(http::EscapePath(line));
  Check(back && *back == line);

  const size_t sp = line.find(' ');
  if (sp == 0 || sp == std::string_view::npos) return 0;
  const std::string method(line.substr(0, sp));
  for (unsigned char c : method) {
    if (!IsTokenChar(c)) return 0;
  }
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  if (target.empty()) return 0;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return 0;
  }

  std::string location = ServeOnce(method, target, false);
  for (int hop = 0; hop < 3 && !location.empty(); ++hop)
    location = ServeOnce(method, location, true);
  Check(location.empty());
  return 0;
}
