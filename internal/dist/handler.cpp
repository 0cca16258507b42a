/*
 * Maps each HTTP route to a call on the shared Service and turns the result into JSON, a
 * plain-text error or a redirect. Requests enter through the closures made in RegisterRoutes. The
 * release, catalogue and download handlers check the method, take what they need from the path and
 * ask the Service, while the root tries the static site before the service description. Service
 * results keep the manifest they came from alive, so a list can be encoded without a lock while a
 * reload puts a new manifest in place.
 */
#include "internal/dist/handler.h"

#include <vector>

#include "internal/dist/file_server.h"
#include "internal/dist/settings.h"
#include "internal/platform/http/url_path.h"
#include "internal/platform/json/writer.h"

namespace orva::dist {

namespace http = platform::http;
namespace json = platform::json;
using platform::errors::Error;

namespace {

constexpr std::string_view kProductsPrefix = "/api/v2/products/";
constexpr std::string_view kIntegrationsPrefix = "/api/v2/integrations/";
constexpr std::string_view kDownloadPrefix = "/download/";

// Writes the 405 itself before returning false, so a caller must then return at once and write
// nothing more.
bool AllowedMethod(const http::Request& r, http::Response& w) {
  if (r.method() == "GET" || r.method() == "HEAD") return true;
  http::PlainTextError(w, 405, "Method not allowed");
  return false;
}

// Messages can repeat text from the request path, such as an unknown product ID, so the text goes
// through JSON quoting instead of being pasted between quotes.
void WriteError(http::Response& w, int status, const Error& err) {
  std::string body = "{\"error\":";
  json::AppendQuoted(body, err.message());
  body += "}\n";
  http::WriteJSON(w, status, std::move(body));
}

// A successful release or catalogue answer. The body is set for HEAD as well: the server then
// sends its length and no bytes.
template <typename Body>
void WriteCatalogue(http::Response& w, Body body) {
  // Callers come here after their error checks, so the wildcard origin goes on successful answers;
  // WriteError sets no such header.
  w.SetHeader("Access-Control-Allow-Origin", "*");
  http::WriteJSON(w, 200, std::move(body));
}

// The result is a view into the caller's text and must not outlive it. A text made up of slashes
// alone comes back empty.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The ID after `prefix`, without leading and trailing slashes (inner ones stay).
std::string_view PathID(const http::Request& r, std::string_view prefix) {
  std::string_view path = r.path();
  // For "/api/v2/products/orva-player/" the prefix is cut and the final slash trimmed, leaving
  // "orva-player". A path equal to the prefix without its last slash gives an empty ID, which the
  // by-ID handlers answer with the whole list.
  if (path.substr(0, prefix.size()) == prefix) {
    path.remove_prefix(prefix.size());
  } else if (path == prefix.substr(0, prefix.size() - 1)) {
    path = {};
  }
  return TrimSlashes(path);
}

std::string EncodeProducts(const std::optional<std::vector<ProductInfo>>& list) {
  json::Writer w;
  // The count is 0 for an absent list as well as for an empty one; the value after the key tells
  // them apart. That key needs a value in either case, hence the explicit null below.
  w.BeginObject().Member("count", static_cast<uint64_t>(list ? list->size() : 0)).Key("products");
  if (list) {
    w.BeginArray();
    for (const ProductInfo& p : *list) WriteProduct(w, p);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Member("status", "active").EndObject();
  return std::move(w.FinishDocument()).value();
}

std::string EncodeIntegrations(const std::optional<std::vector<IntegrationInfo>>& list) {
  json::Writer w;
  w.BeginObject()
      .Member("count", static_cast<uint64_t>(list ? list->size() : 0))
      .Key("integrations");
  if (list) {
    w.BeginArray();
    for (const IntegrationInfo& i : *list) WriteIntegration(w, i);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Member("status", "active").EndObject();
  return std::move(w.FinishDocument()).value();
}

// Built once; handed out without a copy.
const std::shared_ptr<const std::string>& InfoDocument() {
  // A function-local static is initialised once even when several threads make the first call.
  // Nothing in the document depends on the manifest, so a reload need not touch it.
  static const auto doc = std::make_shared<const std::string>([] {
    json::Writer w;
    w.BeginObject().Key("endpoints").BeginObject();
    w.Member("download_cli", "/download/cli/latest")
        .Member("download_player_mac", "/download/orva-player/macos/latest")
        .Member("download_player_win", "/download/orva-player/windows/latest")
        .Member("download_sdk", "/download/sdk/latest")
        .Member("download_studio_mac", "/download/orva-studio/macos/latest")
        .Member("download_verify_mac", "/download/orva-verify/macos/latest")
        .Member("latest_release", "/api/latest")
        .Member("v2_products", "/api/v2/products");
    w.EndObject()
        .Member("service", "Orva Official Distribution Platform Backend")
        .Member("status", "active")
        .Member("version", "v2")
        .EndObject();
    return std::move(w.FinishDocument()).value();
  }());
  return doc;
}

}  // namespace

Handler::Handler(std::shared_ptr<const Service> service) : Handler(std::move(service), "") {}

Handler::Handler(std::shared_ptr<const Service> service, std::string web_dir)
    : service_(std::move(service)), web_dir_(std::move(web_dir)) {
  // Existence is tested once, at construction: a default directory created later is not picked up.
  // If neither exists the name stays empty, which HandleRoot takes as having no static site.
  if (web_dir_.empty()) {
    if (PathExists(std::string(kDefaultWebDir))) {
      web_dir_ = kDefaultWebDir;
    } else if (PathExists(std::string(kDeploymentWebRoot))) {
      web_dir_ = kDeploymentWebRoot;
    }
  }
}

void Handler::RegisterRoutes(http::Router& router) const {
  // Each closure copies `this` and the method pointer, so the local `bind` may go away after
  // registration, but the Handler must stay at the same address.
  auto bind = [this](void (Handler::*method)(http::Request&, http::Response&) const) {
    return [this, method](http::Request& r, http::Response& w) { (this->*method)(r, w); };
  };
  // Everything but the root answers from memory under a shared lock: it may run on the I/O
  // threads. The root reads files, so it goes to the worker pool.
  const http::RouteOptions inline_route{.non_blocking = true};
  // Catalogue paths are registered twice: without the final slash they list everything, with it
  // they take an ID from the rest of the path.
  router.Handle("/", bind(&Handler::HandleRoot))
      .Handle("/v1/info", bind(&Handler::HandleInfo), {}, inline_route)
      .Handle("/api/latest", bind(&Handler::HandleLatestRelease), {}, inline_route)
      .Handle("/api/v2/products", bind(&Handler::HandleV2Products), {}, inline_route)
      .Handle("/api/v2/products/", bind(&Handler::HandleV2ProductByID), {}, inline_route)
      .Handle("/api/v2/integrations", bind(&Handler::HandleV2Integrations), {}, inline_route)
      .Handle("/api/v2/integrations/", bind(&Handler::HandleV2IntegrationByID), {}, inline_route)
      .Handle("/download/", bind(&Handler::HandleDownloadRedirect), {}, inline_route);
}

void Handler::HandleRoot(http::Request& r, http::Response& w) const {
  const std::string& path = r.path();
  // Reached only when the router could not match these (e.g. a percent-encoded slash).
  if (path.starts_with(kProductsPrefix)) return HandleV2ProductByID(r, w);
  if (path.starts_with(kIntegrationsPrefix)) return HandleV2IntegrationByID(r, w);
  if (path.starts_with(kDownloadPrefix)) return HandleDownloadRedirect(r, w);

  if (!web_dir_.empty()) {
    // Rooted clean: ".." cannot climb above the web directory.
    std::string clean = http::CleanPath(path.empty() ? "/" : path);
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    // With the web directory "site", "/docs/a.css" becomes "site/docs/a.css". Only the exact path
    // "/" gets index.html; another path that cleans down to "/" names the web directory itself,
    // which ServeFile refuses as a directory.
    const std::string file =
        path == "/" ? JoinPath(web_dir_, "index.html") : JoinPath(web_dir_, clean.substr(1));
    if (ServeFile(r, w, web_dir_, file)) return;
  }
  // Reached when there is no static site or ServeFile returned false. It leaves the response
  // untouched in that case, so a different answer can still be written.
  if (path == "/" || path == "/v1/info") return HandleInfo(r, w);
  http::PlainTextError(w, 404, "404 page not found");
}

void Handler::HandleInfo(http::Request&, http::Response& w) const {
  http::WriteJSON(w, 200, InfoDocument());
}

void Handler::HandleLatestRelease(http::Request& r, http::Response& w) const {
  if (!AllowedMethod(r, w)) return;
  auto doc = service_->GetLatestReleaseJSON();
  if (!doc.ok()) return WriteError(w, 503, doc.error());
  // Passes on the shared pointer to the text encoded at reload, so nothing is encoded per request.
  WriteCatalogue(w, *doc);
}

void Handler::HandleV2Products(http::Request& r, http::Response& w) const {
  if (!AllowedMethod(r, w)) return;
  auto list = service_->GetProducts();
  if (!list.ok()) return WriteError(w, 503, list.error());
  // The first dereference opens the Result, the second the shared pointer to the optional list.
  // `list` stays in scope during encoding and so keeps its manifest alive.
  WriteCatalogue(w, EncodeProducts(**list));
}

void Handler::HandleV2ProductByID(http::Request& r, http::Response& w) const {
  if (!AllowedMethod(r, w)) return;
  std::string_view id = PathID(r, kProductsPrefix);
  if (id.empty()) return HandleV2Products(r, w);
  auto product = service_->GetProductByID(id);
  if (!product.ok()) return WriteError(w, 404, product.error());
  json::Writer jw;
  WriteProduct(jw, **product);
  WriteCatalogue(w, std::move(jw.FinishDocument()).value());
}

void Handler::HandleV2Integrations(http::Request& r, http::Response& w) const {
  if (!AllowedMethod(r, w)) return;
  auto list = service_->GetIntegrations();
  if (!list.ok()) return WriteError(w, 503, list.error());
  WriteCatalogue(w, EncodeIntegrations(**list));
}

void Handler::HandleV2IntegrationByID(http::Request& r, http::Response& w) const {
  if (!AllowedMethod(r, w)) return;
  std::string_view id = PathID(r, kIntegrationsPrefix);
  if (id.empty()) return HandleV2Integrations(r, w);
  auto integration = service_->GetIntegrationByID(id);
  if (!integration.ok()) return WriteError(w, 404, integration.error());
  json::Writer jw;
  WriteIntegration(jw, **integration);
  WriteCatalogue(w, std::move(jw.FinishDocument()).value());
}

void Handler::HandleDownloadRedirect(http::Request& r, http::Response& w) const {
  if (!AllowedMethod(r, w)) return;
  std::string_view rest = r.path();
  if (rest.starts_with(kDownloadPrefix)) {
    rest.remove_prefix(kDownloadPrefix.size());
  } else {
    rest = {};
  }
  rest = TrimSlashes(rest);
  std::vector<std::string_view> segments;
  // An empty rest still pushes one empty segment, so segments[0] exists for the check below. When
  // no slash is left, substr(0, npos) takes the whole remainder.
  while (true) {
    size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments[0].empty()) {
    return http::PlainTextError(w, 400,
                                "Download target required (e.g. orva-player/windows/latest, "
                                "integrations/vlc/windows/latest)");
  }
  // Segment comparisons are exact; the service lower-cases what it receives.
  platform::errors::Result<std::string> url = Error::New("unreachable");
  // The order of these tests matters: "integrations/vlc/windows/latest" would also pass the second
  // one and be looked up as a product called "integrations". "orva-player/windows/latest" asks for
  // that product on windows, while "cli/latest" and plain "cli" go to the single-name lookup.
  if (segments.size() >= 3 && segments[0] == "integrations") {
    url = service_->GetIntegrationDownloadURL(segments[1], segments[2]);
  } else if (segments.size() >= 2 && segments[1] != "latest") {
    url = service_->GetProductDownloadURL(segments[0], segments[1]);
  } else {
    url = service_->GetDownloadURL(segments[0]);
  }
  if (!url.ok()) return WriteError(w, 404, url.error());
  // The redirect is temporary, so clients ask here again and a reloaded manifest can send them to
  // another URL.
  http::Redirect(r, w, *url, 302);
}

}  // namespace orva::dist
